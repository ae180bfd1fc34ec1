/*
 * Checks how a site project becomes a plan of files to write on this Mac. The first tests read
 * folders, disk names and file rows from a service double, whose journal lets them compare the
 * exact requests as well as the results. The plan tests need no service: they hand in projects,
 * files and a made-up local state, and compare whole plans or check the planned paths. The last
 * tests cover refusal counting, the date text and the file state read from disk. Stream operators
 * for plans and requests exist so that a failed comparison can be read.
 */
#include "miroir/descente.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/url.hpp"
#include "service/commun.hpp"
#include "tests/appli_essai.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/session_double.hpp"

namespace vrix::descente {

// Found by argument lookup, so a failed plan comparison shows both plans.
std::ostream& operator<<(std::ostream& o, const PlanDescente& p) {
  // Sizes and the local record of a file to replace are not printed, so two plans that differ only
  // there fail the comparison yet print alike.
  o << "dossiers:";
  for (const auto& x : p.dossiers) o << " " << x;
  const auto ecrire = [&o](const char* nom, const std::vector<FichierAEcrire>& v) {
    o << "\n" << nom << ":";
    for (const auto& x : v) o << " " << x.fichier << "→" << x.chemin;
  };
  ecrire("manquants", p.manquants);
  o << "\nnouveaux:";
  // This list is written by hand because its entries hold a project and a path, which the lambda
  // for files to write does not accept.
  for (const auto& x : p.nouveaux) o << " " << x.projet << "→" << x.chemin;
  ecrire("a_remplacer", p.a_remplacer);
  ecrire("en_conflit", p.en_conflit);
  return o;
}

namespace {

using essai::double_service::Panne;
using essai::double_service::Service;
using nlohmann::json;
using Paires = std::vector<std::pair<std::string, std::string>>;

// ---- Tree of one site project, against the service double ------------------

struct Lecture {
  // One request as the journal shows it: the table, then the decoded query in the order it was
  // sent. The defaulted comparison goes through the vector in order, so the same parameters sent
  // in another order count as a different request.
  std::string table;
  Paires parametres;
  bool operator==(const Lecture&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Lecture& l) {
  o << l.table << "?";
  for (const auto& [k, v] : l.parametres) o << k << "=" << v << "&";
  return o;
}

// Adds the three paging parameters at the end of the list. Where a caller adds its other filters,
// before or after this call, is therefore part of what the tests compare.
Paires page(Paires p, std::string offset = "0") {
  p.emplace_back("order", "id");
  p.emplace_back("limit", "1000");
  p.emplace_back("offset", std::move(offset));
  return p;
}

// The versions come embedded in the file rows, so the expected requests hold no separate read of
// file_versions.
const std::string COLONNES = "id,name,folder_id,current_version,file_versions(version_no,size_bytes,contenu_sha256)";

Lecture lecture_dossiers(const std::string& projet) {
  return {"file_folders", page({{"select", "id,parent_id,name"}, {"project_id", "eq." + projet}})};
}
Lecture lecture_disque(const std::string& projet, std::optional<std::string> in = {}) {
  Paires p = {{"select", "id,nom_disque"}, {"project_id", "eq." + projet}, {"nom_disque", "not.is.null"}};
  // The id filter goes in before paging here, while the files read has it after. Both orders
  // mirror the requests really sent, so making the two helpers alike would break the comparison.
  if (in) p.emplace_back("id", *in);
  return {"files", page(std::move(p))};
}
Lecture lecture_fichiers(const std::string& projet, std::optional<std::string> in = {}, std::string offset = "0") {
  // The offset is a parameter because this read is the one tested over several pages; 1000 is the
  // offset of the second page.
  Paires p = page({{"select", COLONNES}, {"project_id", "eq." + projet}, {"deleted_at", "is.null"}},
                  std::move(offset));
  if (in) p.emplace_back("id", *in);
  return {"files", std::move(p)};
}

// Pads the index to twelve digits, so 2 ends in 000000000002 and text order is number order. Reads
// sorted by id then return the rows in the order they were sown, which lets a test name the last
// one as uuid(n - 1).
std::string uuid(std::size_t i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// Fixture for the tree tests. Its helpers put rows or faults into the double, run the read, and
// turn the journal back into comparable requests.
class ArbreDuSite : public essai::SessionDouble {
 protected:
  Resultat<std::vector<FichierSite>> lire_projet(std::string projet,
                                                 std::optional<std::vector<std::string>> fichiers = {}) {
    // Access is obtained first because the read needs it, and a failure there is returned as it
    // is. The journal is emptied afterwards, so lectures() shows only the requests of the project
    // read and nothing left from an earlier call in the same test.
    auto a = attendre(dossier::acces(*app, "Le suivi du site"));
    if (!a) return Erreur(a.error());
    d->vider_journal();
    return attendre(lire_projet_du_site(*app, *a, std::move(projet), std::move(fichiers)));
  }

  std::vector<Lecture> lectures() const {
    std::vector<Lecture> r;
    for (const auto& v : d->journal()) {
      // Requests to other services are passed over, so the expected lists need to name table reads
      // only.
      if (v.service != Service::Rest) continue;
      const auto q = v.cible.find('?');
      // Drops the nine characters of the prefix, so /rest/v1/files gives files. It assumes that a
      // path of this service starts with that prefix.
      r.push_back({v.chemin.substr(std::string("/rest/v1/").size()),
                   q == std::string::npos ? Paires{} : url::decoder_formulaire(v.cible.substr(q + 1))});
    }
    return r;
  }

  // Queues a fault for the files table. The disk-name read and the files read both use this path,
  // and the disk-name read comes first, so a test aiming at the files read must first queue an
  // empty fault for the other one.
  void panne_fichiers(Panne p) {
    p.service = Service::Rest;
    p.chemin = "/rest/v1/files";
    d->ajouter_panne(std::move(p));
  }

  // Replaces the whole files table, so a second call does not add to the first. With no disk names
  // set, the disk-name read finds no rows and stays at one page whatever n is.
  void semer_fichiers(const std::string& projet, std::size_t n) {
    json lignes = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      lignes.push_back({{"id", uuid(i)}, {"project_id", projet}, {"folder_id", nullptr}, {"name", "f.wav"},
                        {"nom_disque", nullptr}, {"current_version", 1}, {"deleted_at", nullptr}});
    }
    d->base().remplacer("files", lignes);
  }
};

// Covers the climb from a file's folder to the top: a normal chain, a parent that no longer
// exists, a loop, a folder row without a name, and an unknown folder. It also checks that deleted
// files and files of other projects stay out.
TEST_F(ArbreDuSite, ChainesDeDossiersEtOrdreDesLectures) {
  d->base().remplacer("file_folders", json::parse(R"([
    {"id": "d1", "project_id": "p1", "parent_id": null, "name": "Stems"},
    {"id": "d2", "project_id": "p1", "parent_id": "d1", "name": "Drums"},
    {"id": "d3", "project_id": "p1", "parent_id": "efface", "name": "Sous"},
    {"id": "c1", "project_id": "p1", "parent_id": "c2", "name": "A"},
    {"id": "c2", "project_id": "p1", "parent_id": "c1", "name": "B"},
    {"id": "n1", "project_id": "p1", "parent_id": "d1", "name": null},
    {"id": "q1", "project_id": "p2", "parent_id": null, "name": "Ailleurs"}])"));
  // Gives a row at version 1 without a disk name; only the deleted file passes the last argument.
  auto fichier = [](const char* id, const char* projet, json dossier, const char* nom, json efface = nullptr) {
    return json{{"id", id},         {"project_id", projet},    {"folder_id", std::move(dossier)},
                {"name", nom},      {"nom_disque", nullptr},   {"current_version", 1},
                {"deleted_at", std::move(efface)}};
  };
  json fichiers = json::array({fichier("f1", "p1", nullptr, "Beat.als"), fichier("f2", "p1", "d2", "kick.wav"),
                               fichier("f3", "p1", "d3", "x.wav"), fichier("f4", "p1", "c1", "boucle.wav"),
                               fichier("f5", "p1", "efface", "perdu.wav"), fichier("f6", "p1", "n1", "sans.wav"),
                               fichier("f7", "p1", "d1", "vieux.wav", "2025-01-01T00:00:00Z"),
                               fichier("g1", "p2", "q1", "autre.wav"), fichier("h1", "p3", "d1", "seul.wav")});
  // Beat.als has two version rows, so this makes the result depend on the current version: 2 must
  // give bb and 20, not aa and 10. Files without a version row come out with an empty hash and
  // size 0.
  fichiers[0]["current_version"] = 2;
  d->base().remplacer("files", fichiers);
  d->base().remplacer("file_versions", json::parse(R"([
    {"id": "v1", "file_id": "f1", "version_no": 1, "size_bytes": 10, "contenu_sha256": "aa"},
    {"id": "v2", "file_id": "f1", "version_no": 2, "size_bytes": 20, "contenu_sha256": "bb"},
    {"id": "v3", "file_id": "f2", "version_no": 1, "size_bytes": 5, "contenu_sha256": "cc"}])"));

  auto lus = lire_projet("p1");
  ASSERT_TRUE(lus) << lus.error();
  // A loop in the site's folders ends after 65 names.
  std::vector<std::string> boucle;
  // The climb starts at the file's own folder, A, and goes to B, then A again. Chains are listed
  // from the top down, hence the reversal. With 65 names both ends are A; with an even limit the
  // two directions would differ.
  for (int i = 0; i < 65; ++i) boucle.push_back(i % 2 == 0 ? "A" : "B");
  std::ranges::reverse(boucle);
  const std::vector<FichierSite> attendus = {
      {"f1", "p1", {}, "Beat.als", "bb", 20, 2},
      {"f2", "p1", {"Stems", "Drums"}, "kick.wav", "cc", 5, 1},
      {"f3", "p1", {"Sous"}, "x.wav", "", 0, 1},  // the folder above is gone: what was found stays
      {"f4", "p1", boucle, "boucle.wav", "", 0, 1},
      {"f5", "p1", {}, "perdu.wav", "", 0, 1},
      {"f6", "p1", {}, "sans.wav", "", 0, 1},  // its folder row had no name
  };
  EXPECT_EQ(*lus, attendus);
  // Compares the order too: folders, then disk names, then files. None of the three answers fills
  // a page, so each read is sent once.
  EXPECT_EQ(lectures(), (std::vector<Lecture>{lecture_dossiers("p1"), lecture_disque("p1"), lecture_fichiers("p1")}));

  // A project without folders of its own: a folder id of another project does not count.
  auto seul = lire_projet("p3");
  ASSERT_TRUE(seul) << seul.error();
  // The file points to d1, which belongs to p1. The folder read is filtered by project, so d1 is
  // not found and the file lands at the top of its project.
  EXPECT_EQ(*seul, (std::vector<FichierSite>{{"h1", "p3", {}, "seul.wav", "", 0, 1}}));
}

// The disk name wins for Kick.wav with kick_48k.WAV and for Pad.AIFF with pad.flac, so neither
// letter case nor a change of audio format stops it. With notes.txt and notes.wav, or Voix.wav and
// voix.pdf, the site's name stays. A null current version reads as 1, and a null hash leaves the
// size of 7 in place.
TEST_F(ArbreDuSite, VersionCouranteEtNomsDeDisque) {
  d->base().remplacer("files", json::parse(R"([
    {"id": "a1", "project_id": "p1", "folder_id": null, "name": "Kick.wav", "nom_disque": "kick_48k.WAV",
     "current_version": null, "deleted_at": null},
    {"id": "a2", "project_id": "p1", "folder_id": null, "name": "notes.txt", "nom_disque": "notes.wav",
     "current_version": 1, "deleted_at": null},
    {"id": "a3", "project_id": "p1", "folder_id": null, "name": "Voix.wav", "nom_disque": "voix.pdf",
     "current_version": 1, "deleted_at": null},
    {"id": "a4", "project_id": "p1", "folder_id": null, "name": "Basse.wav", "nom_disque": null,
     "current_version": 1, "deleted_at": null},
    {"id": "a5", "project_id": "p1", "folder_id": null, "name": "Pad.AIFF", "nom_disque": "pad.flac",
     "current_version": 3, "deleted_at": null}])"));
  d->base().remplacer("file_versions", json::parse(R"([
    {"id": "v1", "file_id": "a1", "version_no": 2, "size_bytes": 9, "contenu_sha256": "zz"},
    {"id": "v2", "file_id": "a5", "version_no": 3, "size_bytes": 7, "contenu_sha256": null}])"));
  auto lus = lire_projet("p1");
  ASSERT_TRUE(lus) << lus.error();
  const std::vector<FichierSite> attendus = {
      {"a1", "p1", {}, "kick_48k.WAV", "", 0, 1},  // no version 1: nothing of version 2
      {"a2", "p1", {}, "notes.txt", "", 0, 1},
      {"a3", "p1", {}, "Voix.wav", "", 0, 1},
      {"a4", "p1", {}, "Basse.wav", "", 0, 1},
      {"a5", "p1", {}, "pad.flac", "", 7, 3},
  };
  EXPECT_EQ(*lus, attendus);
}

// Rows of the wrong shape must not fail the whole read. A row that is no object, or whose id or
// name is not text, is dropped; other bad fields fall back to a default, and the row stays.
TEST_F(ArbreDuSite, LignesDeFormeInattendue) {
  panne_fichiers(Panne{});  // the disk-name read goes through untouched
  Panne rangees;
  // The rows carry no project_id, yet p1 is expected in the results: it comes from the call, not
  // from the row. For s5, version 1.5 reads as 1, the entry numbered 1.5 is skipped, and the entry
  // numbered 1 gives ee and 8. For s6, -2 also reads as 1, and the two malformed entries before
  // the good one are passed over.
  rangees.corps_donne = R"([
    {"id": 1, "name": "nombre.wav", "current_version": 1},
    {"id": "s2", "name": null},
    {"id": "s3", "name": "versions.wav", "current_version": 1, "file_versions": {"version_no": 1, "size_bytes": 3}},
    {"id": "s4", "name": "negatif.wav", "current_version": 1,
     "file_versions": [{"version_no": 1, "size_bytes": -1, "contenu_sha256": 7}]},
    {"id": "s5", "name": "demi.wav", "current_version": 1.5,
     "file_versions": [{"version_no": 1.5, "size_bytes": 4, "contenu_sha256": "dd"},
                       {"version_no": 1, "size_bytes": 8, "contenu_sha256": "ee"}]},
    {"id": "s6", "name": "moins.wav", "current_version": -2,
     "file_versions": ["x", {"version_no": "1"}, {"version_no": 1, "size_bytes": 6, "contenu_sha256": "ff"}]},
    "pas un objet",
    {"id": "s7", "name": "dossier.wav", "folder_id": 12, "current_version": "2"}])";
  panne_fichiers(rangees);
  auto lus = lire_projet("p1");
  ASSERT_TRUE(lus) << lus.error();
  const std::vector<FichierSite> attendus = {
      {"s3", "p1", {}, "versions.wav", "", 0, 1}, {"s4", "p1", {}, "negatif.wav", "", 0, 1},
      {"s5", "p1", {}, "demi.wav", "ee", 8, 1},   {"s6", "p1", {}, "moins.wav", "ff", 6, 1},
      {"s7", "p1", {}, "dossier.wav", "", 0, 1},
  };
  EXPECT_EQ(*lus, attendus);
}

// An absent list means the whole project, while an empty list means no file at all. Mixing up the
// two would turn a request for nothing into a full read.
TEST_F(ArbreDuSite, LectureRestreinteEtPagesDeMille) {
  semer_fichiers("p1", 3);
  // An empty list matches no file, and the folder read still runs.
  auto aucun = lire_projet("p1", std::vector<std::string>{});
  ASSERT_TRUE(aucun) << aucun.error();
  EXPECT_TRUE(aucun->empty());
  EXPECT_EQ(lectures(), (std::vector<Lecture>{lecture_dossiers("p1"), lecture_disque("p1", "in.()"),
                                               lecture_fichiers("p1", "in.()")}));

  // The restriction must reach both reads of the files table, with the ids in the order given. The
  // middle row, uuid(1), must stay out.
  const std::string in = "in.(" + uuid(0) + "," + uuid(2) + ")";
  auto deux = lire_projet("p1", std::vector<std::string>{uuid(0), uuid(2)});
  ASSERT_TRUE(deux) << deux.error();
  ASSERT_EQ(deux->size(), 2u);
  EXPECT_EQ((*deux)[1].id, uuid(2));
  EXPECT_EQ(lectures(), (std::vector<Lecture>{lecture_dossiers("p1"), lecture_disque("p1", in),
                                               lecture_fichiers("p1", in)}));

  // A page of exactly 1000 rows cannot tell whether more follow, so both sizes need the request at
  // offset 1000. It returns no row for 1000 files and one row for 1001.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{1001}}) {
    semer_fichiers("p1", n);
    auto tous = lire_projet("p1");
    ASSERT_TRUE(tous) << tous.error();
    EXPECT_EQ(tous->size(), n);
    EXPECT_EQ(tous->back().id, uuid(n - 1));
    EXPECT_EQ(lectures(), (std::vector<Lecture>{lecture_dossiers("p1"), lecture_disque("p1"),
                                                 lecture_fichiers("p1", {}, "0"), lecture_fichiers("p1", {}, "1000")}))
        << n;
  }
}

