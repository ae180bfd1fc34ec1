#include "activites/descente_projet.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "envois/depot_controles.hpp"
#include "envois/empreinte.hpp"
#include "service/reseau.hpp"
#include "service/telechargement.hpp"
#include "tests/occurrences.hpp"
#include "tests/octets.hpp"
#include "tests/projet_activite_essai.hpp"

namespace vrix::activite {
namespace {

using essai::PROJET_ACTIVITE;
using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using nlohmann::json;

// The conflict copies made by a run carry the stamp of the application's clock, so tests looking
// for them by name pass only while the fixture's clock gives this same minute.
constexpr std::string_view DATE = "2024-03-05 09h07";

TEST(NomDeConflit, TigeDateNumeroExtension) {
  struct Cas {
    std::string_view nom;
    std::uint32_t numero;
    std::string_view attendu;
  };
  // The name splits at its last dot, unless that dot is the first character: ".cache" is all stem,
  // while ".mix.wav" splits at index 4 and "a.b.flac" at index 3. Number 1 adds no suffix;
  // numbering shows from 2.
  const Cas cas[] = {
      {"Mix.wav", 1, "Mix (conflit, 2024-03-05 09h07).wav"},
      {"Mix.wav", 2, "Mix (conflit, 2024-03-05 09h07) (2).wav"},
      {"Notes", 1, "Notes (conflit, 2024-03-05 09h07)"},
      {"Notes", 3, "Notes (conflit, 2024-03-05 09h07) (3)"},
      {".cache", 1, ".cache (conflit, 2024-03-05 09h07)"},
      {".mix.wav", 1, ".mix (conflit, 2024-03-05 09h07).wav"},
      {"a.b.flac", 1, "a.b (conflit, 2024-03-05 09h07).flac"},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_de_conflit(c.nom, DATE, c.numero), c.attendu) << c.nom;
}

class DescenteProjet : public essai::ProjetActivite {
 protected:
  // Bypasses the registry, so an existing record keeps its old fingerprint and the next plan sees
  // the file as changed here.
  void ecrire_a_cote(const fs::path& chemin, const std::string& octets) {
    std::ofstream(chemin, std::ios::binary | std::ios::trunc) << octets;
  }
  // Only body transfers are kept: read addresses are asked of the site, not of the storage, and so
  // are not counted.
  std::vector<RequeteVue> lectures() const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == Service::Stockage && v.methode == "GET") r.push_back(v);
    return r;
  }
  // The local file kept as it is, the site's version beside it.
  void gardee_avec_copie(const fs::path& ici, std::string_view local, std::string_view site) {
    EXPECT_EQ(lire(ici), local) << ici;
    const fs::path copie = ici.parent_path() / nom_de_conflit(ici.filename().string(), DATE, 1);
    EXPECT_EQ(lire(copie), site) << copie;
  }
  // A record holds an empty fingerprint when the file could not be read after naming. The "?"
  // keeps a failed computation here from comparing equal to it.
  std::string empreinte_de(const fs::path& chemin) {
    return importation::empreinte(*app, chemin, fs::file_size(chemin)).value_or("?");
  }
};

