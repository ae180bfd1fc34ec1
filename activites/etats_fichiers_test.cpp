/*
 * Checks how local sounds, site files and registry entries end up as one state per file, mostly
 * through tables that put an input beside the whole result expected. The comparison tests fill a
 * Situation; comparer_situation turns it into the callbacks comparer asks for and reduces the
 * outcome to short lines, the matches to record and the paths whose fingerprint was requested.
 * Paths under "/p" are plain text there, with no file behind them. The fixture at the end works on
 * real files instead: it lists them, compares, tags, then reads the tags back, and each step needs
 * the result of the one before.
 */
#include "activites/etats_fichiers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "activites/arbre.hpp"
#include "base/plist.hpp"
#include "base/texte.hpp"
#include "plateforme/attributs.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::activite {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the type's own
// namespace and not in the anonymous one below. Without it a failed comparison prints the object's
// raw bytes.
void PrintTo(const FichierSite& f, std::ostream* os) {
  *os << f.id << " « " << f.nom << " » dans « " << f.sous_dossier.value_or("(aucun)") << " » "
      << f.empreinte.value_or("(sans empreinte)") << " " << f.taille << " o v" << f.version;
}

namespace {

using nlohmann::json;

// The state decides first, then what the line holds: a_envoyer needs only a local path, modifie
// and conflit need a path and a site file, and the four other states ask for nothing even with
// both present.
TEST(FichierAMonter, SelonLEtatEtLeFichierDuSite) {
  struct Cas {
    EtatFichier etat;
    // Whether the line gets a local path and a site file; the values themselves are the same in
    // each row.
    bool chemin;
    bool fichier;
    std::optional<FichierAMonter> attendu;
  };
  // An upload without a site file creates one; naming "f1" adds a version to it. That is the whole
  // difference between the two expected results.
  const FichierAMonter neuf{"/p/Voix.wav", "Voix.wav", std::nullopt};
  const FichierAMonter version{"/p/Voix.wav", "Voix.wav", "f1"};
  const std::vector<Cas> cas = {
      {EtatFichier::a_envoyer, true, false, neuf},
      // A new file even when the line names a site file.
      {EtatFichier::a_envoyer, true, true, neuf},
      {EtatFichier::a_envoyer, false, false, std::nullopt},
      {EtatFichier::modifie, true, true, version},
      {EtatFichier::modifie, true, false, std::nullopt},
      {EtatFichier::conflit, true, true, version},
      {EtatFichier::conflit, true, false, std::nullopt},
      {EtatFichier::conflit, false, true, std::nullopt},
      {EtatFichier::suivi, true, true, std::nullopt},
      {EtatFichier::envoye, true, true, std::nullopt},
      {EtatFichier::a_recevoir, true, true, std::nullopt},
      {EtatFichier::a_recevoir, false, true, std::nullopt},
      {EtatFichier::hors_site, true, true, std::nullopt},
  };
  for (const auto& k : cas) {
    LigneFichier l{.nom = "Voix.wav", .taille = 12, .etat = k.etat};
    if (k.chemin) l.chemin = "/p/Voix.wav";
    if (k.fichier) l.fichier = "f1";
    const auto r = fichier_a_monter(l);
    // Must stop the test here: with a result where none was expected, the lines below would
    // dereference an empty optional.
    ASSERT_EQ(r.has_value(), k.attendu.has_value()) << static_cast<int>(k.etat) << k.chemin << k.fichier;
    if (r) {
      EXPECT_EQ(r->chemin, k.attendu->chemin);
      EXPECT_EQ(r->nom, k.attendu->nom);
      EXPECT_EQ(r->fichier, k.attendu->fichier);
    }
  }
}


TEST(LireFichierSite, ChampsManquantsOuMalTypesEtCheminsDeDossiers) {
  // "boucle1" and "boucle2" are each other's parent and "orphelin" names a parent that is not in
  // the map; a file in either gets no folder path at all, not a partial one. The slash in "A/B"
  // becomes " - ", so that a slash in the finished path only separates levels, and ".." is
  // replaced by "Sans nom".
  DossiersSite dossiers = {
      {"s", {"Session", std::nullopt}},
      {"x", {"A/B", std::string("s")}},
      {"p", {"..", std::nullopt}},
      {"boucle1", {"Un", std::string("boucle2")}},
      {"boucle2", {"Deux", std::string("boucle1")}},
      {"orphelin", {"Seul", std::string("absent")}},
  };
  // Chains of 32 and 33 folders, "c0" at the top.
  for (int i = 0; i < 33; ++i) {
    // Each folder hangs under the one before, so c31 is 32 levels deep counting itself and c32 is
    // 33. The first still gives its full path and the second gives none, which fixes the limit at
    // 32.
    dossiers["c" + std::to_string(i)] = {"N" + std::to_string(i),
                                         i == 0 ? std::nullopt : std::optional("c" + std::to_string(i - 1))};
  }
  // The path expected for c31, "N0/N1/…/N31", top folder first and no leading slash.
  std::string trente_deux;
  for (int i = 0; i < 32; ++i) trente_deux += (i ? "/N" : "N") + std::to_string(i);

  using O = std::optional<std::string>;
  struct Cas {
    json ligne;
    // Compared as a whole through FichierSite's defaulted equality, so each row also fixes the
    // fields it does not mention in its input.
    std::optional<FichierSite> attendu;
  };
  // The highest version sits in the middle, so taking simply the first or the last row would give
  // "e2" or "e1" and fail.
  const json v3 = json::array({{{"version_no", 2}, {"empreinte", "e2"}, {"size_bytes", 20}},
                               {{"version_no", 3}, {"empreinte", "e3"}, {"size_bytes", 30}},
                               {{"version_no", 1}, {"empreinte", "e1"}, {"size_bytes", 10}}});
  // Wrongly typed fields fall back one by one and do not reject the row; only an unusable "id"
  // does. With current_version 9 and versions 1 to 3, the fingerprint and size come from version 3
  // while the number stays 9. Two rows numbered 4 resolve to the later one, and its size of -5
  // becomes 0. Where file_versions is written as a single object and not as an array, it is
  // ignored, hence no "e" in that result. "Voix/" has nothing after its slash and stays a plain
  // name.
  const std::vector<Cas> cas = {
      {{{"id", 7}, {"name", "a.wav"}}, std::nullopt},
      {{{"name", "a.wav"}}, std::nullopt},
      {json::array(), std::nullopt},
      // Everything missing: "Piste", version 1, no size, no fingerprint.
      {{{"id", "f"}}, FichierSite{"f", "Piste", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", 3}, {"current_version", -1}, {"file_versions", {{"version_no", 1}}}},
       FichierSite{"f", "Piste", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"current_version", 1.5}, {"file_versions", v3}},
       FichierSite{"f", "a.wav", O{}, O("e1"), 10, 1}},
      // The chosen version is the current one; without it, the highest.
      {{{"id", "f"}, {"name", "a.wav"}, {"current_version", 2}, {"file_versions", v3}},
       FichierSite{"f", "a.wav", O{}, O("e2"), 20, 2}},
      {{{"id", "f"}, {"name", "a.wav"}, {"current_version", 9}, {"file_versions", v3}},
       FichierSite{"f", "a.wav", O{}, O("e3"), 30, 9}},
      {{{"id", "f"},
        {"current_version", 9},
        {"file_versions",
         json::array({{{"version_no", 4}, {"empreinte", "a"}}, {{"version_no", 4}, {"empreinte", "b"}, {"size_bytes", -5}}})}},
       FichierSite{"f", "Piste", O{}, O("b"), 0, 9}},
      // An empty fingerprint is none; a version number that is no integer counts as 0.
      {{{"id", "f"},
        {"current_version", 5},
        {"file_versions", json::array({{{"version_no", "x"}, {"empreinte", "ex"}}, {{"version_no", 0}, {"empreinte", ""}}})}},
       FichierSite{"f", "Piste", O{}, O{}, 0, 5}},
      {{{"id", "f"}, {"file_versions", {{"version_no", 1}, {"empreinte", "e"}}}},
       FichierSite{"f", "Piste", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", "Voix/lead.wav"}, {"folder_id", "s"}},
       FichierSite{"f", "lead.wav", O("Session/Voix"), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "lead.wav"}, {"folder_id", "x"}},
       FichierSite{"f", "lead.wav", O("Session/A - B"), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "Voix/"}, {"folder_id", "s"}}, FichierSite{"f", "Voix/", O("Session"), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "/lead.wav"}}, FichierSite{"f", "lead.wav", O(""), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", "p"}}, FichierSite{"f", "a.wav", O("Sans nom"), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", "c31"}}, FichierSite{"f", "a.wav", O(trente_deux), O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", "c32"}}, FichierSite{"f", "a.wav", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", "boucle1"}}, FichierSite{"f", "a.wav", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", "orphelin"}}, FichierSite{"f", "a.wav", O{}, O{}, 0, 1}},
      {{{"id", "f"}, {"name", "a.wav"}, {"folder_id", 3}}, FichierSite{"f", "a.wav", O{}, O{}, 0, 1}},
  };
  for (const auto& k : cas) {
    EXPECT_EQ(lire_fichier_site(k.ligne, dossiers), k.attendu) << k.ligne.dump();
  }
  // Without folders, no folder path at all.
  EXPECT_EQ(lire_fichier_site({{"id", "f"}, {"name", "a.wav"}, {"folder_id", "s"}}, {}),
            (FichierSite{"f", "a.wav", O{}, O{}, 0, 1}));
}

