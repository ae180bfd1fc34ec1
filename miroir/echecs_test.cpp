/*
 * Checks how classer_echec turns a project report into entries with a reason and a number of
 * attempts, and how avant_separateur cuts a text. The helper classer builds a report of one file,
 * passes it to classer_echec and brings back the reason and attempts of its single entry. A table
 * runs that helper over switches and recorded texts, several of which could match more than one
 * reason, so it also fixes which reason wins. Further tests cover a report of several files, with
 * empty files and paths outside the root, and the cut at the first separator.
 */
#include "miroir/echecs.hpp"

#include <gtest/gtest.h>

namespace vrix::miroir {
namespace {

using json = nlohmann::json;

const fs::path RACINE = "/home/u/Musique";

// The reason and attempts reported for one 10-byte file of the followed folder.
std::pair<std::string, std::uint32_t> classer(const std::optional<std::string>& echec, bool sans_donnees = false,
                                              bool import_auto = true) {
  // The file sits two folders below the root. Its 10 bytes matter, since a file of zero bytes gets
  // no entry.
  RapportProjet r;
  r.racine = RACINE;
  r.import_auto = import_auto;
  r.fichiers = {{RACINE / "En cours" / "Beat" / "a.wav", 10, sans_donnees}};
  // Failures are keyed by the full path as text, the same text as the file's own path. The
  // recorded 4 attempts let the table tell a reason drawn from the record (4) from one reached
  // without it (0).
  if (echec) r.echecs[(RACINE / "En cours" / "Beat" / "a.wav").string()] = {*echec, 4};
  const auto entrees = classer_echec(r);
  // A text that no row expects, so a missing entry shows up as a failed comparison instead of an
  // index past the end of the array.
  if (entrees.size() != 1) return {"(pas d'entrée)", 0};
  return {entrees[0]["raison"].get<std::string>(), entrees[0]["essais"].get<std::uint32_t>()};
}

TEST(ClasserEchec, RaisonsDansLOrdre) {
  const std::string long_texte = std::string(130, 'x');
  std::string accents;
  // In UTF-8 "é" takes two bytes, so this text has 130 characters in 260 bytes. Its row expects
  // the first 240 bytes, which are 120 characters: the limit counts characters, and a cut at 120
  // bytes would fail the row.
  for (int i = 0; i < 130; ++i) accents += "é";
  struct C {
    std::optional<std::string> echec;
    bool sans_donnees;
    bool import_auto;
    std::string raison;
    std::uint32_t essais;
  };
  // Several rows depend on order. A 409 that speaks of "projet à part" gives its quoted words,
  // while another 409 becomes "Envoi en morceaux expiré". "Lecture impossible : Permission denied"
  // loses its detail and gains a full stop, but without " : " the text stays as it is, and so does
  // the unlisted "Lecture impossible du disque : x". A bracketed request at the end is dropped.
  const std::vector<C> cas = {
      // Import cut wins, with no attempts.
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s.", false, false,
       "Importation automatique coupée pour ce projet", 0},
      {std::nullopt, true, false, "Importation automatique coupée pour ce projet", 0},
      {std::nullopt, true, true, "Dans iCloud, montée au prochain passage", 0},
      {std::nullopt, false, true, "Pas encore monté, montée au prochain passage", 0},
      {"La session a expiré (401)", false, true, "Session du bureau expirée", 4},
      // The site's refusal of the project keeps its own words.
      {R"(Refusé par le site (409). "projet à part" [POST /init, réponse : {"error":"409"}])", false, true,
       "projet à part", 4},
      {R"(Refusé par le site (409). "projet à part, vois ""Admin""" [POST /init])", false, true,
       R"(projet à part, vois ""Admin)", 4},
      {"Ce projet ne t'est pas ouvert. Demande l'accès.", false, true,
       "Ce projet ne t'est pas ouvert. Demande l'accès.", 4},
      // Any other 409.
      {R"(Refusé par le site (409). "conflit" [POST /init, réponse : {}])", false, true, "Envoi en morceaux expiré", 4},
      {"Morceau EXPIRÉ CHEZ LE STOCKAGE", false, true, "Envoi en morceaux expiré", 4},
      {"Réserve pleine", false, true, "Fichier trop gros pour la réserve", 4},
      {"quota atteint", false, true, "Fichier trop gros pour la réserve", 4},
      {"Refusé par le site (413).", false, true, "Fichier trop gros pour la réserve", 4},
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s.", false, true,
       "Le site n'a pas répondu, nouvel essai prévu", 4},
      {"La connexion s'est interrompue : Connection reset by peer", false, true,
       "Le site n'a pas répondu, nouvel essai prévu", 4},
      {"passerelle 524", false, true, "Le site n'a pas répondu, nouvel essai prévu", 4},
      {"Fichier encore dans ICLOUD", false, true, "Dans iCloud, pas encore rapatrié", 4},
      {"Lecture impossible : Permission denied", false, true, "Lecture impossible.", 4},
      {"Le fichier a changé pendant l'envoi : 3 octets de plus", false, true, "Le fichier a changé pendant l'envoi.",
       4},
      {"Lecture impossible", false, true, "Lecture impossible", 4},
      {"Lecture impossible du disque : x", false, true, "Lecture impossible du disque : x", 4},
      {"Envoi refusé (403) [PUT https://s/x?sig=1]", false, true, "Envoi refusé (403)", 4},
      {long_texte, false, true, std::string(120, 'x'), 4},
      {accents, false, true, accents.substr(0, 240), 4},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(classer(c.echec, c.sans_donnees, c.import_auto), std::pair(c.raison, c.essais))
        << c.echec.value_or("(aucun)");
  }
}

TEST(ClasserEchec, EntreesTrieesFichiersVidesJamais) {
  RapportProjet r;
  r.racine = RACINE;
  // Sizes are all different, so an entry can be tied to its file. "/home/u/Musique2" begins with
  // the root's text without lying inside the root, and the last path leaves the root through "..".
  r.fichiers = {
      {RACINE / "En cours" / "Beat" / "vide.wav", 0, false},
      {RACINE / "En cours" / "Beat" / "Audio" / "b.wav", 7, true},
      {"/ailleurs/c.wav", 3, false},
      {"/home/u/Musique2/d.wav", 2, false},
      {RACINE / ".." / "e.wav", 1, false},
  };
  // The empty file has a recorded failure as well, which must not be enough to give it an entry.
  r.echecs[(RACINE / "En cours" / "Beat" / "vide.wav").string()] = {"Lecture impossible : x", 2};
  r.echecs["/ailleurs/c.wav"] = {"Lecture impossible : x", 2};
  const auto entrees = classer_echec(r);
  // Five files less the empty one. The expected order goes with falling sizes, 7, 3, 2, 1, and not
  // with the path texts, where "/" would sort before "E".
  ASSERT_EQ(entrees.size(), 4u);
  // Comparing the whole dump fixes the set of keys too. The path is relative to the root, and
  // without a recorded failure the attempts are 0.
  EXPECT_EQ(entrees[0].dump(),
            R"({"chemin":"En cours/Beat/Audio/b.wav","essais":0,"octets":7,)"
            R"("raison":"Dans iCloud, montée au prochain passage"})");
  // Outside the root the full path is kept.
  EXPECT_EQ(entrees[1]["chemin"], "/ailleurs/c.wav");
  EXPECT_EQ(entrees[1]["raison"], "Lecture impossible.");
  EXPECT_EQ(entrees[1]["essais"], 2);
  EXPECT_EQ(entrees[2]["chemin"], "/home/u/Musique2/d.wav");
  // The ".." stays in the text: the path is neither resolved nor shortened to "../e.wav".
  EXPECT_EQ(entrees[3]["chemin"], "/home/u/Musique/../e.wav");
}

TEST(AvantSeparateur, AuPremierSeulement) {
  using R = std::optional<std::pair<std::string_view, std::string_view>>;
  // The second " : " belongs to the right-hand part.
  EXPECT_EQ(avant_separateur("a : b : c"), (R{{"a", "b : c"}}));
  // An empty left part is still a cut, unlike a text with no separator, which gives none.
  EXPECT_EQ(avant_separateur(" : b"), (R{{"", "b"}}));
  // The separator is the colon with a space on both sides, so "a: b" does not match.
  EXPECT_EQ(avant_separateur("a: b"), std::nullopt);
  EXPECT_EQ(avant_separateur(""), std::nullopt);
}

}  // namespace
}  // namespace vrix::miroir