TEST_F(DescenteProjet, ToutDescendPuisToutEstDejaLa) {
  essai::dossier_du_projet(*d, PROJET_ACTIVITE, "ff-prises", std::nullopt, "Prises");
  au_site("f1", "Mix.wav", "mix");
  au_site("f2", "Basse.wav", "basse");
  au_site("f3", "Notes", "notes");
  au_site("f4", "Voix.wav", "voix", "ff-prises");
  au_site("f5", "Kick.wav", "kick");
  const fs::path p = dossier_projet();

  auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  // The bytes are the sum of the five bodies: 3 + 5 + 5 + 4 + 4 = 21.
  EXPECT_EQ(*b, (BilanDescente{.recus = 5, .conflits = 0, .sautes = 0, .octets = 21}));
  EXPECT_EQ(lire(p / "Prises" / "Voix.wav"), "voix");
  const auto f = fiche(p / "Notes");
  ASSERT_TRUE(f);
  // Size, date and fingerprint must describe the file under its final name, otherwise the next run
  // could not recognise it as already there.
  EXPECT_EQ(*f, (registre::Fiche{.fichier = "f3", .projet = PROJET_ACTIVITE, .version = 1,
                                 .empreinte = empreinte_de(p / "Notes"), .taille = 5,
                                 .modifie = *depot::modifie_le(p / "Notes"), .origine = "site"}));
  const auto avances = evenements("descente");
  ASSERT_EQ(avances.size(), 5u);
  EXPECT_EQ(json::parse(avances.back()), (json{{"projet", PROJET_ACTIVITE}, {"fait", 5}, {"total", 5}}));
  EXPECT_EQ(json::parse(avances.front())["fait"], 1);

  // Emptied so that the reads counted below belong to the second run alone.
  d->vider_journal();
  b = descendre();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (BilanDescente{.recus = 0, .conflits = 0, .sautes = 5, .octets = 0}));
  EXPECT_TRUE(lectures().empty());
  EXPECT_EQ(essai::occurrences(journal_appli(), fmt::format("descente projet {} : 0 reçue(s), 0 en conflit, 5 déjà là — 0 octets",
                                                            PROJET_ACTIVITE)),
            1u);
  // Each successful run announces the state once, even one that fetched nothing, hence two
  // identical events.
  EXPECT_EQ(evenements("vrix-bureau-etat"),
            std::vector<std::string>(2, json{{"projet", PROJET_ACTIVITE}}.dump()));
  EXPECT_EQ(en_json(*b).dump(), R"({"recus":0,"conflits":0,"sautes":5,"octets":0})");
}

TEST_F(DescenteProjet, UnFichierChangeIciDescendACoteJamaisPardessus) {
  au_site("f1", "Mix.wav", "mix");
  au_site("f2", "Basse.wav", "basse");
  au_site("f3", "Notes", "notes");
  const fs::path p = dossier_projet();
  ASSERT_TRUE(descendre());

  // Mix and Notes changed here; Basse untouched while the site moves on; Copie
  // lies here unrecorded with the very content the site holds.
  ecrire_a_cote(p / "Mix.wav", "mix local");
  ecrire_a_cote(p / "Notes", "mes notes");
  ASSERT_TRUE(d->publier_version("f2", "basse v2"));
  au_site("f4", "Copie.wav", "copie");
  ecrire_a_cote(p / "Copie.wav", "copie");

  auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  // Basse still matches its record at version 1 while the site holds 2, so it is replaced in
  // place. Copie has no record, so equal content does not spare it a copy. Bytes: mix 3, notes 5,
  // "basse v2" 8, copie 5.
  EXPECT_EQ(*b, (BilanDescente{.recus = 1, .conflits = 3, .sautes = 0, .octets = 3 + 5 + 8 + 5}));
  EXPECT_EQ(lire(p / "Mix.wav"), "mix local");
  EXPECT_EQ(lire(p / "Mix (conflit, 2024-03-05 09h07).wav"), "mix");
  EXPECT_EQ(lire(p / "Notes (conflit, 2024-03-05 09h07)"), "notes");
  EXPECT_EQ(lire(p / "Copie (conflit, 2024-03-05 09h07).wav"), "copie");
  EXPECT_EQ(lire(p / "Basse.wav"), "basse v2");
  EXPECT_EQ(fiche(p / "Basse.wav")->version, 2u);
  // The copy is recorded under its own path with the site file's id; the record of Mix.wav itself
  // is left alone.
  EXPECT_EQ(fiche(p / "Mix (conflit, 2024-03-05 09h07).wav")->fichier, "f1");

  // Still changed at the next run, in the same minute: the next number.
  b = descendre();
  ASSERT_TRUE(b) << b.error();
  // The plan looks up the record at the file's usual place, not at earlier copies, so a file that
  // still differs gets a fresh copy at each run.
  EXPECT_EQ(b->conflits, 3u);
  EXPECT_EQ(lire(p / "Mix (conflit, 2024-03-05 09h07) (2).wav"), "mix");
  EXPECT_EQ(lire(p / "Notes (conflit, 2024-03-05 09h07) (2)"), "notes");
  EXPECT_EQ(lire(p / "Mix.wav"), "mix local");
}

