#include "service/session_partagee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "service/config.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/session.hpp"

namespace vrix::fichiers {

namespace {

namespace fs = std::filesystem;

std::string texte_errno() { return std::error_code(errno, std::system_category()).message(); }

// The container is made 0700 when this user owns it: it will hold a token.
Resultat<void> preparer_conteneur(const fs::path& dossier) {
  std::error_code e;
  fs::create_directories(dossier, e);
  if (e) return Erreur(e.message());
  struct stat s{};
  if (::stat(dossier.c_str(), &s) != 0) return Erreur(texte_errno());
  if (s.st_uid == ::geteuid() && (s.st_mode & 07777) != 0700 && ::chmod(dossier.c_str(), 0700) != 0) {
    return Erreur(texte_errno());
  }
  return {};
}

asio::awaitable<Resultat<void>> ecrire_session(Appli& app) {
  auto s = co_await main::session_valable(app, MARGE_SESSION);
  if (!s) co_return Erreur("pas de session");
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  auto document = document_session(app, *cle, s->jeton, s->reference);
  if (!document) co_return Erreur("pas de session");
  auto dossier = conteneur_partage();
  if (!dossier) co_return Erreur("pas de dossier personnel");
  auto ecrire = [&]() -> Resultat<void> {
    if (auto r = preparer_conteneur(*dossier); !r) return r;
    // The token is never readable by others, not even for a moment, and a
    // power cut leaves the old file or the new one, never an empty one.
    if (auto e = ecrire_atomique_prive(*dossier / NOM_SESSION, *document); !e) return Erreur(e.error().message());
    return {};
  };
  co_return co_await app.bloquant(ecrire);
}

}  // namespace

std::optional<std::string> document_session(Appli& app, std::string_view cle, std::string_view jeton,
                                            std::string_view reference) {
  auto rest = session::adresse_rest(app.reglages(), reference);
  if (!rest) return std::nullopt;
  nlohmann::ordered_json d;
  d["cle"] = cle;
  d["jeton"] = jeton;
  d["org"] = app.reglages().organisation;
  d["rest"] = *rest;
  d["site"] = app.reglages().site;
  return d.dump();
}

asio::awaitable<bool> transmettre_session(Appli& app, AppelsFinder appels) {
  if (auto r = co_await ecrire_session(app); !r) {
    journal::ecrire(app, "fichiers : session pas transmise à l'extension (" + r.error() + ")");
    co_return false;
  }
  if (appels.traiter_depots && co_await appels.traiter_depots()) bibliotheque_a_refaire.store(true);
  const std::uint32_t tour =
      app.etat_ou_nouveau<ToursSession>().avec([](ToursSession& t) { return t.tours++; });
  if (appels.ecrire_arbre) {
    // A request raised during this export stays for the next round.
    if (tour % 5 == 0 || bibliotheque_a_refaire.exchange(false)) co_await appels.ecrire_arbre();
  }
  co_return true;
}

}  // namespace vrix::fichiers
