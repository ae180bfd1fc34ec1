/*
 * Exercises the selection helpers with small tables of cases, each giving inputs and the expected
 * answer. The JSON, index and list tests work on values in memory, while those that read file
 * metadata build real files in a sandbox and mark placeholders through a test cloud. Many cases
 * sit one step from a match, such as a size or date off by one or a sibling folder with a similar
 * name, so that a looser comparison would fail. The list tests also check what remains in the
 * span, since callers rely on resuming from it.
 */
#include "miroir/passes_aides.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "plateforme/essai/nuage_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::miroir {
namespace {

using json = nlohmann::json;

TEST(DossierSiteParProjet, LignesSansIdSauteesLaDerniereGagne) {
  // `p1` and `p6` appear twice to show that the later row wins in both directions: `d1` becomes
  // `d9`, while `d6` is wiped by `false`. The numeric id, the row without an id and the bare
  // string must leave no entry.
  const json lignes = json::parse(R"([
    {"id": "p1", "folder_id": "d1"},
    {"id": "p2", "folder_id": null},
    {"id": 3, "folder_id": "x"},
    {"folder_id": "y"},
    "p4",
    {"id": "p1", "folder_id": "d9"},
    {"id": "p3", "folder_id": 7},
    {"id": "p5"},
    {"id": "p6", "folder_id": "d6"},
    {"id": "p6", "folder_id": false}
  ])");
  using M = std::map<std::string, std::optional<std::string>>;
  // `p2`, `p3` and `p5` stay as keys without a folder: null, a number and a missing member all
  // give the same result, and none of them drops the project.
  EXPECT_EQ(dossier_site_par_projet(lignes),
            (M{{"p1", "d9"}, {"p2", std::nullopt}, {"p3", std::nullopt}, {"p5", std::nullopt}, {"p6", std::nullopt}}));
  // A lone object is not a list of rows, even though it has a valid `id`.
  EXPECT_TRUE(dossier_site_par_projet(json::object({{"id", "p1"}})).empty());
}

TEST(ProjetIdTitre, LesDeuxEnTexte) {
  using R = std::optional<commun::Entree>;
  // An empty title is still a string and is accepted, whereas null, a missing member or a number
  // is not. The array holds the right texts but has no named members.
  const std::vector<std::pair<const char*, R>> cas = {
      {R"({"id":"p","title":"Démo","x":1})", R{{"p", "Démo"}}},
      {R"({"id":"p","title":""})", R{{"p", ""}}},
      {R"({"id":"p","title":null})", std::nullopt},
      {R"({"id":"p"})", std::nullopt},
      {R"({"id":1,"title":"Démo"})", std::nullopt},
      {R"({"title":"Démo"})", std::nullopt},
      {R"(["p","Démo"])", std::nullopt},
  };
  for (const auto& [ligne, attendu] : cas) EXPECT_EQ(projet_id_titre(json::parse(ligne)), attendu) << ligne;
}

TEST(ResteAMonter, TailleOuDateChangeeDansLesDeuxIndex) {
  // `d.wav` is in both indexes with different pairs, so each pair must be accepted on its own: {1,
  // 1} through the first and {2, 2} through the second, while {3, 3} matches neither.
  const IndexDesFaits faits = {{"/r/a.wav", {10, 100}}, {"/r/d.wav", {1, 1}}};
  const IndexDesFaits registre = {{"/r/b.wav", {5, 50}}, {"/r/d.wav", {2, 2}}};
  struct C {
    const char* chemin;
    std::uint64_t taille, modifie;
    bool attendu;
  };
  // Each recorded file is tried as recorded, then with only its size or only its date moved by
  // one. `c.wav` is asked with zeros, so an absent key cannot pass for a recorded pair of zeros.
  const std::vector<C> cas = {
      {"/r/a.wav", 10, 100, false}, {"/r/a.wav", 11, 100, true},  {"/r/a.wav", 10, 101, true},
      {"/r/b.wav", 5, 50, false},   {"/r/b.wav", 5, 51, true},    {"/r/b.wav", 6, 50, true},
      {"/r/c.wav", 0, 0, true},
      // A stale done line does not hide a registry record of the current file.
      {"/r/d.wav", 2, 2, false},    {"/r/d.wav", 1, 1, false},    {"/r/d.wav", 3, 3, true},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(reste_a_monter(faits, registre, c.chemin, c.taille, c.modifie), c.attendu)
        << c.chemin << " " << c.taille << " " << c.modifie;
  }
}

