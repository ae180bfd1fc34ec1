/*
 * Checks the parts of the tree that need no replica: shown names, error codes, attributes,
 * permission checks and path splitting. Items are built in memory by two small helpers, and their
 * capabilities default to read only, so a test names the extra rights it relies on. Tables of
 * cases cover names and errors; the other tests call the functions directly.
 */
#include "plateforme/linux/fournisseur/arbre.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vrix::plateforme::fournisseur {
namespace {

// The parent is the same for all items, which does no harm here: the move check compares the
// identifiers of the folders it is given, not this field.
ProprietesElement fichier(std::string id, std::string nom, std::uint32_t caps = capacite::LIRE) {
  ProprietesElement e;
  e.identifiant = std::move(id);
  e.parent = "d";
  e.nom = std::move(nom);
  e.type_contenu = std::string(TYPE_DONNEES);
  e.capacites = caps;
  e.taille = 5;
  return e;
}

// Starts from a file and then changes the type and drops the size, so both kinds share the
// remaining fields.
ProprietesElement dossier(std::string id, std::string nom, std::uint32_t caps = capacite::LIRE) {
  auto e = fichier(std::move(id), std::move(nom), caps);
  e.type_contenu = std::string(TYPE_DOSSIER);
  e.taille.reset();
  return e;
}

// Pairs each shown name with its identifier, so a case proves which child was numbered and that
// the listing order was kept, not just which names came out.
std::vector<std::pair<std::string, std::string>> noms(std::vector<ProprietesElement> enfants) {
  std::vector<std::pair<std::string, std::string>> r;
  for (auto& e : noms_affiches(std::move(enfants))) r.emplace_back(e.nom, e.element.identifiant);
  return r;
}

using Paires = std::vector<std::pair<std::string, std::string>>;

TEST(ArbreEmplacement, UnNomEnDoubleEstNumeroteAvantSonExtension) {
  struct Cas {
    std::vector<ProprietesElement> enfants;
    Paires attendu;
  };
  const std::vector<Cas> cas{
      {{fichier("1", "a.wav"), fichier("2", "b.wav")}, {{"a.wav", "1"}, {"b.wav", "2"}}},
      {{fichier("1", "a.wav"), fichier("2", "a.wav"), fichier("3", "a.wav")},
       {{"a.wav", "1"}, {"a 2.wav", "2"}, {"a 3.wav", "3"}}},
      // Two projects with one title: the second as "<title> 2", a dot in a folder's name kept.
      {{dossier("p:1", "Demo v1.2"), dossier("p:2", "Demo v1.2")}, {{"Demo v1.2", "p:1"}, {"Demo v1.2 2", "p:2"}}},
      // The extension is the last one; a name that is only an extension takes the number at its end.
      {{fichier("1", "x.tar.gz"), fichier("2", "x.tar.gz")}, {{"x.tar.gz", "1"}, {"x.tar 2.gz", "2"}}},
      {{fichier("1", ".cache"), fichier("2", ".cache")}, {{".cache", "1"}, {".cache 2", "2"}}},
      {{fichier("1", "sans"), fichier("2", "sans")}, {{"sans", "1"}, {"sans 2", "2"}}},
      // A number never takes the name of another child.
      {{fichier("1", "a.wav"), fichier("2", "a.wav"), fichier("3", "a 2.wav")},
       {{"a.wav", "1"}, {"a 3.wav", "2"}, {"a 2.wav", "3"}}},
      // Names differ by case: not a clash on this system.
      {{fichier("1", "A.wav"), fichier("2", "a.wav")}, {{"A.wav", "1"}, {"a.wav", "2"}}},
  };
  // The children are passed by copy, which leaves the constant table intact while noms_affiches
  // moves from its own argument.
  for (const auto& c : cas) EXPECT_EQ(noms(c.enfants), c.attendu);
}

TEST(ArbreEmplacement, LesErreursDuFournisseurDeviennentDesCodesDuSysteme) {
  using E = ErreurFournisseur;
  // The codes 28 and -1 come from below the provider; both must end as EIO, whatever the number
  // would mean as an errno.
  const std::vector<std::pair<E, int>> cas{
      {E::element_inconnu(), ENOENT},
      {E::non_authentifie(), EACCES},
      {E::serveur_injoignable(), EIO},
      {E::ecriture_inconnue(), EIO},
      {E::non_pris_en_charge(), EPERM},
      {E::de_dessous(28, "plus de place"), EIO},
      {E::de_dessous(-1, "transport"), EIO},
  };
  for (const auto& [erreur, code] : cas) EXPECT_EQ(errno_de(erreur), code) << erreur.code;
}

TEST(ArbreEmplacement, LesAttributsViennentDeLElementEtLEcritureDeSesCapacites) {
  auto f = fichier("f", "a.wav");
  f.taille = 1234;
  // The 5 ms past a whole second must come out as 5,000,000 ns in tv_nsec, with the seconds
  // unchanged.
  f.modifie = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(5));
  auto a = attributs_de(f);
  EXPECT_EQ(a.mode, S_IFREG | 0444);
  EXPECT_EQ(a.taille, 1234);
  EXPECT_EQ(a.modifie.tv_sec, 1'700'000'000);
  EXPECT_EQ(a.modifie.tv_nsec, 5'000'000);
  EXPECT_EQ(attributs_de(fichier("n", "b", capacite::LIRE | capacite::ECRIRE)).mode, S_IFREG | 0644);
  EXPECT_EQ(attributs_de(dossier("d", "En cours")).mode, S_IFDIR | 0555);
  EXPECT_EQ(attributs_de(dossier("d", "En cours", capacite::LIRE | capacite::ECRIRE)).mode, S_IFDIR | 0755);
  // Built as a folder on purpose: once it has a target, the link mode must win over the folder
  // type.
  auto l = dossier("l:1", "Lié");
  l.cible_lien = "/home/ana/Projets/Lié";
  EXPECT_EQ(attributs_de(l).mode, S_IFLNK | 0777);
  // Bytes are counted, not characters, so an accented letter in UTF-8 adds more than one.
  EXPECT_EQ(attributs_de(l).taille, static_cast<off_t>(l.cible_lien->size()));
}

TEST(ArbreEmplacement, LesCapacitesRefusentAvantQueLeFournisseurNeSoitDemande) {
  using namespace capacite;
  const auto projet = dossier("p:1", "Demo");                   // a project: read only
  const auto section = dossier("r:1", "En cours", LIRE | ECRIRE);
  const auto site = fichier("f:1", "a.wav");                    // a site file
  // Holds every right the checks ask of an item, so a refusal below that involves it must come
  // from a folder.
  const auto depot = fichier("n:1", "b.wav", LIRE | ECRIRE | REPARENTER | RENOMMER | SUPPRIMER);
  const auto section2 = dossier("r:2", "Sortis", LIRE | ECRIRE);

  EXPECT_EQ(verifier_ajout(projet), EACCES);
  EXPECT_EQ(verifier_ajout(section), 0);
  EXPECT_EQ(verifier_ajout(site), EACCES);  // not a folder
  EXPECT_EQ(verifier_ecriture(site), EACCES);
  EXPECT_EQ(verifier_ecriture(depot), 0);
  EXPECT_EQ(verifier_suppression(site, projet), EACCES);
  EXPECT_EQ(verifier_suppression(depot, section), 0);
  // The file may be deleted, but the project holding it is not writable, and that alone refuses.
  EXPECT_EQ(verifier_suppression(depot, projet), EACCES);
  // Same folder on both sides, so the missing right to rename is met first.
  EXPECT_EQ(verifier_deplacement(site, projet, projet, true), EACCES);
  EXPECT_EQ(verifier_deplacement(depot, section, section, true), 0);
  // The name is kept, so this rests on the right to reparent and on both sections being writable.
  EXPECT_EQ(verifier_deplacement(depot, section, section2, false), 0);
  EXPECT_EQ(verifier_deplacement(depot, section, projet, false), EACCES);  // into a project
  // Takes away one right only, to show that it matters between folders and not for a rename in
  // place.
  auto sans_parent = depot;
  sans_parent.capacites &= ~REPARENTER;
  EXPECT_EQ(verifier_deplacement(sans_parent, section, section2, false), EACCES);
  EXPECT_EQ(verifier_deplacement(sans_parent, section, section, true), 0);
}

TEST(ArbreEmplacement, UnCheminSeSepareEnDossierEtNom) {
  EXPECT_EQ(separer("/a.wav"), (std::pair<std::string, std::string>{"/", "a.wav"}));
  EXPECT_EQ(separer("/En cours/Demo/a.wav"), (std::pair<std::string, std::string>{"/En cours/Demo", "a.wav"}));
  // The trailing slash is dropped before the split; otherwise the last name would be empty.
  EXPECT_EQ(separer("/En cours/"), (std::pair<std::string, std::string>{"/", "En cours"}));
}

}  // namespace
}  // namespace vrix::plateforme::fournisseur
