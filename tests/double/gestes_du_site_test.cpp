/*
 * Plays one run of site gestures on a running double, then checks three things: the journal id
 * each gesture returns, the rows it leaves, and the journal as read back through the table query
 * code. The steps depend on their order, since each gesture takes the next id and later ones act
 * on rows made earlier.
 */
#include "tests/double/gestes_du_site.hpp"

#include <gtest/gtest.h>

#include "tests/double/double_en_marche.hpp"

namespace vrix::essai::double_service {
namespace {

using json = nlohmann::json;

class GestesDuSiteEssai : public DoubleEnMarche {
 protected:
  // Gives a JSON null when no row has that id; `value` throws on it, so a missing row can't pass
  // as a default.
  json ligne(const std::string& table, const std::string& id) const {
    for (const auto& l : d->base().lire(table)) {
      if (l.value("id", "") == id) return l;
    }
    return nullptr;
  }
  // The journal as the follow-up reads it: after a cursor, in id order.
  json journal_apres(std::uint64_t curseur) const {
    // `gt.` is strict: the cursor is the last id already seen, and that row does not come back.
    const auto r = d->base().traiter(
        "GET", "evenements_projet",
        "select=id,project_id,objet,objet_id,action,avant,apres&org_id=eq.o1&id=gt." + std::to_string(curseur) +
            "&order=id",
        {}, "");
    EXPECT_EQ(r.statut, 200) << r.corps;
    return json::parse(r.corps);
  }
};

// Each gesture changes the rows as the site does and writes its journal row,
// ids increasing, with what the row held before and after.
TEST_F(GestesDuSiteEssai, ChaqueGesteChangeLesLignesEtEcritSaLigneDeJournal) {
  GestesDuSite g(*d);
  EXPECT_EQ(g.creer_projet("o1", "p1", "Morceau"), 1u);
  EXPECT_EQ(g.creer_dossier("p1", "d1", std::nullopt, "Audio"), 2u);
  EXPECT_EQ(g.creer_fichier("p1", "f1", "voix.wav", "voix"), 3u);
  EXPECT_EQ(g.renommer_fichier("f1", "chant.wav"), 4u);
  EXPECT_EQ(g.deplacer_fichier("f1", "d1"), 5u);
  EXPECT_EQ(g.renommer_dossier("d1", "Voix"), 6u);
  EXPECT_EQ(g.supprimer_projet("p1"), 7u);
  EXPECT_EQ(g.restaurer_projet("p1"), 8u);
  // A row given almost bare: its id is filled in, and the number in `objet` must come back as a
  // number.
  EXPECT_EQ(g.noter("o1", {{"objet", 3}}), 9u);

  EXPECT_EQ(ligne("files", "f1").value("name", ""), "chant.wav");
  EXPECT_EQ(ligne("files", "f1").value("folder_id", ""), "d1");
  EXPECT_EQ(ligne("file_folders", "d1").value("name", ""), "Voix");
  EXPECT_TRUE(ligne("projects", "p1")["deleted_at"].is_null());

  // Cursor 3 skips the three creations, leaving ids 4 to 9: six rows, with index 0 holding id 4.
  const json apres = journal_apres(3);
  ASSERT_EQ(apres.size(), 6u);
  EXPECT_EQ(apres[0], json::parse(R"({"id":4,"project_id":"p1","objet":"fichier","objet_id":"f1","action":"renomme",
                                     "avant":{"nom":"voix.wav"},"apres":{"nom":"chant.wav"}})"));
  EXPECT_EQ(apres[1]["apres"], json::parse(R"({"folderId":"d1"})"));
  EXPECT_EQ(apres[2]["avant"], json::parse(R"({"nom":"Audio","parentId":null})"));
  EXPECT_EQ(apres[3]["action"], "supprime");
  EXPECT_EQ(apres[5]["objet"], 3);
}

}  // namespace
}  // namespace vrix::essai::double_service