// A refused session is tried again once; a second refusal ends the read with an error instead of
// looping.
TEST_F(ArbreDuSite, SecondRefusDeLaSessionSurLesFichiers) {
  semer_fichiers("p1", 3);
  const std::string ancien = connecter(3600);
  panne_fichiers(Panne{});
  Panne refus;
  // Two refusals in a row: one for the files read, one for its retry. The empty fault queued just
  // before takes the disk-name read.
  refus.statuts = {401, 401};
  panne_fichiers(refus);
  const std::string nouveau = connecter(7200);
  ASSERT_NE(ancien, nouveau);
  // The access is built by hand around the string from the first connection, though a second
  // connection has followed. The check above makes sure the two really differ, so the read starts
  // with an outdated one.
  dossier::AccesDossiers a{d->adresse_rest(), d->cle_anon(), std::make_shared<Partage<std::string>>(ancien),
                           essai::ANA.id};
  d->vider_journal();
  auto lus = attendre(lire_projet_du_site(*app, a, "p1", std::nullopt));
  ASSERT_FALSE(lus);
  EXPECT_EQ(lus.error(), dossier::BASE_INJOIGNABLE);
  EXPECT_EQ(lectures().size(), 4u);  // folders, disk names, the files read and its one retry
}

// Reads the two tables in the order the data needs: folder names first, since the projects are
// then matched against them. Vieux is deleted, so p2 stays in the list but has no folder, while p4
// belongs to another organisation and is filtered out.
TEST_F(ArbreDuSite, TablesDeLaPasseEtProjetsDuSite) {
  d->base().remplacer("project_folders", json::parse(R"([
    {"id": "d1", "org_id": "o1", "name": "Albums", "deleted_at": null},
    {"id": "d2", "org_id": "o1", "name": "Vieux", "deleted_at": "2025-01-01T00:00:00Z"}])"));
  d->base().remplacer("projects", json::parse(R"([
    {"id": "p1", "org_id": "o1", "folder_id": "d1", "title": "Beat", "deleted_at": null},
    {"id": "p2", "org_id": "o1", "folder_id": "d2", "title": "Rangé", "deleted_at": null},
    {"id": "p3", "org_id": "o1", "folder_id": null, "title": "Seul", "deleted_at": null},
    {"id": "p4", "org_id": "o2", "folder_id": "d1", "title": "Autre", "deleted_at": null}])"));
  auto a = attendre(dossier::acces(*app, "Le suivi du site"));
  ASSERT_TRUE(a) << a.error();
  d->vider_journal();
  // No paging here: the read adds it, as the expected requests below show by wrapping the same
  // list in page().
  const Paires p_dossiers = {{"select", "id,name"}, {"deleted_at", "is.null"}};
  auto dossiers = attendre(lire_table(*app, *a, "project_folders", p_dossiers));
  ASSERT_TRUE(dossiers) << dossiers.error();
  NomsDeDossiers noms;
  for (const auto& l : *dossiers) noms.emplace(l.at("id").get<std::string>(), l.at("name").get<std::string>());
  EXPECT_EQ(noms, (NomsDeDossiers{{"d1", "Albums"}}));
  const Paires p_projets = {
      {"select", "id,title,folder_id"}, {"org_id", "eq.o1"}, {"deleted_at", "is.null"}};
  auto lignes = attendre(lire_table(*app, *a, "projects", p_projets));
  ASSERT_TRUE(lignes) << lignes.error();
  EXPECT_EQ(projets_du_site(*lignes, noms),
            (std::vector<ProjetDescente>{{"p1", "Beat", "Albums"}, {"p2", "Rangé", {}}, {"p3", "Seul", {}}}));
  EXPECT_EQ(lectures(), (std::vector<Lecture>{{"project_folders", page(p_dossiers)}, {"projects", page(p_projets)}}));

  // A failed read gives the helper's text unchanged.
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/projects";
  p.statuts = {503};
  d->ajouter_panne(p);
  auto echec = attendre(lire_table(*app, *a, "projects", p_projets));
  ASSERT_FALSE(echec);
  EXPECT_EQ(echec.error(), dossier::SITE_LENT);
}