TEST(ResumeDesFichiers, FaitSeulementALIdentique) {
  // The path and the place and project names must agree: the index is searched by path, while the
  // expected project key is `En cours/Beat`.
  auto fichier = [](const char* nom, std::uint64_t taille, std::uint64_t modifie) {
    return FichierLocal{.chemin = fs::path("/r/En cours/Beat") / nom,
                        .place = "En cours",
                        .nom_du_projet = "Beat",
                        .sous_dossiers = {},
                        .nom = nom,
                        .nature = "piste",
                        .taille = taille,
                        .modifie = modifie,
                        .sans_donnees = false};
  };
  const std::vector<FichierLocal> fichiers = {fichier("a.wav", 10, 100), fichier("b.wav", 11, 100),
                                              fichier("c.wav", 10, 101), fichier("d.wav", 10, 100)};
  // The index gives {10, 100} for three files. Only `a.wav` still has that pair: `b.wav` is now 11
  // bytes, `c.wav` is dated 101, and `d.wav` has the right numbers but no entry.
  const IndexDesFaits faits = {{"/r/En cours/Beat/a.wav", {10, 100}},
                               {"/r/En cours/Beat/b.wav", {10, 100}},
                               {"/r/En cours/Beat/c.wav", {10, 100}}};
  EXPECT_EQ(resume_des_fichiers(fichiers, faits),
            (std::vector<ResumeDeFichier>{{"En cours/Beat", 10, true},
                                          {"En cours/Beat", 11, false},
                                          {"En cours/Beat", 10, false},
                                          {"En cours/Beat", 10, false}}));
}

TEST(RelierAttentesAuSite, EnregistreOuTitre) {
  Partage<TableMontee> table{TableMontee{}};
  // Each key takes a different path through the function: homonyms, a single title, a registered
  // id, a stale id, no match, no slash, an existing tie, stray spaces, a nested name and a title
  // whose site form is shorter.
  const std::vector<std::string> cles = {"En cours/Démo", "Sortis/Démo", "Idées/Solo",  "A/Enregistré",
                                         "A/Parti",       "A/Inconnu",   "SansBarre",   "B/Déjà",
                                         "B/  Espacé ",   "C/D/Profond", "Idées/Mix project"};
  table.avec([&](TableMontee& t) {
    t.org = "o";
    for (const auto& c : cles) t.lignes.emplace(c, etat_montee::nouvelle_ligne(c, std::nullopt));
    // `x` is not an id of the site list, so it can only survive if tied lines are skipped without
    // being checked.
    t.lignes.at("B/Déjà").projet = "x";
  });
  const std::map<std::string, std::string> projets = {
      {"/r/A/Enregistré", "s5"}, {"/r/A/Parti", "plus-sur-le-site"}, {"/r/C/D/Profond", "s8"}};
  // `SansBarre` and `Déjà` have a matching title here on purpose: their lines stay unchanged
  // because of the missing slash and the existing tie, not for want of a candidate. `s5` has an
  // unrelated title, so only the registry can lead to it.
  const std::vector<commun::Entree> site = {
      {"s3", "Démo"},   {"s1", "Démo (En cours)"}, {"s2", "Démo (Sortis)"}, {"s4", "Solo"},
      {"s5", "Autre"},  {"s6", "Parti"},           {"s7", "SansBarre"},     {"s9", "Espacé"},
      {"s8", "Profond"}, {"s10", "Mix"},           {"s11", "Déjà"}};
  // The plain `Démo` of the site (`s3`) must not be chosen while two local folders share that
  // name; each takes the title carrying its own place.
  const std::map<std::string, std::size_t> homonymes = {{commun::nom_comparable("Démo"), 2},
                                                        {commun::nom_comparable("Solo"), 1}};
  relier_attentes_au_site(table, "/r", projets, site, homonymes);
  const auto t = table.copie();
  const std::map<std::string, std::optional<std::string>> attendu = {
      {"En cours/Démo", "s1"}, {"Sortis/Démo", "s2"}, {"Idées/Solo", "s4"},
      {"A/Enregistré", "s5"},  // by the registry, whatever its title
      {"A/Parti", "s6"},       // its registered id is not on the site: by title
      {"A/Inconnu", std::nullopt},
      {"SansBarre", std::nullopt},
      {"B/Déjà", "x"},
      {"B/  Espacé ", "s9"},
      {"C/D/Profond", "s8"},
      {"Idées/Mix project", "s10"}};
  for (const auto& [cle, projet] : attendu) EXPECT_EQ(t.lignes.at(cle).projet, projet) << cle;
  // Eight of the eleven lines are newly tied. The missing three are the one without a match, the
  // one without a slash and the one tied beforehand.
  EXPECT_EQ(t.changees, (std::set<std::string>{"A/Enregistré", "A/Parti", "B/  Espacé ", "C/D/Profond",
                                               "En cours/Démo", "Idées/Mix project", "Idées/Solo", "Sortis/Démo"}));

  // Tied lines are not sought again.
  table.avec([](TableMontee& tm) { tm.changees.clear(); });
  // `A/Inconnu` and `SansBarre` are still untied and are looked at again, but with no project
  // found they must not be marked as changed.
  relier_attentes_au_site(table, "/r", projets, site, homonymes);
  EXPECT_TRUE(table.copie().changees.empty());

  // A single Démo is sought as Démo.
  Partage<TableMontee> seule{TableMontee{}};
  seule.avec([](TableMontee& tm) {
    tm.lignes.emplace("En cours/Démo", etat_montee::nouvelle_ligne("En cours/Démo", std::nullopt));
  });
  // With a count of 1 the place is not added, so the result is `s3` even though the site also has
  // `Démo (En cours)`.
  relier_attentes_au_site(seule, "/r", {}, site, {{commun::nom_comparable("Démo"), 1}});
  EXPECT_EQ(seule.copie().lignes.at("En cours/Démo").projet, "s3");
}

