#include "plateforme/essai/ouvreur_essai.hpp"

namespace vrix::plateforme::essai {

Resultat<void> OuvreurEssai::noter(std::string quoi) {
  std::lock_guard l(verrou_);
  ouverts_.push_back(std::move(quoi));
  if (echec_) return std::unexpected(*echec_);
  return {};
}

Resultat<void> OuvreurEssai::ouvrir_adresse(const std::string& adresse) { return noter(adresse); }

Resultat<void> OuvreurEssai::ouvrir_chemin(const std::filesystem::path& chemin) {
  // As the system: nothing can open what is not there.
  std::error_code ec;
  if (!std::filesystem::exists(chemin, ec)) return std::unexpected("aucun fichier à cet endroit : " + chemin.string());
  return noter(chemin.string());
}

bool OuvreurEssai::application_pour(const std::string& adresse) {
  const auto deux_points = adresse.find(':');
  if (deux_points == std::string::npos) return false;
  std::string schema = adresse.substr(0, deux_points);
  for (auto& c : schema) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::lock_guard l(verrou_);
  return schemas_.contains(schema);
}

std::expected<void, Ouvreur::EchecLancement> OuvreurEssai::ouvrir_avec(const std::filesystem::path& application,
                                                                      const std::filesystem::path& fichier) {
  std::lock_guard l(verrou_);
  if (echec_lancement_) return std::unexpected(*echec_lancement_);
  std::error_code ec;
  if (!std::filesystem::exists(fichier, ec)) return std::unexpected(EchecLancement{false, "aucun fichier : " + fichier.string()});
  lances_.emplace_back(application, std::filesystem::absolute(fichier));
  return {};
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>> OuvreurEssai::lances() const {
  std::lock_guard l(verrou_);
  return lances_;
}

void OuvreurEssai::echouer_lancement(std::optional<EchecLancement> echec) {
  std::lock_guard l(verrou_);
  echec_lancement_ = std::move(echec);
}

std::vector<std::string> OuvreurEssai::ouverts() const {
  std::lock_guard l(verrou_);
  return ouverts_;
}

void OuvreurEssai::echouer(std::optional<std::string> texte) {
  std::lock_guard l(verrou_);
  echec_ = std::move(texte);
}

void OuvreurEssai::installer(const std::string& schema) {
  std::lock_guard l(verrou_);
  schemas_.insert(schema);
}

}  // namespace vrix::plateforme::essai