// A project needs an id and a title that are both text. An empty title is accepted, and a folder
// that is missing, unknown or not text leaves the project without one.
TEST(ProjetDeLigne, FormesDesLignes) {
  const NomsDeDossiers noms = {{"d1", "Albums"}};
  const std::vector<std::pair<const char*, std::optional<ProjetDescente>>> cas = {
      {R"({"id": "p1", "title": "Beat", "folder_id": "d1"})", ProjetDescente{"p1", "Beat", "Albums"}},
      {R"({"id": "p1", "title": "Beat"})", ProjetDescente{"p1", "Beat", {}}},
      {R"({"id": "p1", "title": "Beat", "folder_id": "inconnu"})", ProjetDescente{"p1", "Beat", {}}},
      {R"({"id": "p1", "title": "Beat", "folder_id": 5})", ProjetDescente{"p1", "Beat", {}}},
      {R"({"id": "p1", "title": "", "folder_id": null})", ProjetDescente{"p1", "", {}}},
      {R"({"id": 1, "title": "Beat"})", std::nullopt},
      {R"({"id": "p1", "title": null})", std::nullopt},
      {R"({"id": "p1"})", std::nullopt},
      {R"(["p1", "Beat"])", std::nullopt},
  };
  rest::Lignes lignes;
  std::vector<ProjetDescente> attendus;
  for (const auto& [texte, attendu] : cas) {
    EXPECT_EQ(projet_de_ligne(json::parse(texte), noms), attendu) << texte;
    // The same rows go through the list version too, which must skip the refused ones and keep the
    // order of the others.
    lignes.push_back(json::parse(texte));
    if (attendu) attendus.push_back(*attendu);
  }
  EXPECT_EQ(projets_du_site(lignes, noms), attendus);
}