TEST_F(DescenteProjet, NomsEgauxUneFoisNettoyes) {
  essai::dossier_du_projet(*d, PROJET_ACTIVITE, "ff-haut", std::nullopt, "..");
  au_site("f1", "Kick.wav", "un");
  au_site("f2", "Kick.wav.", "deux");
  au_site("f3", "Kick.wav", "trois", "ff-haut");
  const fs::path p = dossier_projet();

  const auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  // Nothing is on disk at planning time: the second Kick.wav is caught by the set of places
  // already taken in the plan, and the first in the site's order keeps the plain name. The third
  // lands in another folder, so it does not collide. Bytes: 2 + 4 + 5.
  EXPECT_EQ(*b, (BilanDescente{.recus = 2, .conflits = 1, .sautes = 0, .octets = 11}));
  EXPECT_EQ(lire(p / "Kick.wav"), "un");
  EXPECT_EQ(lire(p / "Kick (conflit, 2024-03-05 09h07).wav"), "deux");
  EXPECT_EQ(lire(p / "Sans nom" / "Kick.wav"), "trois");
}

TEST_F(DescenteProjet, PlanDeNomsHostilesResteDansLeProjet) {
  const fs::path p = dossier_projet();
  // Subfolders are cut at each slash, empty segments are dropped and the others cleaned one by
  // one. "a/../../" thus gives the three segments "a", ".." and "..". The explicit length 3 keeps
  // the null byte inside the name.
  const std::vector<FichierSite> site = {
      {.id = "a", .nom = "../../x.wav"},
      {.id = "b", .nom = "b.wav", .sous_dossier = "a/../../"},
      {.id = "c", .nom = "c.wav", .sous_dossier = "../.."},
      {.id = "d", .nom = std::string("x\0y", 3)},
      {.id = "e", .nom = ".."},
      {.id = "f", .nom = "/"},
  };
  // The planner touches the disk and blocks, so it runs on the blocking pool as it does in a real
  // descent.
  const auto plan = attendre(app->bloquant([&] { return planifier_descente(*app, p, site, {}, DATE); }));
  ASSERT_EQ(plan.size(), site.size());
  for (const auto& e : plan) {
    const auto relatif = e.chemin.lexically_normal().lexically_relative(p);
    // A place outside the project would give a relative path starting with "..", and the project
    // folder itself would give ".".
    EXPECT_FALSE(relatif.empty() || *relatif.begin() == ".." || relatif == ".") << e.chemin;
    // An already normal path proves that no "." or ".." segment was left for the file system to
    // resolve.
    EXPECT_EQ(e.chemin.lexically_normal(), e.chemin) << e.chemin;
  }
}

