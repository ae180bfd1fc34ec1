#include "envois/file.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::envois {

namespace {

constexpr std::array<std::string_view, 6> ETATS = {"aiguillage", "repere", "attente", "encours", "fait", "echec"};

bool texte(const nlohmann::json& o, const char* cle) { return o.contains(cle) && o[cle].is_string(); }
bool naturel(const nlohmann::json& o, const char* cle) { return o.contains(cle) && o[cle].is_number_unsigned(); }
bool facultatif(const nlohmann::json& o, const char* cle, bool (*du_type)(const nlohmann::json&, const char*)) {
  return !o.contains(cle) || o[cle].is_null() || du_type(o, cle);
}

std::optional<Tache> lire_tache(const nlohmann::json& o) {
  if (!o.is_object() || !texte(o, "id") || !texte(o, "chemin") || !texte(o, "etat") || !naturel(o, "taille") ||
      !naturel(o, "envoye") || !naturel(o, "essais") || !facultatif(o, "message", texte) ||
      !facultatif(o, "depuis", naturel)) {
    return std::nullopt;
  }
  Tache t;
  t.id = o["id"].get<std::string>();
  t.chemin = o["chemin"].get<std::string>();
  t.etat = o["etat"].get<std::string>();
  if (std::ranges::find(ETATS, t.etat) == ETATS.end()) return std::nullopt;
  t.taille = o["taille"].get<std::uint64_t>();
  t.envoye = o["envoye"].get<std::uint64_t>();
  if (o["essais"].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  t.essais = o["essais"].get<std::uint32_t>();
  if (o.contains("message") && !o["message"].is_null()) t.message = o["message"].get<std::string>();
  if (o.contains("depuis") && !o["depuis"].is_null()) t.depuis = o["depuis"].get<std::uint64_t>();
  return t;
}

}  // namespace

std::optional<fs::path> chemin_fichier(Appli& app) { return fichiers::chemin(app, "envois.json"); }

std::optional<fs::path> chemin_suspendus(Appli& app) { return fichiers::chemin(app, "envois-suspendus"); }

std::optional<std::vector<Tache>> lire_taches(const nlohmann::json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<Tache> taches;
  for (const auto& o : json) {
    auto t = lire_tache(o);
    if (!t) return std::nullopt;
    taches.push_back(std::move(*t));
  }
  return taches;
}

void suspendre(Appli& app, bool suspendre) {
  suspendu.store(suspendre);
  // The marker carries the pause over a restart; failing to write it only loses that.
  if (auto marqueur = chemin_suspendus(app)) {
    if (suspendre) {
      (void)fichiers::ecrire_atomique(*marqueur, "1");
    } else {
      std::error_code ec;
      fs::remove(*marqueur, ec);
    }
  }
  journal::ecrire(app, suspendre ? "envois suspendus" : "envois repris");
  // Saving the queue comes with its writer.
}

}  // namespace vrix::envois