// ---- Download plan ------------------------------------------------------------

const fs::path R = "/u/VRIX";
// A fixed date text, so the names of side copies in the expected plans can be written out in full.
const std::string DATE = "2025-03-07 14h05";

// The size is 10 for each file built here, matching the size in fiche(). The struct takes the
// folder chain before the name, unlike this helper's arguments.
FichierSite site(std::string id, std::string projet, std::string nom, std::vector<std::string> chaine = {},
                 std::uint64_t version = 1) {
  return {std::move(id), std::move(projet), std::move(chaine), std::move(nom), "", 10, version};
}

// What the plan sees of this Mac.
struct Mac {
  // Paths that exist, both folders and files. The plan learns of existence through a callback over
  // this set, so these paths need not be on the real disk.
  std::set<std::string> existants{};
  // Maps a project folder's path to its project id. An entry may name a folder that no longer
  // exists.
  std::map<std::string, std::string> registre{};
  std::map<std::string, registre::Fiche> fiches{};
  // A path without an entry stands for a file whose state cannot be read, which is not the same as
  // a file that is absent.
  std::map<std::string, TailleEtDate> etats{};
  // Ids of files already held somewhere on this Mac. They keep a missing file from being fetched
  // again, but do not stop the update of an older copy at the planned path.
  std::unordered_set<std::string> presents{};
};

