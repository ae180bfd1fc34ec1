// Error classification, clock, digest comparison, titles and the keep-awake guard.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/eveil.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::commun {

namespace {

bool contient(std::string_view t, std::string_view motif) { return t.find(motif) != std::string_view::npos; }

}  // namespace

std::optional<std::string> classer_erreur(std::string_view texte_erreur) {
  const std::string t = texte::minuscules(texte_erreur);
  if (t == "place_mac" || contient(t, "place basse") || contient(t, "place libre") || contient(t, "go libres")) {
    return "place_mac";
  }
  if (contient(t, "reconnect") || contient(t, "401") || contient(t, "jwt")) return "reconnexion";
  if (!contient(t, "site (5") &&
      (contient(t, "réserve") || contient(t, "reserve") || contient(t, "413") || contient(t, "stockage"))) {
    return "reserve_pleine";
  }
  if (contient(t, "mis en pause") || contient(t, "suspendu")) return "suspendu";
  return std::nullopt;
}

bool est_session_expiree(std::string_view texte_erreur) {
  const std::string t = texte::minuscules(texte_erreur);
  return contient(t, "session") && (contient(t, "expir") || contient(t, "401"));
}

std::uint64_t maintenant(Appli& app) {
  const auto depuis = app.horloge().maintenant().time_since_epoch();
  if (depuis.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(depuis).count());
}

bool contenu_identique(const nlohmann::json& ligne, std::string_view empreinte, std::uint64_t taille) {
  if (!ligne.is_object()) return false;
  auto sha = ligne.find("sha256");
  auto octets = ligne.find("octets");
  if (sha == ligne.end() || octets == ligne.end()) return false;
  if (!sha->is_string() || sha->get_ref<const std::string&>() != empreinte) return false;
  if (octets->is_number_unsigned()) return octets->get<std::uint64_t>() == taille;
  if (octets->is_number_integer()) {
    const auto v = octets->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == taille;
  }
  return false;
}

namespace {

bool decoration(char32_t c) {
  return c == 0x2705 || c == 0x2714 || c == 0xFE0F || c == 0x1F504 || texte::est_blanc(c);
}

}  // namespace

std::string titre_propre(std::string_view nom) {
  const std::string premier = importation::titre_sans_backup(nom);
  std::u32string t = texte::vers_utf32(premier);
  while (!t.empty() && decoration(t.back())) t.pop_back();
  if (t.empty()) return premier;
  return importation::titre_sans_backup(texte::depuis_utf32(t));
}

// ---- Keep-awake ------------------------------------------------------------

namespace {

// The count of live guards and the system activity, under one lock. The
// request goes to the system outside it, once per rise from zero; the
// generation tells an answer that came after its transfers ended.
struct EtatEveil {
  unsigned compte = 0;
  std::uint64_t generation = 0;
  bool echec_signale = false;
  std::unique_ptr<plateforme::Activite> activite;
};

void demander_activite(Appli& app, std::uint64_t generation) {
  auto activite = app.eveil().commencer(RAISON_EVEIL);
  const bool obtenue = activite != nullptr;
  const bool signaler = app.etat_ou_nouveau<EtatEveil>().avec([&](EtatEveil& e) {
    if (e.generation != generation || e.compte == 0) return false;  // too late: released below
    if (obtenue) {
      e.activite = std::move(activite);
      e.echec_signale = false;
      return false;
    }
    return !std::exchange(e.echec_signale, true);
  });
  // Journal line and release outside the lock.
  if (signaler) journal::ecrire(app, "veille : le système ne garde pas l'ordinateur éveillé pendant les envois");
}

}  // namespace

GardeEveil garder_eveille(Appli& app) {
  std::optional<std::uint64_t> demande;
  app.etat_ou_nouveau<EtatEveil>().avec([&](EtatEveil& e) {
    if (e.compte++ == 0) demande = ++e.generation;
  });
  // The system may take its time to answer: never on the caller's thread.
  if (demande) app.lancer_bloquant("eveil", [&app, g = *demande] { demander_activite(app, g); });
  return GardeEveil(app);
}

void relacher_eveil(Appli& app) {
  std::unique_ptr<plateforme::Activite> fin;
  app.etat_ou_nouveau<EtatEveil>().avec([&](EtatEveil& e) {
    if (e.compte > 0) --e.compte;
    if (e.compte == 0) fin = std::move(e.activite);
  });
}

GardeEveil& GardeEveil::operator=(GardeEveil&& autre) noexcept {
  if (this != &autre) {
    if (app_) relacher_eveil(*app_);
    app_ = std::exchange(autre.app_, nullptr);
  }
  return *this;
}

GardeEveil::~GardeEveil() {
  if (app_) relacher_eveil(*app_);
}

// ---- Home folder -------------------------------------------------------------

std::optional<fs::path> dossier_personnel() {
  if (auto home = plateforme::variable_absolue("HOME")) return home;
  return plateforme::variable_absolue("USERPROFILE");
}

}  // namespace vrix::commun
