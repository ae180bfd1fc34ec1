// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/montee_projet.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "activites/descente_projet.hpp"
#include "activites/etats_fichiers.hpp"
#include "envois/depot.hpp"
#include "envois/depot_controles.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/depot_version.hpp"
#include "envois/empreinte.hpp"
#include "envois/tache.hpp"
#include "noyau/appli.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"

namespace vrix::activite {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// These templates go through fmt::runtime, so placeholders meet their arguments only when a line
// is written: one that asks for more arguments than it gets throws there instead of failing to
// compile. Keep their order in step with the calls.
constexpr std::string_view LIGNE_FIN = "montée projet {} : {} neuf(s), {} version(s) — {} octets";
constexpr std::string_view LIGNE_REPRISE = "« {} » reprend à l'octet {} : {} morceaux sur {} déjà reçus par le site";
constexpr std::string_view LIGNE_DEPOSE = "« {} » déposé : {}";
constexpr std::string_view EN_ECRITURE = "« {} » est encore en cours d'écriture.";

// Without a desktop the event is dropped and the caller is not told; no upload waits on a
// listener.
void emettre(Appli& app, std::string_view nom, const nlohmann::ordered_json& charge) {
  if (app.a_un_bureau()) app.bureau().emettre(std::string(nom), charge.dump());
}

// Size and whole seconds since 1970 (0 before), none when unreadable.
std::optional<depot::Releve> relever(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  return depot::Releve{static_cast<std::uint64_t>(s.st_size),
                       s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
}

// The path below the project folder, for the file's nature; none outside it.
std::optional<fs::path> sous_le_projet(const fs::path& chemin, const std::optional<std::string>& projet) {
  if (!projet) return std::nullopt;
  // Worked out on the text of the paths, without reading the disk or following links. Under
  // /p/song, /p/song/mix/a.wav gives mix/a.wav, while /p/other/a.wav gives ../other/a.wav and is
  // refused. The result is empty when no relative path exists, as between an absolute and a
  // relative one.
  const fs::path relatif = chemin.lexically_relative(fs::path(*projet));
  if (relatif.empty() || *relatif.begin() == "..") return std::nullopt;
  return relatif;
}

// State shared by the uploads of one monter_projet call. `copie` belongs to the caller and gathers
// the new records in memory until the caller merges them. `total` must be set before the first
// upload, because each progress event carries it beside `fait`.
struct Course {
  Appli& app;
  std::string projet;
  std::optional<std::string> dossier_projet;
  registre::Registre& copie;
  BilanMontee bilan{};
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
};

// Sends one file, then updates the memo, the registry copy and the tally. An error returns before
// the copy and the tally are touched. The reference parameters must outlive the coroutine, which
// holds because the caller awaits it directly.
asio::awaitable<Resultat<void>> envoyer_un(Course& course, const LigneFichier& ligne, const FichierAMonter& a) {
  Appli& app = course.app;
  const fs::path chemin = ligne.local.empty() ? fs::path(a.chemin) : ligne.local;
  // Kept until the coroutine ends: the memo reached through it is read to choose the target and
  // written again after the send.
  auto tour = co_await depot::attendre_son_tour(chemin);
  if (!co_await depot::attendre_fin_ecriture(app, chemin)) co_return Erreur(fmt::format(fmt::runtime(EN_ECRITURE), a.nom));

  // Measured before hashing and sending, so that the reading taken after the upload can be set
  // against it.
  const depot::Releve avant = relever(chemin).value_or(depot::Releve{});
  const std::uint64_t taille = avant.taille;
  const std::optional<std::string> empreinte =
      co_await app.bloquant([&app, &chemin, taille] { return importation::empreinte(app, chemin, taille); });
  const auto& memo = tour.dernier_envoi();
  // An id remembered from an earlier send wins over the planned one. A file planned as new, with
  // no `fichier`, still goes to F1 when the memo holds F1.
  std::optional<std::string> cible = memo.fileId && !memo.fileId->empty() ? memo.fileId : a.fichier;
  const fs::path pour_nature = sous_le_projet(chemin, course.dossier_projet).value_or(fs::path(a.nom));
  auto sha = co_await app.bloquant([&app, &chemin] { return depot::empreinte_fichier(app, chemin); });
  if (!sha) co_return Erreur(std::move(sha.error()));

  const depot::Fichier f{.chemin = chemin,
                         .nom = a.nom,
                         .octets = taille,
                         .sha256 = std::move(*sha),
                         .nature = std::string(depot::nature(pour_nature)),
                         .fileId = std::move(cible),
                         .dossierId = std::nullopt,
                         .modifieLe = avant.modifie,
                         .plusieursPlaces = false};
  depot::Reprises reprises;
  reprises.cle = course.projet;
  reprises.observateur = [&app, nom = a.nom](const depot::Notice& n) { noter_reprise_montee(app, nom, n); };
  auto issue = co_await depot::envoyer_avec_reprises(app, course.projet, f, a.nom, std::move(reprises));
  if (!issue) co_return Erreur(std::move(issue.error()));

  const json& reponse = *issue;
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_DEPOSE), a.nom, reponse.dump()));
  // Raised before the event, so the first of three files reports 1 out of 3.
  ++course.fait;
  emettre(app, "montee", {{"projet", course.projet}, {"fait", course.fait}, {"total", course.total}});
  // Stays empty when the answer has no text `fileId`. The send still counts in the tally, but the
  // memo and the registry copy are left alone, having no id to record.
  std::string id;
  if (reponse.is_object())
    if (auto it = reponse.find("fileId"); it != reponse.end() && it->is_string()) id = it->get<std::string>();
  const bool conforme = depot::reponse_conforme(reponse, f, relever(chemin), avant);
  // When the answer does not pass the check, size and time are noted as 0, so the record does not
  // claim to describe the file on disk. A 5,000-byte file then keeps its id in the record and adds
  // one to the file count, but 0 to the bytes.
  const std::uint64_t taille_notee = conforme ? avant.taille : 0;
  const std::uint64_t modifie_note = conforme ? avant.modifie : 0;
  if (!id.empty()) {
    tour.dernier_envoi() = depot::DernierEnvoi{.fileId = id, .taille = taille_notee, .modifie = modifie_note};
    course.copie.fichiers.insert_or_assign(registre::cle_du_chemin(chemin),
                                           registre::Fiche{.fichier = id,
                                                           .projet = course.projet,
                                                           .version = depot::version_de(reponse),
                                                           .empreinte = empreinte.value_or(""),
                                                           .taille = taille_notee,
                                                           .modifie = modifie_note,
                                                           .origine = "poste"});
    // The hook is optional and needs a fingerprint; without one the record above holds an empty
    // text and the hook is not called.
    if (auto noter = envois::suites_installees(app).noter_envoye; noter && empreinte) noter(app, *empreinte, id);
  }
  course.bilan.octets += taille_notee;
  // Follows the plan, not the target chosen earlier: a file planned as new counts in `nouveaux`
  // even if the memo supplied an id.
  ++(a.fichier ? course.bilan.versions : course.bilan.nouveaux);
  co_return Resultat<void>{};
}

}  // namespace