// A later row replaces the earlier record completely, it is not merged: "a" ends as "Deux". An id
// that is not text drops the row, a parent that is not text counts as no parent, and a name that
// is not text becomes "Dossier".
TEST(LireDossiersSite, LaDerniereLigneDUnIdentifiantGagne) {
  const auto d = lire_dossiers_site({{{"id", "a"}, {"name", "Un"}},
                                     {{"id", 4}, {"name", "Numéro"}},
                                     {{"id", "b"}, {"parent_id", "a"}, {"name", 5}},
                                     {{"id", "a"}, {"name", "Deux"}, {"parent_id", 9}}});
  EXPECT_EQ(d, (DossiersSite{{"a", {"Deux", std::nullopt}}, {"b", {"Dossier", std::string("a")}}}));
}

// Lower-casing reaches accented letters, so "ÉTÉ" meets "été", but the accent itself still counts:
// "ete" does not.
TEST(MemePlace, CasseSeulementPliee) {
  // The size stays 0 here and is 1 on the local side, yet the pairs below still match: size plays
  // no part in the place.
  const auto site = [](std::optional<std::string> sous, std::string nom) {
    return FichierSite{.id = "f", .nom = std::move(nom), .sous_dossier = std::move(sous)};
  };
  const auto local = [](std::optional<std::string> sous, std::string nom) {
    return FichierLocal{.chemin = "/p/x", .nom = std::move(nom), .sous_dossier = std::move(sous), .taille = 1};
  };
  EXPECT_TRUE(meme_place(site(std::nullopt, "kick.wav"), local(std::nullopt, "Kick.WAV")));
  EXPECT_TRUE(meme_place(site("stems/ÉTÉ", "Ça.wav"), local("Stems/été", "ça.wav")));
  // No sub-folder and an empty one are different places. A site name such as "/lead.wav" is read
  // with an empty sub-folder, so it does not meet a local file at the top.
  EXPECT_FALSE(meme_place(site(std::nullopt, "a.wav"), local("", "a.wav")));
  EXPECT_FALSE(meme_place(site("Stems", "a.wav"), local(std::nullopt, "a.wav")));
  // No accent or space folding.
  EXPECT_FALSE(meme_place(site(std::nullopt, "ete.wav"), local(std::nullopt, "été.wav")));
  EXPECT_FALSE(meme_place(site(std::nullopt, "a b.wav"), local(std::nullopt, "a  b.wav")));
}