// Wraps the made-up state in the callbacks the plan asks for. They hold the state by reference,
// which is sound because they are not used after this call ends.
PlanDescente planifier_sur(const Mac& mac, const fs::path& racine, const std::vector<ProjetDescente>& projets,
                           const std::vector<FichierSite>& fichiers) {
  ContextePlan c;
  c.presents = mac.presents;
  c.fiche_de = [&mac](const fs::path& p) -> std::optional<registre::Fiche> {
    const auto it = mac.fiches.find(p.string());
    if (it == mac.fiches.end()) return std::nullopt;
    return it->second;
  };
  c.etat_de = [&mac](const fs::path& p) -> std::optional<TailleEtDate> {
    const auto it = mac.etats.find(p.string());
    if (it == mac.etats.end()) return std::nullopt;
    return it->second;
  };
  c.horodatage = DATE;
  auto existe = [&mac](const fs::path& p) { return mac.existants.contains(p.string()); };
  return planifier(racine, projets, fichiers, mac.registre, existe, c);
}


// Size 10 and date 100 are what was recorded for the local file. A state of {10, 100} therefore
// means unchanged since then, and {11, 100} or {10, 101} means edited.
registre::Fiche fiche(std::string fichier, std::uint32_t version) {
  registre::Fiche f;
  f.fichier = std::move(fichier);
  f.projet = "p1";
  f.version = version;
  f.taille = 10;
  f.modifie = 100;
  return f;
}