class RaisonDuManque : public essai::BacASable {
 protected:
  // (size, whole seconds) of a file as the disk says now.
  static std::pair<std::uint64_t, std::uint64_t> mesure(const fs::path& p) {
    // A failed `stat` is reported with the path, as the zeros it leaves would otherwise make later
    // mismatches hard to explain.
    struct stat s{};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return {static_cast<std::uint64_t>(s.st_size), static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
  }
  plateforme::essai::NuageEssai nuage;
};

TEST_F(RaisonDuManque, NuageJournalOuRien) {
  const fs::path p = racine / "En cours" / "Beat";
  // All files have the same five bytes, so size alone cannot tell them apart. `effacee.wav` is
  // deliberately not created.
  for (const char* nom : {"faite.wav", "fiche.wav", "changee.wav", "nuage.wav", "nuage_faite.wav", "neuve.wav"}) {
    ecrire(p / nom, "12345");
  }
  const auto [taille, modifie] = mesure(p / "faite.wav");
  const auto cle = [&](const char* nom) { return registre::cle_du_chemin(p / nom); };
  // `changee.wav` was written after `faite.wav`, so a date one second before that of `faite.wav`
  // cannot be its own. The entry of `fiche.wav` is stale by its size, 6 instead of 5.
  const IndexDesFaits faits = {{cle("faite.wav"), mesure(p / "faite.wav")},
                               {cle("changee.wav"), {taille, modifie - 1}},
                               {cle("nuage_faite.wav"), mesure(p / "nuage_faite.wav")},
                               {cle("fiche.wav"), {taille + 1, modifie}}};
  registre::Fiche fiche;
  fiche.taille = mesure(p / "fiche.wav").first;
  fiche.modifie = mesure(p / "fiche.wav").second;
  registre::Fiche vieille = fiche;
  // The old record says 99 bytes against 5 on disk, so neither record of `changee.wav` holds and a
  // reason is due.
  vieille.taille = 99;
  const std::map<std::string, registre::Fiche> fichiers = {{cle("fiche.wav"), fiche}, {cle("changee.wav"), vieille}};
  // Both files are placeholders, but only `nuage.wav` lacks a record; `nuage_faite.wav` shows that
  // a current record wins over the cloud state.
  nuage.marquer(p / "nuage.wav");
  nuage.marquer(p / "nuage_faite.wav");

  using R = std::optional<std::pair<std::string, std::string>>;
  const std::string pas_monte(RAISON_PAS_MONTE);
  const std::vector<std::pair<const char*, R>> cas = {
      {"faite.wav", std::nullopt},
      {"fiche.wav", std::nullopt},  // the registry answers when the done line is stale
      {"changee.wav", R{{cle("changee.wav"), pas_monte}}},
      {"neuve.wav", R{{cle("neuve.wav"), pas_monte}}},
      {"nuage.wav", R{{cle("nuage.wav"), std::string(RAISON_DANS_LE_NUAGE)}}},
      {"nuage_faite.wav", std::nullopt},
      {"effacee.wav", std::nullopt},  // deleted meanwhile
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(raison_du_manque(nuage, faits, fichiers, p / nom), attendu) << nom;
  // The wording itself is pinned, so changing either text needs a matching change here.
  EXPECT_EQ(RAISON_DANS_LE_NUAGE, "toujours dans iCloud, nouvel essai au prochain rattrapage");
  EXPECT_EQ(RAISON_PAS_MONTE, "pas monté, voir le journal ; nouvel essai au prochain rattrapage");
}

class PeutRendre : public essai::BacASable {
 protected:
  plateforme::essai::NuageEssai nuage;
};

TEST_F(PeutRendre, SelonLiveEtLeFichier) {
  const fs::path r = racine / "Musique";
  const fs::path beat = r / "En cours" / "Beat";
  const fs::path beat2 = r / "En cours" / "Beat 2";
  const fs::path titre = r / "Album" / "Titre";
  // `x.wav` lies outside the registered projects and the followed roots, so no project folder can
  // be found for it.
  for (const fs::path& f : {beat / "a.wav", beat / "Stems" / "s.wav", beat / "c.wav", beat2 / "b.wav",
                            titre / "t.wav", racine / "ailleurs" / "x.wav"}) {
    ecrire(f, "x");
  }
  nuage.marquer(beat / "c.wav");
  // Beat 2 is not registered: its folder comes from the followed root.
  const std::map<std::string, std::string> projets = {
      {beat.string(), "p1"}, {(r / "Album").string(), "p0"}, {titre.string(), "p2"}};
  // The first root contains none of the files, so finding the folder of `Beat 2` needs the search
  // to go on to the second.
  const std::vector<fs::path> racines = {racine / "Autre", r};

  using G = live::EtatLive::Genre;
  const live::EtatLive absent{G::Absent, {}};
  const live::EtatLive inconnu{G::Inconnu, {}};
  const auto ouvert = [](fs::path set) { return live::EtatLive{G::Ouvert, std::move(set)}; };
  struct C {
    live::EtatLive live;
    fs::path fichier;
    bool attendu;
  };
  // With no set open, only the file's own state counts. With an unknown state even `x.wav` is
  // refused, yet an open set elsewhere lets it through. `Beat` and `Beat 2` are tried both ways
  // round, since a plain text prefix would confuse them.
  const std::vector<C> cas = {
      {absent, beat / "a.wav", true},
      {absent, beat / "c.wav", false},  // already a placeholder
      {absent, beat / "absent.wav", false},
      {absent, racine / "ailleurs" / "x.wav", true},
      {inconnu, beat / "a.wav", false},
      {inconnu, racine / "ailleurs" / "x.wav", false},
      {ouvert(beat / "Beat.als"), beat / "a.wav", false},
      {ouvert(beat / "Beat.als"), beat / "Stems" / "s.wav", false},
      {ouvert(beat / "Beat.als"), beat2 / "b.wav", true},
      {ouvert(beat2 / "Beat 2.als"), beat2 / "b.wav", false},
      {ouvert(beat2 / "Beat 2.als"), beat / "a.wav", true},
      {ouvert(r / "En cours" / "BEAT" / "Beat.als"), beat / "a.wav", false},  // the comparison key ignores case
      // The deepest registered folder is the project, not the folder above it.
      {ouvert(r / "Album" / "Autre" / "x.als"), titre / "t.wav", true},
      {ouvert(titre / "Titre.als"), titre / "t.wav", false},
      {ouvert(beat / "Beat.als"), racine / "ailleurs" / "x.wav", true},
      {ouvert(beat / "Beat.als"), beat / "c.wav", false},
  };
  // The state, the open set and the file are printed on failure, as the cases share one assertion.
  for (const auto& c : cas) {
    EXPECT_EQ(peut_rendre(c.live, projets, racines, nuage, c.fichier), c.attendu)
        << static_cast<int>(c.live.genre) << " " << c.live.chemin << " " << c.fichier;
  }
}

TEST_F(PeutRendre, UnLienSeLitSansLeSuivre) {
  const fs::path lien = racine / "P" / "lien.wav";
  fs::create_directories(lien.parent_path());
  // The target does not exist, so a status call that followed the link would fail and the answer
  // would be false.
  fs::create_symlink(racine / "nulle-part.wav", lien);
  EXPECT_TRUE(peut_rendre({}, {}, {}, nuage, lien));
}

class DossiersEnregistresSous : public essai::BacASable {};

TEST_F(DossiersEnregistresSous, ExistantsEtSousLaRacineParComposantes) {
  const fs::path r = racine / "Musique";
  fs::create_directories(r / "A");
  fs::create_directories(racine / "Musique2" / "C");
  ecrire(r / "f.txt", "x");
  // This gives another text for the folder `A`, with a `.` component and trailing slashes. It is a
  // separate map key, so both spellings must come back.
  const std::string autre_ecriture = (r / "." / "A").string() + "//";
  const std::map<std::string, std::string> projets = {
      {r.string(), "p0"},
      {(r / "A").string(), "p1"},
      {(r / "B").string(), "p2"},                   // gone
      {(r / "f.txt").string(), "p4"},               // not a folder
      {(racine / "Musique2" / "C").string(), "p3"}, // a sibling whose name begins alike
      {autre_ecriture, "p5"},
  };
  using V = std::vector<std::pair<fs::path, std::string>>;
  // The root itself counts as beginning with the root. The other spelling comes before the plain
  // one because the map sorts by text and `.` sorts before `A`.
  EXPECT_EQ(dossiers_enregistres_sous(projets, r),
            (V{{r, "p0"}, {autre_ecriture, "p5"}, {r / "A", "p1"}}));
}

TEST(PremierDedans, JamaisLeDossierNiSonVoisin) {
  // The folder appears in three spellings, none of which counts as inside itself, and `Beat 2`
  // shares only the beginning of its name.
  const std::vector<fs::path> liste = {"/m/Beat",   "/m/Beat/",     "/m/Beat 2/x", "/m/Beat/a",
                                       "/m//Beat/./b", "/m/Autre/c", "/m/./Beat", "/m/Beat/d"};
  std::span<const fs::path> reste = liste;
  EXPECT_EQ(premier_dedans(reste, "/m/Beat"), fs::path("/m/Beat/a"));
  // The first call used up four of the eight paths: three passed over and the one returned.
  EXPECT_EQ(reste.size(), 4u);
  // The path comes back as it was written in the list, with its double slash and `.`, not in a
  // tidied form.
  EXPECT_EQ(premier_dedans(reste, "/m/Beat"), fs::path("/m//Beat/./b"));
  EXPECT_EQ(premier_dedans(reste, "/m/Beat"), fs::path("/m/Beat/d"));
  EXPECT_EQ(premier_dedans(reste, "/m/Beat"), std::nullopt);
  EXPECT_TRUE(reste.empty());
  // Names compared byte for byte: a folder named beat holds nothing of Beat.
  const std::vector<fs::path> autre = {"/m/beat/x", "/m/Beat 2", "/m/Beat2/y"};
  // `reste` is only a view, so it can be pointed at the second list, which must outlive it. The
  // folder is also given with a trailing slash here, which must not let `/m/Beat 2` or
  // `/m/Beat2/y` in.
  reste = autre;
  EXPECT_EQ(premier_dedans(reste, "/m/Beat/"), std::nullopt);
}

TEST(AvecIdentifiant, LesCheminsSansCleSontPasses) {
  // The list and the map each have entries the other lacks: `/a` and `/x` must be passed over, and
  // `/z` must not turn up in a result.
  const std::vector<std::pair<fs::path, std::uint64_t>> liste = {{"/a", 1}, {"/b", 2}, {"/x", 9}, {"/c", 3}};
  const std::unordered_map<std::string, std::string> ids = {{"/b", "f2"}, {"/c", "f3"}, {"/z", "f9"}};
  std::span<const std::pair<fs::path, std::uint64_t>> reste = liste;
  using R = std::optional<std::tuple<fs::path, std::uint64_t, std::string>>;
  EXPECT_EQ(avec_identifiant(reste, ids), (R{{"/b", 2, "f2"}}));
  // `/a` was dropped along with the returned `/b`, leaving `/x` and `/c`. The next call passes
  // over `/x`, and the one after finds the span already empty.
  EXPECT_EQ(reste.size(), 2u);
  EXPECT_EQ(avec_identifiant(reste, ids), (R{{"/c", 3, "f3"}}));
  EXPECT_EQ(avec_identifiant(reste, ids), R{});
  EXPECT_TRUE(reste.empty());
}

}  // namespace
}  // namespace vrix::miroir
