#include "dossiers/etiquettes.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/attributs.hpp"
#include "plateforme/essai/guet_attributs.hpp"
#include "tests/appli_essai.hpp"
#include "tests/enfant.hpp"

namespace vrix::etiquettes {
namespace {

using Textes = std::vector<std::string>;

// Python's plistlib writes the fixtures and reads what `poser` left, each
// through the attribute of the path itself: a second reader and writer of
// the format, not ours.
constexpr const char* ORACLE = R"(
import errno, json, os, plistlib, sys
NOM = "user.com.apple.metadata:_kMDItemUserTags"
if sys.argv[1] == "poser":
    for chemin, valeur, xml in json.loads(sys.argv[2]):
        forme = plistlib.FMT_XML if xml else plistlib.FMT_BINARY
        os.setxattr(chemin, NOM, plistlib.dumps(valeur, fmt=forme), follow_symlinks=False)
else:
    lues = []
    for chemin in sys.argv[2:]:
        try:
            lues.append(plistlib.loads(os.getxattr(chemin, NOM, follow_symlinks=False), fmt=plistlib.FMT_BINARY))
        except OSError as e:
            if e.errno != errno.ENODATA:
                raise
            lues.append(None)
    print(json.dumps(lues))
)";

// The oracle's standard output; a failed run fails the test.
std::string python(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", "-X", "utf8", "-c", ORACLE});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int tube[2];
  if (::pipe(tube) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, tube[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, tube[0]);
  pid_t pid = -1;
  const int lance = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(tube[1]);
  std::string sortie;
  char tampon[4096];
  for (ssize_t n; lance == 0 && (n = ::read(tube[0], tampon, sizeof tampon)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    sortie.append(tampon, static_cast<std::size_t>(n));
  }
  ::close(tube[0]);
  int statut = -1;
  if (lance == 0) ::waitpid(pid, &statut, 0);
  EXPECT_TRUE(lance == 0 && WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "python3 " << args[5];
  return sortie;
}

struct Fixture {
  fs::path chemin;
  nlohmann::json valeur;
  bool xml = false;
};

// One run of Python for all the fixtures.
void poser_par_python(const std::vector<Fixture>& fixtures) {
  auto liste = nlohmann::json::array();
  for (const auto& f : fixtures) liste.push_back({f.chemin.string(), f.valeur, f.xml});
  python({"poser", liste.dump()});
}
void poser_par_python(const fs::path& chemin, const nlohmann::json& valeur) { poser_par_python({{chemin, valeur}}); }

// The tags as Python reads them, path by path; none without the attribute.
std::vector<std::optional<Textes>> lues_par_python(const std::vector<fs::path>& chemins) {
  std::vector<std::string> args = {"lire"};
  for (const auto& c : chemins) args.push_back(c.string());
  const auto j = nlohmann::json::parse(python(std::move(args)), nullptr, false);
  std::vector<std::optional<Textes>> lues;
  if (!j.is_array() || j.size() != chemins.size()) {
    ADD_FAILURE() << "réponse de python : " << j.dump();
    return std::vector<std::optional<Textes>>(chemins.size());
  }
  for (const auto& v : j) {
    if (v.is_null()) {
      lues.emplace_back();
    } else if (v.is_array() && std::ranges::all_of(v, [](const auto& t) { return t.is_string(); })) {
      lues.push_back(v.get<Textes>());
    } else {
      ADD_FAILURE() << "pas un tableau de textes : " << v.dump();
      lues.emplace_back();
    }
  }
  return lues;
}
std::optional<Textes> lues_par_python(const fs::path& chemin) { return lues_par_python(std::vector{chemin})[0]; }

std::string erreur_de(const Resultat<void>& r) { return r ? std::string() : r.error(); }

std::optional<std::string> brut(const fs::path& chemin) {
  return plateforme::lire_attribut(chemin, ATTRIBUT);
}

// The change time moves with every write of an attribute, even one of the same bytes.
timespec changement(const fs::path& chemin) {
  struct stat s{};
  ::lstat(chemin.c_str(), &s);
  return s.st_ctim;
}
bool meme_instant(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What proves that nothing was written to an item since it was taken: the
// attribute's bytes, the change time and, for a write of the same bytes that
// the file system skips, the system's metadata event.
class Temoin {
 public:
  explicit Temoin(const fs::path& chemin)
      : chemin_(chemin), octets_(brut(chemin)), instant_(changement(chemin)), guet_(chemin) {}
  // Empty when nothing was written, else what moved.
  std::string ecrit() {
    if (!guet_.pret()) return "sans guet";
    std::string quoi;
    if (brut(chemin_) != octets_) quoi += " octets";
    if (!meme_instant(changement(chemin_), instant_)) quoi += " instant";
    if (guet_.change()) quoi += " évènement";
    return quoi;
  }

 private:
  fs::path chemin_;
  std::optional<std::string> octets_;
  timespec instant_;
  plateforme::essai::GuetAttributs guet_;
};

// The kernel's file clock moves by ticks: a write right after the fixture's
// could fall in the same one.
void laisser_passer_le_temps() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

class Etiquettes : public essai::AppliEssai {
 protected:
  // A file or a folder, both carry tags.
  fs::path element(const std::string& nom, bool dossier) {
    const fs::path p = racine / "musique" / nom;
    if (dossier) {
      fs::create_directories(p);
    } else {
      ecrire(p, "son");
    }
    return p;
  }
};

const Etiquette A_JOUR{"VRIX à jour", 2};

TEST_F(Etiquettes, SeulesLesEtiquettesDeLApplicationChangent) {
  struct Cas {
    const char* nom;
    std::optional<Textes> avant;
    std::optional<Etiquette> donnee;
    std::optional<Textes> apres;
    bool ecrit;
  };
  const Cas cas[] = {
      {"deux de l'utilisateur, une de l'application ajoutée", Textes{"Rouge\n6", "Projet"}, A_JOUR,
       Textes{"Rouge\n6", "Projet", "VRIX à jour\n2"}, true},
      {"déjà posée", Textes{"Rouge\n6", "Projet", "VRIX à jour\n2"}, A_JOUR, Textes{"Rouge\n6", "Projet", "VRIX à jour\n2"},
       false},
      {"déjà posée dans un autre ordre", Textes{"VRIX à jour\n2", "Rouge\n6"}, A_JOUR, Textes{"VRIX à jour\n2", "Rouge\n6"},
       false},
      {"l'ancienne remplacée", Textes{"VRIX à envoyer\n7", "Perso\n0"}, A_JOUR, Textes{"Perso\n0", "VRIX à jour\n2"}, true},
      {"même nom, autre couleur", Textes{"VRIX à jour\n7"}, A_JOUR, Textes{"VRIX à jour\n2"}, true},
      {"toutes celles de l'application partent", Textes{"VRIX à envoyer\n7", "VRIX conflit\n6", "Perso\n0"},
       Etiquette{"VRIX conflit", 6}, Textes{"Perso\n0", "VRIX conflit\n6"}, true},
      {"retirées, l'utilisateur reste", Textes{"VRIX à envoyer\n7", "Perso\n0"}, std::nullopt, Textes{"Perso\n0"}, true},
      {"la seule retirée, l'attribut part", Textes{"VRIX à jour\n2"}, std::nullopt, std::nullopt, true},
      {"sans attribut ni étiquette", std::nullopt, std::nullopt, std::nullopt, false},
      {"sans attribut, une étiquette", std::nullopt, A_JOUR, Textes{"VRIX à jour\n2"}, true},
      {"un tableau vide reste", Textes{}, std::nullopt, Textes{}, false},
      {"sans blanc après VRIX : à l'utilisateur", Textes{"VRIXperso", "VRIX\n1", "VRIX à jour\n2"}, std::nullopt,
       Textes{"VRIXperso", "VRIX\n1"}, true},
      {"la casse compte", Textes{"vrix à jour\n2", "Vrix conflit\n6"}, std::nullopt,
       Textes{"vrix à jour\n2", "Vrix conflit\n6"}, false},
      {"un doublon de l'utilisateur reste", Textes{"Perso\n0", "Perso\n0"}, A_JOUR,
       Textes{"Perso\n0", "Perso\n0", "VRIX à jour\n2"}, true},
  };
  struct Element {
    const Cas& cas;
    fs::path chemin;
    std::unique_ptr<Temoin> temoin{};
  };
  std::vector<Element> elements;
  std::vector<Fixture> fixtures;
  for (const auto& c : cas) {
    for (const bool dossier : {false, true}) {
      elements.push_back({c, element(std::to_string(elements.size()), dossier)});
      if (c.avant) fixtures.push_back({elements.back().chemin, *c.avant});
    }
  }
  poser_par_python(fixtures);
  laisser_passer_le_temps();
  std::vector<fs::path> chemins;
  for (auto& e : elements) {
    e.temoin = std::make_unique<Temoin>(e.chemin);
    const auto r = poser(*app, e.chemin, e.cas.donnee);
    EXPECT_TRUE(r) << e.cas.nom << " : " << erreur_de(r);
    chemins.push_back(e.chemin);
  }
  const auto lues = lues_par_python(chemins);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    const char* genre = i % 2 ? " (dossier)" : " (fichier)";
    EXPECT_EQ(lues[i], e.cas.apres) << e.cas.nom << genre;
    EXPECT_EQ(e.temoin->ecrit().empty(), !e.cas.ecrit) << e.cas.nom << genre;
  }
}

// What it wrote, it reads again as the same tags, and leaves alone.
TEST_F(Etiquettes, LaMemeEtiquetteDeuxFoisNEcritQuUneFois) {
  for (const bool dossier : {false, true}) {
    const fs::path p = element(dossier ? "d" : "f", dossier);
    poser_par_python(p, Textes{"Rouge\n6", "Projet"});
    ASSERT_TRUE(poser(*app, p, A_JOUR));
    laisser_passer_le_temps();
    Temoin temoin(p);
    ASSERT_TRUE(poser(*app, p, A_JOUR));
    EXPECT_EQ(temoin.ecrit(), "");
    EXPECT_EQ(lues_par_python(p), (Textes{"Rouge\n6", "Projet", "VRIX à jour\n2"}));
  }
}

// Accents and emoji go in as UTF-16, as the format wants, and come back whole.
TEST_F(Etiquettes, AccentsEtEmojiRelusPareils) {
  const fs::path p = element("f", false);
  poser_par_python(p, Textes{"Élan 🎸\n4", "Ça va\n0"});
  const Etiquette e{"VRIX à jour 🎧 ñ 日本", 2};
  ASSERT_TRUE(poser(*app, p, e));
  const Textes attendues{"Élan 🎸\n4", "Ça va\n0", "VRIX à jour 🎧 ñ 日本\n2"};
  EXPECT_EQ(lues_par_python(p), attendues);
  // Our reader understands both its own bytes and Python's.
  laisser_passer_le_temps();
  Temoin temoin(p);
  ASSERT_TRUE(poser(*app, p, e));
  EXPECT_EQ(temoin.ecrit(), "");
  poser_par_python(p, attendues);
  ASSERT_TRUE(poser(*app, p, std::nullopt));
  EXPECT_EQ(lues_par_python(p), (Textes{"Élan 🎸\n4", "Ça va\n0"}));
}

// Tags it cannot understand are the user's all the same: never replaced by a guess.
TEST_F(Etiquettes, UneValeurIncompriseResteTelleQuelle) {
  std::string binaire;
  {
    const fs::path t = element("modele", false);
    poser_par_python(t, Textes{"Rouge\n6", "Projet"});
    binaire = *brut(t);
  }
  std::string haut_ascii = binaire;
  haut_ascii[haut_ascii.find("Rouge") + 1] = '\xE9';
  struct Cas {
    const char* nom;
    std::optional<std::string> octets;
    std::optional<nlohmann::json> par_python;
    bool xml = false;
  };
  const Cas cas[] = {
      {"abîmée", std::string("bplist00\xd2\x01\x02garbage", 17), std::nullopt},
      {"pas une liste", std::string("Rouge\n6"), std::nullopt},
      {"coupée", binaire.substr(0, binaire.size() / 2), std::nullopt},
      {"en-tête d'une autre version", "bplist01" + binaire.substr(8), std::nullopt},
      {"texte ASCII aux octets hauts", haut_ascii, std::nullopt},
      {"dictionnaire", std::nullopt, nlohmann::json{{"Rouge", "6"}}},
      {"un nombre dans le tableau", std::nullopt, nlohmann::json::array({"Rouge\n6", 3})},
      {"un tableau dans le tableau", std::nullopt, nlohmann::json::array({"Rouge\n6", nlohmann::json::array({"x"})})},
      {"un texte seul", std::nullopt, nlohmann::json("Rouge\n6")},
      // Written as UTF-16, as any text that is not ASCII.
      {"un NUL dans un texte", std::nullopt, nlohmann::json::array({std::string("Élan\0x\n6", 10)})},
      {"en XML", std::nullopt, nlohmann::json::array({"Rouge\n6", "VRIX à jour\n2"}), true},
  };
  const std::optional<Etiquette> donnees[] = {A_JOUR, std::nullopt};
  std::vector<std::pair<const Cas*, fs::path>> elements;
  std::vector<Fixture> fixtures;
  for (const auto& c : cas) {
    for (std::size_t k = 0; k < std::size(donnees); ++k) {
      const fs::path p = element(std::to_string(elements.size()), false);
      elements.emplace_back(&c, p);
      if (c.octets) {
        ASSERT_TRUE(plateforme::poser_attribut(p, ATTRIBUT, *c.octets)) << c.nom;
      } else {
        fixtures.push_back({p, *c.par_python, c.xml});
      }
    }
  }
  poser_par_python(fixtures);
  laisser_passer_le_temps();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& [c, p] = elements[i];
    ASSERT_TRUE(brut(p)) << c->nom;
    Temoin temoin(p);
    const auto r = poser(*app, p, donnees[i % std::size(donnees)]);
    EXPECT_TRUE(r) << c->nom << " : " << erreur_de(r);
    EXPECT_EQ(temoin.ecrit(), "") << c->nom;
  }
}

// An empty value holds no tag: the tag is written over it.
TEST_F(Etiquettes, UneValeurVideNeContientAucuneEtiquette) {
  const fs::path p = element("f", false);
  ASSERT_TRUE(plateforme::poser_attribut(p, ATTRIBUT, ""));
  ASSERT_TRUE(poser(*app, p, A_JOUR));
  EXPECT_EQ(lues_par_python(p), Textes{"VRIX à jour\n2"});
  const auto lu = etiquettes::lire(p);
  ASSERT_TRUE(lu);
  EXPECT_EQ(*lu, brut(p));
}

// A missing item and a cloud placeholder are left alone: tagging must not
// make the provider fetch the content.
TEST_F(Etiquettes, AbsentOuDansLeNuageRienNEstFait) {
  const fs::path absent = racine / "musique/absent.wav";
  EXPECT_TRUE(poser(*app, absent, A_JOUR));
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));

  const fs::path nuage_ = element("nuage.wav", false);
  poser_par_python(nuage_, Textes{"VRIX à jour\n2", "Perso\n0"});
  nuage->marquer(nuage_);
  laisser_passer_le_temps();
  Temoin temoin(nuage_);
  for (const auto& donnee : {std::optional<Etiquette>(Etiquette{"VRIX à envoyer", 7}), std::optional<Etiquette>()}) {
    EXPECT_TRUE(poser(*app, nuage_, donnee));
  }
  EXPECT_EQ(temoin.ecrit(), "");
  nuage->effacer(nuage_);
  ASSERT_TRUE(poser(*app, nuage_, std::nullopt));
  EXPECT_EQ(lues_par_python(nuage_), Textes{"Perso\n0"});
}

// A link carries its own tags or the system refuses them; its target never changes.
TEST_F(Etiquettes, UnLienNeToucheJamaisSaCible) {
  const fs::path cible = element("cible.wav", false);
  poser_par_python(cible, Textes{"VRIX à envoyer\n7", "Rouge\n6"});
  fs::create_symlink(cible, racine / "musique/lien");
  fs::create_symlink(racine / "musique/nulle-part", racine / "musique/pendant");
  laisser_passer_le_temps();
  Temoin temoin_cible(cible);
  for (const fs::path& lien : {racine / "musique/lien", racine / "musique/pendant"}) {
    // The link has no tag of its own: there is nothing to take away.
    EXPECT_TRUE(poser(*app, lien, std::nullopt)) << lien;
    const auto r = poser(*app, lien, A_JOUR);
    if (r) {
      EXPECT_EQ(lues_par_python(lien), Textes{"VRIX à jour\n2"}) << lien;
    } else {
      EXPECT_EQ(r.error(), "étiquette : " + std::error_code(EPERM, std::system_category()).message()) << lien;
      EXPECT_FALSE(brut(lien)) << lien;
    }
    EXPECT_EQ(temoin_cible.ecrit(), "") << lien;
    EXPECT_FALSE(fs::exists(fs::symlink_status(racine / "musique/nulle-part")));
  }
}

// The system's refusal of a write comes back with its own words.
TEST_F(Etiquettes, UneEcritureRefuseeDonneLeTexteDuSysteme) {
  const fs::path p = element("f", false);
  poser_par_python(p, Textes{"Perso\n0"});
  laisser_passer_le_temps();
  Temoin temoin(p);
  // Past the largest value the system takes for an attribute.
  const auto r = poser(*app, p, Etiquette{"VRIX " + std::string(70'000, 'x'), 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "étiquette : " + std::error_code(E2BIG, std::system_category()).message());
  EXPECT_EQ(temoin.ecrit(), "");
}

// Run as a user without privileges: tags it may not read are never
// replaced, and a write or removal it may not make says why.
TEST_F(Etiquettes, SansLesDroitsRienNEstEcrit) {
  const fs::path illisible = element("illisible.wav", false);
  const fs::path lecture_seule = element("lecture-seule.wav", false);
  const fs::path seule = element("seule.wav", false);
  poser_par_python({{illisible, Textes{"Rouge\n6"}},
                    {lecture_seule, Textes{"VRIX à envoyer\n7", "Rouge\n6"}},
                    {seule, Textes{"VRIX à jour\n2"}}});
  for (fs::path d = racine / "musique"; d != racine.parent_path(); d = d.parent_path()) {
    fs::permissions(d, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(illisible, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  for (const auto& p : {lecture_seule, seule}) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  laisser_passer_le_temps();
  // Watched from here: the child's calls count.
  Temoin temoins[] = {Temoin(illisible), Temoin(lecture_seule), Temoin(seule)};
  const std::string refus = "étiquette : " + std::error_code(EACCES, std::system_category()).message();
  const int code = essai::dans_un_enfant(
      [&] {
        int fautes = 0;
        if (!poser(*app, illisible, A_JOUR)) fautes |= 1;
        if (!poser(*app, illisible, std::nullopt)) fautes |= 2;
        if (erreur_de(poser(*app, lecture_seule, A_JOUR)) != refus) fautes |= 4;
        if (erreur_de(poser(*app, seule, std::nullopt)) != refus) fautes |= 8;
        // Nothing to change: nothing asked of the system.
        if (!poser(*app, lecture_seule, Etiquette{"VRIX à envoyer", 7})) fautes |= 16;
        return fautes;
      },
      {.sans_privileges = true});
  EXPECT_EQ(code, 0);
  for (auto& t : temoins) EXPECT_EQ(t.ecrit(), "");
}

}  // namespace
}  // namespace vrix::etiquettes