// Each case starts from its own local state and compares the complete plan, so an entry too many
// fails just like a missing one.
TEST(Planifier, Cas) {
  const std::string beat = (R / "Beat").string();
  struct Cas {
    const char* nom;
    Mac mac;
    // Order counts: with three projects titled Beat under Albums, the first gets Beat, the next
    // Beat (2) and Beat (3), though none of them is on disk yet. The Beat under Démos keeps its
    // plain name, as the numbering is per parent folder.
    std::vector<ProjetDescente> projets;
    // A project without files gets no new folder, but a registered folder that has vanished is
    // planned again even so, at its registered place and not under the site's folder. A vanished
    // folder of a project absent from the list is not remade, yet its path stays taken: with px on
    // Albums/Beat, p1 gets Beat (2).
    std::vector<FichierSite> fichiers;
    // An empty plan is a valid result. It is expected when the one project has no file, the second
    // has its file elsewhere on the Mac, and the third is placed outside the root.
    PlanDescente attendu;
  };
  // In the last case, an existing file is replaced only if its record has the same file id and an
  // older version, and its size and date still match. remplace.wav at 3 against 4 qualifies. A
  // changed or unreadable state sends the site's version to a side copy, or to Backup for
  // Beat.als. Nothing is planned for an equal or newer local version (3 against 3, 5 against 4),
  // for a file without a record, or for a record with another id.
  const std::vector<Cas> cas = {
      {"mêmes titres sous un dossier du site",
       {},
       {{"p1", "Beat", "Albums"}, {"p2", "Beat", "Albums"}, {"p3", "Beat", "Albums"}, {"p4", "Beat", "Démos"}},
       {site("f1", "p1", "a.wav"), site("f2", "p2", "b.wav"), site("f3", "p3", "c.wav"), site("f4", "p4", "d.wav")},
       {.dossiers = {R / "Albums/Beat", R / "Albums/Beat (2)", R / "Albums/Beat (3)", R / "Démos/Beat"},
        .manquants = {{"f1", R / "Albums/Beat/a.wav", 10},
                      {"f2", R / "Albums/Beat (2)/b.wav", 10},
                      {"f3", R / "Albums/Beat (3)/c.wav", 10},
                      {"f4", R / "Démos/Beat/d.wav", 10}},
        .nouveaux = {{R / "Albums/Beat", "p1"},
                     {R / "Albums/Beat (2)", "p2"},
                     {R / "Albums/Beat (3)", "p3"},
                     {R / "Démos/Beat", "p4"}},
        .a_remplacer = {},
        .en_conflit = {}}},
      {"un dossier enregistré manquant prend le chemin simple",
       {.registre = {{(R / "Albums/Beat").string(), "px"}}},
       {{"p1", "Beat", "Albums"}},
       {site("f1", "p1", "a.wav")},
       {.dossiers = {R / "Albums/Beat (2)"},
        .manquants = {{"f1", R / "Albums/Beat (2)/a.wav", 10}},
        .nouveaux = {{R / "Albums/Beat (2)", "p1"}},
        .a_remplacer = {},
        .en_conflit = {}}},
      {"sans dossier du site",
       {},
       {{"p1", " Beat ", {}}},
       {site("f1", "p1", "a.wav")},
       {.dossiers = {R / "Sur VRIX/Beat"},
        .manquants = {{"f1", R / "Sur VRIX/Beat/a.wav", 10}},
        .nouveaux = {{R / "Sur VRIX/Beat", "p1"}},
        .a_remplacer = {},
        .en_conflit = {}}},
      {"sans fichier, présent ailleurs, placé hors de la racine",
       {.existants = {"/ailleurs/Beat"}, .registre = {{"/ailleurs/Beat", "p3"}}, .presents = {"f2"}},
       {{"p1", "Vide", {}}, {"p2", "Loin", {}}, {"p3", "Dehors", {}}},
       {site("f2", "p2", "a.wav"), site("f3", "p3", "b.wav")},
       {}},
      {"aucun fichier : seuls les dossiers enregistrés manquants",
       {.registre = {{(R / "En cours/Beat").string(), "p1"}, {(R / "Autre").string(), "p9"}}},
       {{"p1", "Beat", {}}, {"p2", "Neuf", {}}},
       {},
       {.dossiers = {R / "En cours/Beat"}, .manquants = {}, .nouveaux = {}, .a_remplacer = {}, .en_conflit = {}}},
      {"dossier enregistré supprimé : rendu avec ses fichiers",
       {.registre = {{(R / "En cours/Beat").string(), "p1"}}},
       {{"p1", "Beat", "Albums"}},
       {site("f1", "p1", "kick.wav", {"Stems"})},
       {.dossiers = {R / "En cours/Beat"},
        .manquants = {{"f1", R / "En cours/Beat/Stems/kick.wav", 10}},
        .nouveaux = {},
        .a_remplacer = {},
        .en_conflit = {}}},
      {"un nom avec des barres sous sa chaîne",
       {.existants = {beat}, .registre = {{beat, "p1"}}},
       {{"p1", "Beat", {}}},
       {site("f1", "p1", "Samples/Kick.wav", {"Stems"}), site("f2", "p1", "a//b/", {"x/y"})},
       {.dossiers = {},
        .manquants = {{"f1", R / "Beat/Stems/Samples/Kick.wav", 10}, {"f2", R / "Beat/x:y/a/sans nom/b/a::b:", 10}},
        .nouveaux = {},
        .a_remplacer = {},
        .en_conflit = {}}},
      {"versions locales et du site",
       {.existants = {beat, beat + "/egal.wav", beat + "/remplace.wav", beat + "/taille.wav", beat + "/date.wav",
                      beat + "/illisible.wav", beat + "/sans-fiche.wav", beat + "/autre.wav", beat + "/plus.wav",
                      beat + "/Beat.als", beat + "/present.wav"},
        .registre = {{beat, "p1"}},
        .fiches = {{beat + "/egal.wav", fiche("e", 3)},
                   {beat + "/remplace.wav", fiche("r", 3)},
                   {beat + "/taille.wav", fiche("t", 3)},
                   {beat + "/date.wav", fiche("d", 3)},
                   {beat + "/illisible.wav", fiche("i", 3)},
                   {beat + "/autre.wav", fiche("zz", 3)},
                   {beat + "/plus.wav", fiche("p", 5)},
                   {beat + "/Beat.als", fiche("b", 1)},
                   {beat + "/present.wav", fiche("pr", 3)}},
        .etats = {{beat + "/egal.wav", {10, 100}},
                  {beat + "/remplace.wav", {10, 100}},
                  {beat + "/taille.wav", {11, 100}},
                  {beat + "/date.wav", {10, 101}},
                  {beat + "/sans-fiche.wav", {10, 100}},
                  {beat + "/autre.wav", {10, 100}},
                  {beat + "/plus.wav", {10, 100}},
                  {beat + "/Beat.als", {12, 100}},
                  {beat + "/present.wav", {10, 100}}},
        .presents = {"pr", "ailleurs"}},
       {{"p1", "Beat", {}}},
       {site("e", "p1", "egal.wav", {}, 3), site("r", "p1", "remplace.wav", {}, 4),
        site("t", "p1", "taille.wav", {}, 4), site("d", "p1", "date.wav", {}, 4),
        site("i", "p1", "illisible.wav", {}, 4), site("s", "p1", "sans-fiche.wav", {}, 4),
        site("zz2", "p1", "autre.wav", {}, 4), site("p", "p1", "plus.wav", {}, 4), site("b", "p1", "Beat.als", {}, 2),
        site("pr", "p1", "present.wav", {}, 4), site("ailleurs", "p1", "ailleurs.wav", {}, 1),
        site("m", "p1", "manque.wav", {}, 1)},
       {.dossiers = {},
        .manquants = {{"m", beat + "/manque.wav", 10}},
        .nouveaux = {},
        .a_remplacer = {{"r", beat + "/remplace.wav", 10, fiche("r", 3)}, {"pr", beat + "/present.wav", 10, fiche("pr", 3)}},
        .en_conflit = {{"t", beat + "/taille (VRIX 2025-03-07 14h05).wav", 10},
                       {"d", beat + "/date (VRIX 2025-03-07 14h05).wav", 10},
                       {"i", beat + "/illisible (VRIX 2025-03-07 14h05).wav", 10},
                       {"b", beat + "/Backup/Beat [2025-03-07 14h05].als", 10}}}},
  };
  for (const auto& c : cas) EXPECT_EQ(planifier_sur(c.mac, R, c.projets, c.fichiers), c.attendu) << c.nom;
}

