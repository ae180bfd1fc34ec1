/*
 * Remembers which contents were already sent, as a map from fingerprint to file kept in the
 * Importation state and mirrored in imports.json. charger_imports fills the map from disk;
 * afterwards deja_envoye reads memory alone, and noter_envoye updates memory before rewriting the
 * whole file.
 */
#include "import/importation.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "service/fichiers.hpp"

namespace vrix::importation {

namespace {

// Held from taking the copy of the map to the rename, so that each write of
// imports.json carries a copy at least as new as the one before it: two
// uploads noted at once could otherwise leave the older copy on disk.
std::mutex verrou_ecriture;

}  // namespace

bool deja_envoye(Appli& app, std::string_view empreinte) {
  return app.etat<Importation>().avec([&](const Importation& i) { return i.envoyes.contains(empreinte); });
}

// A known fingerprint gets the new file in place of the old. Memory is updated first, so the entry
// holds for this run even when there is no path or the write fails.
void noter_envoye(Appli& app, const std::string& empreinte, const std::string& fichier) {
  auto& etat = app.etat<Importation>();
  etat.avec([&](Importation& i) { i.envoyes.insert_or_assign(empreinte, fichier); });
  auto chemin = chemin_imports(app);
  if (!chemin) return;
  std::lock_guard l(verrou_ecriture);
  // The copy is taken under the write lock, but the state is released before the disk is touched,
  // so readers do not wait for the write.
  const Envoyes copie = etat.avec([](const Importation& i) { return i.envoyes; });
  (void)fichiers::ecrire_atomique(*chemin, texte_imports(copie));
}

std::optional<fs::path> chemin_imports(Appli& app) { return fichiers::chemin(app, "imports.json"); }

std::optional<Plan> plan_courant(Appli& app) {
  return app.etat<Importation>().avec([](const Importation& i) { return i.plan; });
}

std::string texte_imports(const Envoyes& envoyes) {
  nlohmann::json objet = nlohmann::json::object();
  for (const auto& [cle, valeur] : envoyes) objet[cle] = valeur;
  // Invalid UTF-8 is replaced, as the default handler would throw.
  return objet.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one value that is not a string rejects the whole map.
std::optional<Envoyes> lire_imports(std::string_view octets) {
  const auto j = nlohmann::json::parse(octets, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Envoyes envoyes;
  for (const auto& [cle, valeur] : j.items()) {
    if (!valeur.is_string()) return std::nullopt;
    envoyes.insert_or_assign(cle, valeur.get<std::string>());
  }
  return envoyes;
}

Chargement charger_imports(Appli& app) {
  auto chemin = chemin_imports(app);
  if (!chemin) return Chargement::rien;
  std::error_code ec;
  const auto statut = fs::status(*chemin, ec);
  if (statut.type() == fs::file_type::not_found) return Chargement::rien;
  if (statut.type() != fs::file_type::regular) return Chargement::non_conforme;
  auto octets = fichiers::lire_tout(*chemin);
  if (!octets) return Chargement::non_conforme;
  // An empty file counts as no record, not as a malformed one.
  if (octets->empty()) return Chargement::rien;
  auto envoyes = lire_imports(*octets);
  if (!envoyes) return Chargement::non_conforme;
  // Reached after a complete read, so a failed load leaves the map in memory as it was.
  app.etat<Importation>().avec([&](Importation& i) { i.envoyes = std::move(*envoyes); });
  return Chargement::charge;
}

}  // namespace vrix::importation
