#include "miroir/montee.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "miroir/faits.hpp"
#include "miroir/tables_montee.hpp"
#include "plateforme/bureau.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

constexpr std::size_t LONGUEUR_SIGNATURE = 60;
constexpr std::uint64_t PAS_DU_SUIVI = 25;
constexpr std::string_view LIGNE_FICHIER_NEUF = "montée : nouvelle version refusée pour « {} » ({}), envoyé comme fichier neuf";

bool contient(std::string_view t, std::string_view m) { return t.find(m) != std::string_view::npos; }

}  // namespace

void compter_echec_de_suite(SerieEchecs& serie, std::string_view texte) {
  const std::string_view partie = texte.substr(0, texte.find(" : "));
  // A status keeps its digits, so that a 503 and a 502 are two runs; counts
  // of files lose theirs, so that "3 fichiers" and "4 fichiers" are one.
  const bool statut = contient(partie, "(4") || contient(partie, "(5");
  std::u32string gardes;
  for (char32_t c : texte::vers_utf32(partie)) {
    if (gardes.size() == LONGUEUR_SIGNATURE) break;
    if (!statut && c >= U'0' && c <= U'9') continue;
    gardes.push_back(c);
  }
  std::string signature = texte::depuis_utf32(gardes);
  if (signature == serie.signature) {
    serie.nombre += 1;
  } else {
    serie.signature = std::move(signature);
    serie.nombre = 1;
  }
}

bool parle_de_401(std::string_view texte) { return contient(texte, "(401") || contient(texte, " 401 "); }

bool est_solo(const std::optional<nlohmann::json>& ligne) {
  if (!ligne || !ligne->is_object()) return false;
  const auto kind = ligne->find("kind");
  return kind != ligne->end() && kind->is_string() && kind->get_ref<const std::string&>() == "solo";
}

void noter_issue(Appli& app, const TacheFichier& tache, Etat& etat, Partage<SerieEchecs>& serie,
                 const Resultat<std::string>& issue) {
  const FichierLocal& f = tache.fichier;
  const std::string chemin = registre::cle_du_chemin(f.chemin);
  const std::uint64_t echecs_avant = etat.echecs;
  if (issue) {
    // The size and time of the pass's listing: a change since then is the next pass's.
    noter_fait(app, f.chemin, f.taille, f.modifie, *issue);
    etat.fichiers_faits += 1;
    etat.octets_faits += f.taille;
    serie.avec([](SerieEchecs& s) { s.nombre = 0; });
    noter_monte(app, cle_de_projet(f), f.taille);
  } else if (struct stat lu{}; ::stat(f.chemin.c_str(), &lu) != 0) {
    // Deleted or moved away during the pass: not a failure.
    journal::ecrire(app, fmt::format("miroir : « {} » n'est plus là, rien à monter", chemin));
  } else {
    etat.echecs += 1;
    journal::ecrire(app, fmt::format("miroir : « {} » en échec ({})", chemin, issue.error()));
    noter_echec(app, tache, issue.error());
    serie.avec([&](SerieEchecs& s) { compter_echec_de_suite(s, issue.error()); });
    noter_echec_montee(app, cle_de_projet(f));
  }
  etat.maj = maintenant(app);
  // Only what this upload counted goes to the stored state: a switch-off or
  // a pause written since the pass began stays.
  const bool fait = issue.has_value();
  const bool echoue = !fait && etat.echecs > echecs_avant;
  modifier_etat(app, etat.org, [&](Etat& e) {
    if (fait) {
      e.fichiers_faits += 1;
      e.octets_faits += f.taille;
    }
    if (echoue) e.echecs += 1;
    // The pass's own fields, which nothing else writes.
    e.passe = etat.passe;
    e.ranges_ailleurs = etat.ranges_ailleurs;
    e.maj = etat.maj;
  });
  if (etat.fichiers_faits % PAS_DU_SUIVI == 0) {
    if (app.a_un_bureau()) {
      const nlohmann::json suivi = {{"faits", etat.fichiers_faits},
                                    {"total", etat.fichiers_total},
                                    {"octets", etat.octets_faits},
                                    {"octets_total", etat.octets_total}};
      app.bureau().emettre(std::string(EVENEMENT_MIROIR), suivi.dump());
    }
    journal::ecrire(app, fmt::format("miroir : {} / {} fichiers, {} / {} octets", etat.fichiers_faits,
                                     etat.fichiers_total, etat.octets_faits, etat.octets_total));
  }
}

depot::Version version_de(const TacheFichier& tache) {
  const FichierLocal& f = tache.fichier;
  return {.chemin = f.chemin,
          .nom = f.nom,
          .nature = f.nature,
          .projet = tache.projet,
          .dossier_projet = f.nom_du_projet,
          .profondeur = f.sous_dossiers.size(),
          .dossierId = tache.dossier_du_site,
          .fileId = tache.fichier_du_site,
          .attendre_icloud = f.sans_donnees};
}

asio::awaitable<void> monter_fichier(Appli& app, TacheFichier tache, std::shared_ptr<EtatPartage> etat,
                                     std::shared_ptr<Partage<SerieEchecs>> serie) {
  const depot::Version version = version_de(tache);
  const Resultat<std::string> issue = co_await depot::envoyer_version(app, version);
  // Taken only now: the pass and the other tasks see the whole outcome or none of it.
  const auto tenu = co_await etat->verrou.prendre(1);
  // The ledger and the state file are written and forced to disk: off the runtime.
  co_await app.bloquant([&] { noter_issue(app, tache, etat->etat, *serie, issue); });
}

asio::awaitable<Resultat<std::string>> monter_ou_fichier_neuf(Appli& app, depot::Version version, std::string nom) {
  Resultat<std::string> issue = co_await depot::envoyer_version(app, version);
  if (issue || !version.fileId) co_return issue;
  // Sent again as new, an expired session's version would leave a second file on the site.
  if (commun::est_session_expiree(issue.error()) || parle_de_401(issue.error())) co_return issue;
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_FICHIER_NEUF), nom, issue.error()));
  version.fileId.reset();
  co_return co_await depot::envoyer_version(app, version);
}

}  // namespace vrix::miroir