class PlanSurDisque : public essai::BacASable {};

// When two existing folders are registered for one project, the one with content wins. The made-up
// state says nothing about content and does not change between the two calls, so the different
// answer comes from the real folders.
TEST_F(PlanSurDisque, DossierNonVideDAbordPuisLePlusPetitChemin) {
  const fs::path r = racine / "VRIX";
  const fs::path a = r / "A" / "Beat";
  const fs::path b = r / "B" / "Beat";
  fs::create_directories(a);
  fs::create_directories(b);
  ecrire(b / "x.wav", "x");
  Mac mac;
  mac.existants = {a.string(), b.string()};
  mac.registre = {{a.string(), "p1"}, {b.string(), "p1"}};
  const std::vector<ProjetDescente> projets = {{"p1", "Beat", {}}};
  const std::vector<FichierSite> fichiers = {site("f1", "p1", "kick.wav")};
  auto plan = planifier_sur(mac, r, projets, fichiers);
  EXPECT_EQ(plan.manquants, (std::vector<FichierAEcrire>{{"f1", b / "kick.wav", 10}}));
  EXPECT_TRUE(plan.dossiers.empty());
  EXPECT_TRUE(plan.nouveaux.empty());

  ecrire(a / "y.wav", "y");  // both full: the smaller path in byte order
  plan = planifier_sur(mac, r, projets, fichiers);
  EXPECT_EQ(plan.manquants, (std::vector<FichierAEcrire>{{"f1", a / "kick.wav", 10}}));
}

// Names from the site must not lead a write outside the project's folder. Eleven file names, five
// chains and three projects give 165 files, whose planned paths are then checked part by part.
TEST(Planifier, NomsHostilesRestentDansLeDossierDuProjet) {
  using namespace std::string_literals;
  // The s suffix keeps the zero character inside the third text of the second half; a plain
  // literal would end at x and that case would no longer be tested.
  const std::vector<std::string> noms = {"../../x", "a/../../b", "/etc/passwd", ".", "", "x\0y"s, "..",
                                         "/",       "a/",        "../",         " .. /x"};
  const std::vector<std::vector<std::string>> chaines = {{}, {".."}, {"a/b"}, {"..", "."}, {"/"}};
  std::vector<ProjetDescente> projets = {{"p1", "..", "../.."}, {"p2", "a/../../b", {}}, {"p3", ".", "."}};
  std::vector<FichierSite> fichiers;
  for (const auto& p : projets) {
    for (const auto& n : noms) {
      for (const auto& c : chaines) {
        // The running number makes ids unique although names and chains repeat. Version 2 lets a
        // local record at version 1 count as older in the second plan.
        fichiers.push_back(site(p.id + "-" + std::to_string(fichiers.size()), p.id, n, c, 2));
      }
    }
  }
  // Every second file is already on disk in an older, edited copy: its side copy is planned too.
  ContextePlan contexte;
  std::set<std::string> sur_disque;
  std::map<std::string, std::string> fichier_du_chemin;
  contexte.horodatage = DATE;
  contexte.fiche_de = [&](const fs::path& p) -> std::optional<registre::Fiche> {
    const auto it = fichier_du_chemin.find(p.string());
    if (it == fichier_du_chemin.end()) return std::nullopt;
    return fiche(it->second, 1);
  };
  // No state can be read, so an older copy on disk is treated as edited and goes to the conflict
  // list, not to the files to replace.
  contexte.etat_de = [](const fs::path&) { return std::optional<TailleEtDate>(); };
  auto existe = [&](const fs::path& p) { return sur_disque.contains(p.string()); };

  // The first plan sees an empty disk, since both collections behind the callbacks are still
  // empty. Its paths are then used to fill them.
  auto plan = planifier(R, projets, fichiers, {}, existe, contexte);
  ASSERT_EQ(plan.nouveaux.size(), 3u);
  std::map<std::string, fs::path> dossier_de;
  for (const auto& n : plan.nouveaux) {
    EXPECT_TRUE(commun::est_dans(n.chemin, R)) << n.chemin;
    // Two parts below the root: one for the site's folder, or its default, and one for the
    // project. A title such as a/../../b must therefore become a single part.
    EXPECT_EQ(commun::composantes(n.chemin).size(), commun::composantes(R).size() + 2) << n.chemin;
    dossier_de[n.projet] = n.chemin;
  }
  std::map<std::string, std::string> projet_du_fichier;
  for (const auto& f : fichiers) projet_du_fichier[f.id] = f.projet;
  // Marks every second planned file as present, with its record, so the next plan holds both
  // missing files and side copies.
  for (std::size_t i = 0; i < plan.manquants.size(); i += 2) {
    sur_disque.insert(plan.manquants[i].chemin.string());
    fichier_du_chemin[plan.manquants[i].chemin.string()] = plan.manquants[i].fichier;
  }
  // The registry is still empty and only file paths were marked as existing, so the projects get
  // the same folders as before. That is why dossier_de from the first plan still serves below.
  plan = planifier(R, projets, fichiers, {}, existe, contexte);
  ASSERT_FALSE(plan.en_conflit.empty());
  std::vector<FichierAEcrire> planifies = plan.manquants;
  planifies.insert(planifies.end(), plan.en_conflit.begin(), plan.en_conflit.end());
  for (const auto& f : planifies) {
    const fs::path& dossier = dossier_de.at(projet_du_fichier.at(f.fichier));
    EXPECT_TRUE(commun::est_dans(f.chemin, dossier)) << f.chemin;
    // The path must go deeper than the project folder: a name such as a lone dot or slash must not
    // resolve to the folder itself.
    EXPECT_GT(commun::composantes(f.chemin).size(), commun::composantes(dossier).size()) << f.chemin;
    for (const auto& c : commun::composantes(f.chemin)) {
      // A zero character would cut the path short once it is handed to the system as a C string,
      // so it is refused along with the dot parts.
      EXPECT_TRUE(c != "." && c != ".." && c.find('\0') == std::string::npos) << f.chemin;
    }
  }
}