nlohmann::ordered_json en_json(const BilanMontee& b) {
  return {{"nouveaux", b.nouveaux}, {"versions", b.versions}, {"octets", b.octets}};
}

void noter_reprise_montee(Appli& app, const std::string& nom, const depot::Notice& notice) {
  if (const auto* m = std::get_if<depot::Morceau>(&notice)) {
    emettre(app, "montee-octets", {{"nom", nom}, {"n", m->numero}, {"envoye", m->faits}, {"octets", m->taille}});
  } else if (const auto* r = std::get_if<depot::Reprise>(&notice)) {
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_REPRISE), nom, r->recu, r->morceaux, r->total));
  }
}

// Access and session act as gates here: a missing one ends the call before the tree is read. The
// uploads then run one after another, and the first failure stops the rest.
asio::awaitable<Resultat<BilanMontee>> monter_projet(Appli& app, std::string org, std::string projet) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_MONTEE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  const auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return Erreur(std::string(SANS_SESSION));
  auto a = co_await arbre(app, std::move(org), std::nullopt, std::nullopt);
  if (!a) co_return Erreur(std::move(a.error()));
  // Ids in the tree are optional, hence the wrapped value; a project without an id never matches.
  const auto entree = std::ranges::find(a->projets, std::optional<std::string>(projet), &ProjetArbre::id);
  if (entree == a->projets.end()) co_return Erreur(std::string(PROJET_HORS_ACTIVITE));

  // The pointers lead into `a`, which must stay alive and unchanged until the loop ends.
  std::vector<std::pair<const LigneFichier*, FichierAMonter>> choisis;
  for (const auto& l : entree->fichiers)
    if (auto m = fichier_a_monter(l)) choisis.emplace_back(&l, std::move(*m));
  // Nothing to send is a success with zero counts, without a journal line or an event.
  if (choisis.empty()) co_return BilanMontee{};

  const registre::Instantane lu = co_await registre::lire_attendu(app);
  // `lu` stays as it was read while `copie` takes the changes; the merge is given both.
  registre::Registre copie = *lu;
  Course course{.app = app, .projet = projet, .dossier_projet = entree->chemin, .copie = copie};
  course.total = choisis.size();
  std::optional<std::string> echec;
  for (const auto& [ligne, a_monter] : choisis) {
    auto envoi = co_await envoyer_un(course, *ligne, a_monter);
    if (!envoi) {
      echec = std::move(envoi.error());
      break;
    }
  }
  // Merged before the error is returned: if the third of five files fails, the first two are
  // already on the site and their records must not be lost.
  co_await app.bloquant([&app, &lu, &copie] { registre::fusionner(app, lu, copie); });
  if (echec) co_return Erreur(std::move(*echec));
  const BilanMontee& b = course.bilan;
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_FIN), projet, b.nouveaux, b.versions, b.octets));
  emettre(app, "vrix-bureau-etat", {{"projet", projet}});
  co_return b;
}

}  // namespace vrix::activite