TEST_F(DescenteProjet, LeTroisiemeRefuseLesDeuxPremiersRestentLaSuiteReprend) {
  // One mebibyte, 1,048,576 bytes, so that a cut after 300,000 falls well inside the body.
  const std::string trois = essai::octets_pseudo_aleatoires(1 << 20, 3);
  au_site("f1", "Un.wav", "un");
  au_site("f2", "Deux.wav", "deux");
  au_site("f3", "Trois.wav", trois);
  au_site("f4", "Quatre.wav", "quatre");
  au_site("f5", "Cinq.wav", "cinq");
  const fs::path p = dossier_projet();

  // A first run loses the third's transfer after 300,000 bytes, then its link
  // for as long as the run lasts (however the client reuses its connections).
  auto couper = [this](const EntreeDescente& e) {
    // The hook runs before the entry's address is asked for, so the fault is in place before its
    // transfer can start.
    if (e.fichier != "f3") return;
    Panne coupe;
    coupe.service = Service::Stockage;
    coupe.methode = "GET";
    coupe.chemin = ".*/Trois\\.wav";
    coupe.couper_reponse_apres = 300'000;
    d->ajouter_panne(coupe);
    Panne muet = coupe;
    muet.couper_reponse_apres.reset();
    muet.couper_requete_apres = 0;
    muet.fois = -1;
    d->ajouter_panne(muet);
  };
  ASSERT_FALSE(descendre(couper));
  // The interrupted body keeps its partial file, which the last run resumes from.
  ASSERT_TRUE(fs::exists(chemin_partiel(p / "Trois.wav")));
  d->vider_pannes();
  reseau::revenu(*app);

  // The next run is refused the third's read address (asked among others).
  auto refuser = [this](const EntreeDescente& e) {
    if (e.fichier != "f3") return;
    Panne p403;
    p403.service = Service::Site;
    p403.chemin = std::string(ROUTE_LECTURE);
    p403.corps_contient = R"("fileId":"f3")";
    p403.statuts = {403};
    d->ajouter_panne(p403);
  };
  const auto refus = descendre(refuser);
  ASSERT_FALSE(refus);
  EXPECT_TRUE(refus.error().starts_with("Lecture refusée par le site (")) << refus.error();
  EXPECT_NE(refus.error().find("403"), std::string::npos) << refus.error();
  // The first two were named and recorded although the run failed, since a failure only stops what
  // comes after it in the plan's order. The refused address ends the loop before the fourth file
  // starts.
  EXPECT_TRUE(fiche(p / "Un.wav"));
  EXPECT_TRUE(fiche(p / "Deux.wav"));
  EXPECT_FALSE(fiche(p / "Trois.wav"));
  EXPECT_FALSE(fs::exists(p / "Quatre.wav"));
  // Neither failed run may announce the state, which is sent only at the end of a successful one.
  EXPECT_TRUE(evenements("vrix-bureau-etat").empty());

  d->vider_journal();
  const auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  // The resumed file counts for its full size, not just for the part fetched by this run.
  EXPECT_EQ(*b, (BilanDescente{.recus = 3, .conflits = 0, .sautes = 2,
                               .octets = trois.size() + std::string("quatrecinq").size()}));
  EXPECT_EQ(lire(p / "Trois.wav"), trois);
  // The files after the third come down whole: only the third resumes.
  const auto l = lectures();
  ASSERT_EQ(l.size(), 3u);
  for (const auto& v : l) {
    const auto plage = v.entetes.find("range");
    if (v.chemin.ends_with("/Trois.wav")) {
      ASSERT_NE(plage, v.entetes.end());
      EXPECT_EQ(plage->second, "bytes=300000-");
    } else {
      // A whole body that arrived behind the failure had its partial file removed, so nothing is
      // left to resume from.
      EXPECT_EQ(plage, v.entetes.end()) << v.chemin;
    }
  }
}

TEST_F(DescenteProjet, UnFichierToucheEntreLePlanEtSaDescenteResteIntact) {
  au_site("f1", "Mix.wav", "mix");
  au_site("f2", "Neuf.wav", "neuf");
  const fs::path p = dossier_projet();
  ASSERT_TRUE(descendre());
  ASSERT_TRUE(d->publier_version("f1", "mix v2"));
  au_site("f3", "Autre.wav", "autre");

  // Planned to be replaced in place, then edited before its turn; a name
  // free at planning time is taken meanwhile.
  auto toucher = [&](const EntreeDescente& e) {
    if (e.fichier == "f1") ecrire_a_cote(p / "Mix.wav", "mix modifié");
    if (e.fichier == "f3") ecrire_a_cote(p / "Autre.wav", "à moi");
  };
  const auto b = descendre(toucher);
  ASSERT_TRUE(b) << b.error();
  // Each place is compared with its planned state once the hook has run: Mix no longer matches,
  // and Autre was planned as empty. Both go beside, "mix v2" for 6 bytes and "autre" for 5, while
  // Neuf is skipped.
  EXPECT_EQ(*b, (BilanDescente{.recus = 0, .conflits = 2, .sautes = 1, .octets = 6 + 5}));
  EXPECT_EQ(lire(p / "Mix.wav"), "mix modifié");
  EXPECT_EQ(lire(p / "Mix (conflit, 2024-03-05 09h07).wav"), "mix v2");
  EXPECT_EQ(lire(p / "Autre.wav"), "à moi");
  EXPECT_EQ(lire(p / "Autre (conflit, 2024-03-05 09h07).wav"), "autre");
  // The site's version 2 is recorded under the copy's path, so the edited file keeps its old
  // record.
  EXPECT_EQ(fiche(p / "Mix.wav")->version, 1u);
}