// ---- Small operations of the pass -------------------------------------------

TEST(NoterRefus, LeTroisiemeArretePasse) {
  // The first two refusals return nothing and the pass goes on. From the third on, the call
  // returns the text of the refusal just noted, not the first one, while the count and the list
  // keep growing.
  Refus r;
  EXPECT_EQ(noter_refus(r, "f1", "trop gros"), std::nullopt);
  EXPECT_EQ(noter_refus(r, "f2", "refusé (403)"), std::nullopt);
  EXPECT_EQ(noter_refus(r, "f3", "disque plein"), "disque plein");
  EXPECT_EQ(noter_refus(r, "f4", "encore"), "encore");
  EXPECT_EQ(r.nombre, 4u);
  EXPECT_EQ(r.textes, (std::vector<std::string>{"« f1 » (trop gros)", "« f2 » (refusé (403))",
                                                "« f3 » (disque plein)", "« f4 » (encore)"}));
}

class HorodatageDeLaPasse : public essai::AppliEssai {};

TEST_F(HorodatageDeLaPasse, HeureLocaleDeLHorlogeDeLAppli) {
  using namespace std::chrono;
  essai::FuseauHoraire paris("Europe/Paris");
  // The test clock moves by a duration, so the step is the target minus the current reading.
  const auto aller = [this](sys_seconds t) { horloge->avancer(t - horloge->maintenant()); };
  // 08:05:59 UTC is 09:05:59 in Paris in winter. The seconds are cut off, not rounded, so 09h05 is
  // expected and not 09h06.
  aller(sys_days{year{2025} / 3 / 7} + 8h + 5min + 59s);
  EXPECT_EQ(horodatage(*app), "2025-03-07 09h05");
  // In July the shift is two hours: 22:30 on the 1st becomes 00:30 on the 2nd, so the day must
  // come from local time as well.
  aller(sys_days{year{2025} / 7 / 1} + 22h + 30min);  // summer time crosses midnight
  EXPECT_EQ(horodatage(*app), "2025-07-02 00h30");
}

class EtatSurDisqueEssai : public essai::BacASable {};

TEST_F(EtatSurDisqueEssai, TailleEtDateALaNanoseconde) {
  const fs::path f = racine / "kick.wav";
  ecrire(f, "abc");
  // Sets the access and modification times to the same given instant. A failed assertion here
  // leaves only the lambda, not the test.
  const auto poser = [&f](long secondes, long nanos) {
    const timespec t[2] = {{secondes, nanos}, {secondes, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  };
  poser(1'700'000'000, 123'456'789);
  auto avant = etat_sur_disque(f);
  ASSERT_TRUE(avant) << avant.error();
  EXPECT_EQ(avant->taille, 3u);
  ASSERT_TRUE(avant->modifie);
  // Compared in nanoseconds, so a date cut to microseconds would already fail here.
  EXPECT_EQ(avant->modifie->time_since_epoch(),
            std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));
  EXPECT_EQ(etat_sur_disque(f), avant);

  // Same length, a time that differs only in its nanoseconds: changed.
  ecrire(f, "xyz");
  // Writing the file moved its date, so it is set again, one nanosecond later than before. With
  // the length still 3, that single nanosecond is all that tells the two states apart.
  poser(1'700'000'000, 123'456'790);
  EXPECT_NE(etat_sur_disque(f), avant);

  auto absent = etat_sur_disque(racine / "absent.wav");
  ASSERT_FALSE(absent);
  // The error must name the file, so that a message shown for a failed read says which one it was.
  EXPECT_NE(absent.error().find("absent.wav"), std::string::npos);
}

}  // namespace
}  // namespace vrix::descente