// One comparison: the local files, the site's, the registry, the fingerprints
// (a path absent from them cannot be fingerprinted) and what was already sent.
struct Situation {
  std::vector<FichierLocal> locaux{};
  std::vector<FichierSite> site{};
  // Keyed by the same path text that local() builds; a key spelled otherwise would leave the file
  // without an entry.
  Connus connus{};
  std::map<std::string, std::string> empreintes{};
  // Holds fingerprints, not paths: the question is whether this content was sent, under whatever
  // name.
  std::set<std::string> envoyes{};
};

// The part of a line that the matching decides. Its equality lets a test compare the whole list at
// once, order and number of lines included.
struct Vu {
  std::string nom;
  std::optional<std::string> fichier;
  EtatFichier etat;
  bool operator==(const Vu&) const = default;
};

struct Resultats {
  std::vector<Vu> lignes;
  std::vector<Rapprochement> rapprochements;
  std::vector<std::string> lus;  // the files whose fingerprint was asked
};

// Runs one comparison and, for each line, also checks two rules that hold in every situation: the
// readable text belongs to the state, and a path text is there exactly when the real path is.
// Those checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
Resultats comparer_situation(const Situation& s) {
  Resultats r;
  const auto c = comparer(
      "P", s.locaux, s.site, s.connus,
      [&](const FichierLocal& f) -> std::optional<std::string> {
        // Noted before the lookup, so that a file that cannot be fingerprinted still counts as
        // read.
        r.lus.push_back(f.chemin.string());
        auto it = s.empreintes.find(f.chemin.string());
        if (it == s.empreintes.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string& e) { return s.envoyes.contains(e); });
  for (const auto& l : c.lignes) {
    EXPECT_EQ(l.etat_lisible, texte_lisible(l.etat));
    EXPECT_EQ(l.chemin.has_value(), !l.local.empty());
    r.lignes.push_back({l.nom, l.fichier, l.etat});
  }
  r.rapprochements = c.rapprochements;
  return r;
}

// The default time, 100, is also fiche()'s default. A file and an entry built with equal sizes
// therefore agree on size and time, and a case makes the file look touched by changing one of the
// two, as with size 11 or time 200.
FichierLocal local(const std::string& nom, std::uint64_t taille, std::uint64_t modifie = 100,
                   std::optional<std::string> sous = std::nullopt) {
  // Built before `sous` is moved from below. "Kick.WAV" in "Stems" gives "/p/Stems/Kick.WAV", the
  // text to use as key for entries and fingerprints.
  const std::string chemin = "/p/" + (sous ? *sous + "/" : std::string()) + nom;
  return {.chemin = chemin, .nom = nom, .sous_dossier = std::move(sous), .taille = taille, .modifie = modifie};
}

// Size and time are those of the local file when it was recorded, not the site's. An origin of
// "poste" is what turns suivi into envoye.
registre::Fiche fiche(std::string fichier, std::uint32_t version, std::string empreinte, std::uint64_t taille,
                      std::string origine = "site", std::uint64_t modifie = 100) {
  return {.fichier = std::move(fichier),
          .projet = "P",
          .version = version,
          .empreinte = std::move(empreinte),
          .taille = taille,
          .modifie = modifie,
          .origine = std::move(origine)};
}

// The version comes before the fingerprint and the size last but one, unlike the order of the
// struct's fields; two swapped numbers would compile silently.
FichierSite site(std::string id, std::string nom, std::uint32_t version, std::optional<std::string> empreinte,
                 std::uint64_t taille, std::optional<std::string> sous = std::nullopt) {
  return {.id = std::move(id),
          .nom = std::move(nom),
          .sous_dossier = std::move(sous),
          .empreinte = std::move(empreinte),
          .taille = taille,
          .version = version};
}

// With an entry, two questions give the state: did the content change here, and is the site's
// version above the entry's. Against an entry at version 3, no and no gives suivi or envoye, site
// version 4 alone gives a_recevoir, a new fingerprint alone modifie, both conflit. A file that
// cannot be read counts as unchanged, and a site version of 2 is not newer.
TEST(Comparer, AvecUneFicheDuRegistre) {
  using E = EtatFichier;
  struct Cas {
    const char* quoi;
    FichierLocal local;
    registre::Fiche fiche;
    std::uint32_t version_site;
    // Where no read is expected the value is mostly "autre", which differs from the entry's "e":
    // relying on it by mistake would look like a local change.
    std::optional<std::string> empreinte;  // what reading the file would give
    E attendu;
    bool lu;
  };
  const std::vector<Cas> cas = {
      // Size and time hold: the entry's fingerprint stands, the file unread.
      {"à jour", local("a.wav", 10), fiche("f", 3, "e", 10), 3, "autre", E::suivi, false},
      {"à jour, envoyé d'ici", local("a.wav", 10), fiche("f", 3, "e", 10, "poste"), 3, "autre", E::envoye, false},
      {"plus récent sur le site", local("a.wav", 10), fiche("f", 3, "e", 10), 4, "autre", E::a_recevoir, false},
      {"version plus ancienne sur le site", local("a.wav", 10), fiche("f", 3, "e", 10), 2, std::nullopt, E::suivi,
       false},
      {"changé ici", local("a.wav", 11), fiche("f", 3, "e", 10), 3, "e2", E::modifie, true},
      {"changé des deux côtés", local("a.wav", 11), fiche("f", 3, "e", 10), 4, "e2", E::conflit, true},
      {"heure changée, même contenu", local("a.wav", 10, 200), fiche("f", 3, "e", 10), 4, "e", E::a_recevoir, true},
      {"illisible", local("a.wav", 11), fiche("f", 3, "e", 10, "poste"), 3, std::nullopt, E::envoye, true},
      {"illisible, plus récent sur le site", local("a.wav", 11), fiche("f", 3, "e", 10), 4, std::nullopt,
       E::a_recevoir, true},
      {"le fichier du site a disparu", local("a.wav", 10), fiche("g", 3, "e", 10), 3, std::nullopt, E::hors_site,
       false},
  };
  for (const auto& k : cas) {
    // The site file has another name and a size of 99, so neither place nor size can tie it to the
    // local file; only the identifier in the entry does.
    Situation s{.locaux = {k.local},
                .site = {site("f", "autre nom.wav", k.version_site, "e", 99)},
                .connus = {{"/p/a.wav", k.fiche}}};
    // Left out for the unreadable cases, which makes the fingerprint callback return nothing.
    if (k.empreinte) s.empreintes["/p/a.wav"] = *k.empreinte;
    const auto r = comparer_situation(s);
    ASSERT_FALSE(r.lignes.empty()) << k.quoi;
    // The local line is the first even when the site file has its own line, because "a.wav" sorts
    // before "autre nom.wav".
    EXPECT_EQ(r.lignes.front(), (Vu{"a.wav", k.fiche.fichier, k.attendu})) << k.quoi;
    EXPECT_EQ(r.lus.size(), k.lu ? 1u : 0u) << k.quoi;
    // A file that already has an entry proposes no new one, even when only its time changed and
    // its content proved the same.
    EXPECT_TRUE(r.rapprochements.empty()) << k.quoi;
    // The site file was claimed unless the entry names a file the site lost.
    EXPECT_EQ(r.lignes.size(), k.attendu == E::hors_site ? 2u : 1u) << k.quoi;
  }
}

// Without an entry the content is tried first, then place with size, then place alone. The blocks
// below take away one means of recognition after the other.
TEST(Comparer, SansFicheDuRegistre) {
  using E = EtatFichier;
  // Content found elsewhere: a rapprochement, "rapproche", or "poste" once sent.
  for (const bool envoye : {false, true}) {
    // f1 has the local file's size but other content; f2 has its content but another name, folder
    // and size. Content wins, so f2 is claimed and f1 is left to come down.
    Situation s{.locaux = {local("nouveau.wav", 10, 50)},
                .site = {site("f1", "x.wav", 1, "autre", 10), site("f2", "ailleurs.wav", 4, "e", 12, "Mix")},
                .empreintes = {{"/p/nouveau.wav", "e"}}};
    if (envoye) s.envoyes.insert("e");
    const auto r = comparer_situation(s);
    EXPECT_EQ(r.lignes, (std::vector<Vu>{{"nouveau.wav", "f2", envoye ? E::envoye : E::suivi},
                                         {"x.wav", "f1", E::a_recevoir}}));
    // The two checks after this index the first match, so an empty list has to end the test here.
    ASSERT_EQ(r.rapprochements.size(), 1u);
    EXPECT_EQ(r.rapprochements[0].first, "/p/nouveau.wav");
    // Identity, version 4 and fingerprint belong to the site file, but size 10 and time 50 to the
    // local one, not the site's 12: the next comparison checks the local file against them to
    // avoid reading it.
    EXPECT_EQ(r.rapprochements[0].second,
              (registre::Fiche{.fichier = "f2", .projet = "P", .version = 4, .empreinte = "e", .taille = 10,
                               .modifie = 50, .origine = envoye ? "poste" : "rapproche"}));
  }

  // Kick.WAV in Stems against kick.wav in stems, both fingerprints known and different.
  {
    // The sizes are equal too, but size only counts when a fingerprint is missing. Two known and
    // different ones prove other content, hence the conflict and nothing to record.
    Situation s{.locaux = {local("Kick.WAV", 10, 100, "Stems")},
                .site = {site("k", "kick.wav", 1, "autre", 10, "stems")},
                .empreintes = {{"/p/Stems/Kick.WAV", "e"}}};
    const auto r = comparer_situation(s);
    EXPECT_EQ(r.lignes, (std::vector<Vu>{{"Kick.WAV", "k", E::conflit}}));
    EXPECT_TRUE(r.rapprochements.empty());
  }

  // A site file without fingerprint, same size and place: with a local fingerprint
  // a rapprochement; without one, "suivi" and nothing recorded.
  for (const bool lisible : {true, false}) {
    // Content cannot settle it when the site has no fingerprint, so equal size at the same place,
    // case aside, is accepted in its stead.
    Situation s{.locaux = {local("a.wav", 10)}, .site = {site("f", "A.wav", 2, std::nullopt, 10)}};
    if (lisible) s.empreintes["/p/a.wav"] = "e";
    const auto r = comparer_situation(s);
    EXPECT_EQ(r.lignes, (std::vector<Vu>{{"a.wav", "f", E::suivi}}));
    EXPECT_EQ(r.rapprochements.size(), lisible ? 1u : 0u);
  }
  // Another size at the same place: claimed, in conflict.
  {
    // Being claimed matters as much as the state: otherwise the same site file would also appear
    // on a second line, to receive.
    Situation s{.locaux = {local("a.wav", 11)}, .site = {site("f", "a.wav", 2, std::nullopt, 10)}};
    EXPECT_EQ(comparer_situation(s).lignes, (std::vector<Vu>{{"a.wav", "f", E::conflit}}));
  }

  // Two local files whose entries name one site file: both against it, and it
  // does not come back as a file to receive.
  {
    Situation s{.locaux = {local("a.wav", 10), local("b.wav", 10)},
                .site = {site("f", "a.wav", 1, "e", 10)},
                .connus = {{"/p/a.wav", fiche("f", 1, "e", 10)}, {"/p/b.wav", fiche("f", 1, "e", 10)}}};
    EXPECT_EQ(comparer_situation(s).lignes, (std::vector<Vu>{{"a.wav", "f", E::suivi}, {"b.wav", "f", E::suivi}}));
  }

  // Nothing matches: to send; the site's file waits to come down; sorted by
  // sub-folder, then the lower-cased name.
  {
    // No sub-folder comes before "A", and "A" before "Z". At the top the order is a, B, C because
    // case is ignored; by bytes the capitals would come first. The local b.wav and the site's
    // B.wav share a name but not a folder, so they stay two lines.
    Situation s{.locaux = {local("b.wav", 3, 1, "Z"), local("C.wav", 4), local("a.wav", 5)},
                .site = {site("s", "B.wav", 1, "x", 9), site("t", "a.wav", 1, "y", 9, "A")},
                .empreintes = {{"/p/Z/b.wav", "1"}, {"/p/C.wav", "2"}, {"/p/a.wav", "3"}}};
    // a.wav is at t's name but not its place; C.wav at no site name.
    EXPECT_EQ(comparer_situation(s).lignes,
              (std::vector<Vu>{{"a.wav", std::nullopt, E::a_envoyer},
                               {"B.wav", "s", E::a_recevoir},
                               {"C.wav", std::nullopt, E::a_envoyer},
                               {"a.wav", "t", E::a_recevoir},
                               {"b.wav", std::nullopt, E::a_envoyer}}));
  }

  EXPECT_TRUE(comparer_situation({}).lignes.empty());
}

TEST(Comparer, LesLignesDuSiteSeulEtLesAutresChamps) {
  const auto c = comparer("P", {local("a.wav", 7, 1, "Voix")}, {site("s", "b.wav", 2, "x", 9, "Voix")}, {},
                          [](const FichierLocal&) { return std::optional<std::string>("e"); },
                          [](const std::string&) { return false; });
  ASSERT_EQ(c.lignes.size(), 2u);
  // Compared as text, which also fixes the order of the keys, since ordered_json keeps them as
  // inserted. A line tied to no site file still writes "fichier" as null.
  EXPECT_EQ(en_json(c.lignes[0]).dump(),
            R"({"nom":"a.wav","sous_dossier":"Voix","chemin":"/p/Voix/a.wav","fichier":null,"taille":7,)"
            R"("etat":"a_envoyer","etat_lisible":"à envoyer"})");
  // With no local file to measure, the size is that of the site's version, 9.
  EXPECT_EQ(en_json(c.lignes[1]).dump(),
            R"({"nom":"b.wav","sous_dossier":"Voix","chemin":null,"fichier":"s","taille":9,)"
            R"("etat":"a_recevoir","etat_lisible":"à recevoir"})");
  // Map equality also proves that states without a line are absent and not counted as 0.
  EXPECT_EQ(compter(c.lignes), (std::map<std::string, std::uint64_t>{{"a_envoyer", 1}, {"a_recevoir", 1}}));
  const auto tous = tout_a_envoyer({local("b.wav", 1), local("a.wav", 2)});
  ASSERT_EQ(tous.size(), 2u);
  EXPECT_EQ(tous[0].nom, "b.wav");  // listing order, no sort
  EXPECT_EQ(tous[1].etat, EtatFichier::a_envoyer);
  EXPECT_FALSE(tous[1].fichier);
}

TEST(EtatsFichiers, NomsTextesEtiquettes) {
  struct Cas {
    EtatFichier etat;
    std::string_view nom, lisible;
    std::optional<std::string> etiquette;
    // The 0 in rows without a tag is a filler; the colour is compared only when there is a tag.
    std::uint8_t couleur;
  };
  // Seven states share three tags: suivi and envoye look alike on disk, as do a_envoyer and
  // modifie. a_recevoir has none on the file, because the project folder carries that notice.
  const std::vector<Cas> cas = {
      {EtatFichier::suivi, "suivi", "suivi", "VRIX à jour", 2},
      {EtatFichier::envoye, "envoye", "envoyé", "VRIX à jour", 2},
      {EtatFichier::a_envoyer, "a_envoyer", "à envoyer", "VRIX à envoyer", 7},
      {EtatFichier::a_recevoir, "a_recevoir", "à recevoir", std::nullopt, 0},
      {EtatFichier::modifie, "modifie", "modifié localement", "VRIX à envoyer", 7},
      {EtatFichier::conflit, "conflit", "en conflit", "VRIX conflit", 6},
      {EtatFichier::hors_site, "hors_site", "plus chez VRIX", std::nullopt, 0},
  };
  for (const auto& k : cas) {
    EXPECT_EQ(nom_json(k.etat), k.nom);
    EXPECT_EQ(texte_lisible(k.etat), k.lisible);
    const auto e = etiquette(k.etat);
    EXPECT_EQ(e ? std::optional(e->nom) : std::nullopt, k.etiquette) << k.nom;
    if (e) {
      EXPECT_EQ(e->couleur, k.couleur) << k.nom;
    }
  }
}

TEST(EtatJson, AvecEtSansEntree) {
  // A missing entry gives the same keys as a real one, with null or empty values, so the shape of
  // the answer does not change.
  EXPECT_EQ(etat_json("P", nullptr).dump(),
            R"({"chemin":null,"comptes":{},"fichiers":{},"locaux":[],"projet":"P","suivi":false})");
  ProjetArbre p{.id = "P", .titre = "T", .chemin = "/a/T", .present = true};
  // A line tied to a site file is reported under that file's identifier, the others go to "locaux"
  // in their order here. "f" has two lines and a single entry, which shows conflit and not suivi.
  p.fichiers = {
      {.nom = "a.wav", .fichier = "f", .etat = EtatFichier::suivi},
      {.nom = "b.wav", .sous_dossier = "S", .etat = EtatFichier::a_envoyer},
      {.nom = "c.wav", .fichier = "f", .etat = EtatFichier::conflit},
      {.nom = "d.wav", .fichier = "e", .etat = EtatFichier::a_recevoir},
      {.nom = "z.wav", .etat = EtatFichier::a_envoyer},
  };
  p.comptes = compter(p.fichiers);
  EXPECT_EQ(etat_json("P", &p).dump(),
            R"({"chemin":"/a/T","comptes":{"a_envoyer":2,"a_recevoir":1,"conflit":1,"suivi":1},)"
            R"("fichiers":{"e":"a_recevoir","f":"conflit"},)"
            R"("locaux":[{"nom":"b.wav","sous_dossier":"S","etat":"a_envoyer"},)"
            R"({"nom":"z.wav","sous_dossier":null,"etat":"a_envoyer"}],"projet":"P","suivi":true})");
  // Present without a site project, or tied but absent: not followed.
  p.id.reset();
  // Being followed takes both an identifier and a folder that is present. Each check removes one
  // of them, so the identifier is put back before the second.
  EXPECT_FALSE(etat_json("P", &p)["suivi"].get<bool>());
  p.id = "P";
  p.present = false;
  EXPECT_FALSE(etat_json("P", &p)["suivi"].get<bool>());
}

class FichiersDuDisque : public essai::AppliEssai {
 protected:
  // The application's and the user's tags of the path, as "name\ncolour".
  static std::vector<std::string> etiquettes_de(const fs::path& chemin) {
    // The result is empty at two levels, and either one gives an empty list. Data that is there
    // but does not parse gives "illisible" instead, so that a damaged attribute cannot pass for a
    // file without tags.
    const auto brut = etiquettes::lire(chemin);
    if (!brut || !*brut) return {};
    return plist::lire_textes(**brut).value_or(std::vector<std::string>{"illisible"});
  }
};

TEST_F(FichiersDuDisque, FichiersLocauxDansLOrdreDeLaListe) {
  const fs::path p = racine / "Projet";
  // Written before a.wav on purpose: the expected list has a.wav first, so the order does not come
  // from creation.
  ecrire(p / "b.wav", "bb");
  ecrire(p / "a.wav", "a");
  ecrire(p / "vide.wav", "");
  ecrire(p / "notes.txt", "pas un son");
  ecrire(p / "Voix/Prises/lead.wav", "lead");
  const auto l = fichiers_locaux(p);
  std::vector<std::tuple<std::string, std::optional<std::string>, std::uint64_t>> vus;
  for (const auto& f : l) {
    vus.emplace_back(f.nom, f.sous_dossier, f.taille);
    // A bound far above 0 catches a time left unset or counted from a later epoch than 1970.
    EXPECT_GT(f.modifie, 1'600'000'000u);
  }
  using T = std::tuple<std::string, std::optional<std::string>, std::uint64_t>;
  EXPECT_EQ(vus, (std::vector<T>{T{"a.wav", std::nullopt, 1}, T{"b.wav", std::nullopt, 2},
                                 T{"lead.wav", "Voix/Prises", 4}}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(fichiers_locaux(racine / "absent").empty());
}

TEST_F(FichiersDuDisque, EtiquettesRelues) {
  const fs::path p = racine / "Projet";
  // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be shown as it is, though the
  // file can still be reached by its path.
  const std::string invalide = "Voix \xff.wav";
  for (const auto& n : {std::string("a.wav"), std::string("b.wav"), std::string("c.wav"), std::string("d.wav"),
                        std::string("inconnu.wav"), invalide}) {
    // The prefix and the name give each file some content; an empty one would be left out of the
    // listing.
    ecrire(p / n, "RIFF" + n);
  }
  // The user's own tag stays beside the application's.
  ASSERT_TRUE(etiquettes::poser(*app, p / "a.wav", etiquettes::Etiquette{"VRIX conflit", 6}));
  // Written straight to the attribute, to put a user's tag beside the application's before
  // anything is compared.
  const auto ecrites = plist::ecrire_textes({"Rouge\n6", "VRIX à jour\n2"});
  ASSERT_TRUE(ecrites);
  ASSERT_TRUE(plateforme::poser_attribut(p / "b.wav", etiquettes::ATTRIBUT, *ecrites));
  // The remaining files start with a tag that their state will not call for, so that a removal, or
  // a tag left alone, can be told from nothing having happened.
  ASSERT_TRUE(etiquettes::poser(*app, p / "c.wav", etiquettes::Etiquette{"VRIX à jour", 2}));
  ASSERT_TRUE(etiquettes::poser(*app, p / "inconnu.wav", etiquettes::Etiquette{"VRIX conflit", 6}));
  ASSERT_TRUE(etiquettes::poser(*app, p / "d.wav", etiquettes::Etiquette{"VRIX à jour", 2}));

  const auto locaux = fichiers_locaux(p);
  ASSERT_EQ(locaux.size(), 6u);
  Connus connus;
  std::vector<FichierSite> site;
  for (const auto& f : locaux) {
    // The registry is looked up by path text with invalid bytes replaced. The raw path as key
    // would miss the file whose name is not UTF-8.
    const std::string cle = texte::remplacer_invalides(f.chemin.native());
    if (f.nom == "inconnu.wav") continue;
    // The name is empty for the file that is not UTF-8, which does not matter here: its entry ties
    // it to the site file by identifier.
    site.push_back({.id = "s-" + cle, .nom = f.nom, .empreinte = "e", .taille = f.taille, .version = 1});
    auto entree = fiche("s-" + cle, 1, "e", f.taille, "site", f.modifie);
    if (f.nom == "b.wav") {  // changed here: read again, another content
      // The size is made wrong as well, because with size and time intact the entry's own
      // fingerprint would stand and the file would not be read.
      entree.empreinte = "avant";
      entree.taille += 1;
    }
    if (f.nom == "c.wav") entree.version = 0;  // only the site's version is newer: to receive
    // No site file bears this identifier, so the line becomes hors_site and the tag set above has
    // to go.
    if (f.nom == "d.wav") entree.fichier = "parti";
    connus.emplace(cle, entree);
  }
  const auto c = comparer("P", locaux, site, connus, [](const FichierLocal&) { return std::optional<std::string>("e"); },
                          [](const std::string&) { return false; });
  etiqueter(*app, p, c.lignes, connus);
  EXPECT_EQ(etiquettes_de(p / "a.wav"), (std::vector<std::string>{"VRIX à jour\n2"}));
  // Only the application's tag is exchanged; the user's stays, and stays first.
  EXPECT_EQ(etiquettes_de(p / "b.wav"), (std::vector<std::string>{"Rouge\n6", "VRIX à envoyer\n7"}));
  EXPECT_EQ(etiquettes_de(p / "c.wav"), std::vector<std::string>{});
  EXPECT_EQ(etiquettes_de(p / "d.wav"), std::vector<std::string>{});
  // A file the registry does not know is left as it is.
  EXPECT_EQ(etiquettes_de(p / "inconnu.wav"), (std::vector<std::string>{"VRIX conflit\n6"}));
  // The name that is not UTF-8 shows U+FFFD; its tag is on the real file.
  const auto ligne = std::ranges::find(c.lignes, p / invalide, &LigneFichier::local);
  ASSERT_NE(ligne, c.lignes.end());
  // One invalid byte became the three bytes of U+FFFD, so this text no longer leads to the file
  // and tagging has to go through `local`.
  EXPECT_EQ(*ligne->chemin, (p / "Voix \xEF\xBF\xBD.wav").string());
  EXPECT_EQ(etiquettes_de(p / invalide), (std::vector<std::string>{"VRIX à jour\n2"}));
  // c.wav waiting to come down is enough to tag the folder, though the file itself carries no tag.
  EXPECT_EQ(etiquettes_de(p), (std::vector<std::string>{"VRIX à recevoir\n1"}));

  // Nothing to receive any more: the folder's tag goes.
  etiqueter(*app, p, {}, connus);
  // The registry entries are unchanged in this second call, so the folder's tag depends on the
  // lines alone.
  EXPECT_EQ(etiquettes_de(p), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrix::activite