TEST_F(DescenteProjet, UnFichierTouchePendantSaDescenteResteIntact) {
  au_site("f1", "Mix.wav", "mix");
  const fs::path p = dossier_projet();
  ASSERT_TRUE(descendre());
  ASSERT_TRUE(d->publier_version("f1", "mix v2"));
  au_site("f2", "Neuf.wav", "neuf");

  // While each body comes down, the file it replaces is edited and the free
  // name of the other is taken.
  const auto pendant = [this](const std::string& motif, fs::path chemin, std::string octets) {
    Panne edition;
    edition.service = Service::Stockage;
    edition.methode = "GET";
    edition.chemin = motif;
    // Path and bytes are captured by value because the callback runs during the transfer, after
    // this helper has returned.
    edition.pendant = [this, chemin, octets] { ecrire_a_cote(chemin, octets); };
    d->ajouter_panne(edition);
  };
  pendant(".*/Mix\\.wav", p / "Mix.wav", "mix modifié");
  pendant(".*/Neuf\\.wav", p / "Neuf.wav", "à moi");
  const auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  // The edits come after the check made before fetching, so naming must catch them. Mix no longer
  // matches its planned state and gets a copy name at once; Neuf, planned as a free name, is named
  // without replacing, fails because the file exists, and is retried under a copy name.
  EXPECT_EQ(*b, (BilanDescente{.recus = 0, .conflits = 2, .sautes = 0, .octets = 6 + 4}));
  gardee_avec_copie(p / "Mix.wav", "mix modifié", "mix v2");
  gardee_avec_copie(p / "Neuf.wav", "à moi", "neuf");
  EXPECT_EQ(fiche(p / "Mix.wav")->version, 1u);
  EXPECT_FALSE(fiche(p / "Neuf.wav"));
  EXPECT_EQ(fiche(p / "Neuf (conflit, 2024-03-05 09h07).wav")->fichier, "f2");
}

TEST_F(DescenteProjet, PlusDeFichiersQuUnLotTousEnregistresDansLOrdre) {
  constexpr int N = 150;
  for (int i = 0; i < N; ++i) au_site(fmt::format("f{}", i), fmt::format("p{:03}.wav", i), fmt::format("piste {}", i));
  const fs::path p = dossier_projet();

  const auto b = descendre();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->recus, static_cast<std::uint64_t>(N));
  for (int i = 0; i < N; ++i) {
    const fs::path f = p / fmt::format("p{:03}.wav", i);
    EXPECT_EQ(lire(f), fmt::format("piste {}", i));
    const auto r = fiche(f);
    ASSERT_TRUE(r) << f;
    // Bodies are named in batches, so this also checks that each record got the fingerprint of its
    // own file and not of a neighbour.
    EXPECT_EQ(r->empreinte, empreinte_de(f));
    EXPECT_FALSE(fs::exists(chemin_partiel(f))) << f;
  }
  const auto avances = evenements("descente");
  ASSERT_EQ(avances.size(), static_cast<std::size_t>(N));
  // A batch is recorded before the next one is named, so the count rises by one per file, without
  // gap or repeat across batches.
  for (int i = 0; i < N; ++i) EXPECT_EQ(json::parse(avances[i])["fait"], i + 1);
}

TEST_F(DescenteProjet, SansDossierDActiviteRienNeDescend) {
  // With no folder known for the activity, the run stops at its first check, before it creates
  // folders or asks for a session.
  ecrire(donnees() / "activites.json", "{}");
  auto r = descendre();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Choisis d'abord le dossier de cette activité.");
}

}  // namespace
}  // namespace vrix::activite
