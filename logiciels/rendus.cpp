/*
 * Keeps the list of render jobs, stored as a JSON file and held in memory, and tells the desktop
 * side about changes. The first load reads and checks the file; after that, callers get copies
 * from memory. A change follows one path: load a copy, modify it, save it, load it again, then
 * emit the events from that second copy. Reading is strict, so one bad value rejects the whole
 * document, and the file is then set aside rather than overwritten. The rest finds the latest Live
 * set of a folder and the root folder of a set's project.
 */
#include "logiciels/rendus.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "base/texte.hpp"
#include "reglages_construction.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/registre.hpp"

namespace vrix::rendu {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The position of each text is the numeric value of its EtatMission: texte_etat indexes with the
// enum and etat_du_texte casts the index back. Reordering either one alone would change the
// meaning of saved jobs.
constexpr std::array<std::string_view, 6> TEXTES_ETAT = {"en_attente", "en_cours", "fini",
                                                          "erreur",     "arretee",  "a_regarder"};

// The state as the process holds it: nothing before the first load.
struct Tenu {
  std::optional<Etat> etat;
};

// A type of its own, because the application's shared state is looked up by type.
struct CrochetIcone {
  std::function<void(bool)> crochet;
};

// ---- Reading. Each reader leaves its output alone and answers false on
// the first value that does not fit.

bool lire_texte(const json& v, std::string& sortie) {
  if (!v.is_string()) return false;
  sortie = v.get<std::string>();
  return true;
}

bool lire_texte_opt(const json& v, std::optional<std::string>& sortie) {
  // A null is accepted and leaves the output as it was, which is empty for a freshly built
  // Mission.
  if (v.is_null()) return true;
  std::string t;
  if (!lire_texte(v, t)) return false;
  sortie = std::move(t);
  return true;
}

bool lire_booleen(const json& v, bool& sortie) {
  if (!v.is_boolean()) return false;
  sortie = v.get<bool>();
  return true;
}

bool lire_u64(const json& v, std::uint64_t& sortie) {
  // The parser marks only non-negative integers as unsigned, so 12 passes while -1 and 12.0 are
  // refused instead of being converted.
  if (!v.is_number_unsigned()) return false;
  sortie = v.get<std::uint64_t>();
  return true;
}

bool lire_u64_opt(const json& v, std::optional<std::uint64_t>& sortie) {
  if (v.is_null()) return true;
  std::uint64_t n = 0;
  if (!lire_u64(v, n)) return false;
  sortie = n;
  return true;
}

bool lire_u32(const json& v, std::uint32_t& sortie) {
  std::uint64_t n = 0;
  // The range is checked before the cast: 4294967296 is refused, where a bare cast would turn it
  // into 0.
  if (!lire_u64(v, n) || n > std::numeric_limits<std::uint32_t>::max()) return false;
  sortie = static_cast<std::uint32_t>(n);
  return true;
}

bool lire_textes(const json& v, std::vector<std::string>& sortie) {
  if (!v.is_array()) return false;
  // Filled apart and moved at the end, so a bad element halfway leaves the caller's list
  // untouched.
  std::vector<std::string> textes;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    textes.push_back(e.get<std::string>());
  }
  sortie = std::move(textes);
  return true;
}

bool lire_etat_mission(const json& v, EtatMission& sortie) {
  if (!v.is_string()) return false;
  auto e = etat_du_texte(v.get_ref<const std::string&>());
  if (!e) return false;
  sortie = *e;
  return true;
}

// The 16 fields in order; `requis` marks those that may not be missing.
constexpr std::array<std::string_view, 16> CLES_MISSION = {
    "id",      "als",     "titre",    "projet",  "stems",   "etat",       "origine",   "cree",
    "debut",   "fin",     "estime_s", "sorties", "message", "tentatives", "pas_avant", "chance_version"};
// Read by the same index as CLES_MISSION: position 3, "projet", may be missing, while position 11,
// "sorties", may not. A missing optional field keeps the value a new Mission has.
constexpr std::array<bool, 16> REQUIS_MISSION = {true, true,  true,  false, true,  true,  true,  true,
                                                 false, false, false, true,  false, false, false, false};

// The case numbers are positions in CLES_MISSION. A field that is added or moved has to change in
// the key list, the required flags and this switch together, otherwise a value would be read into
// the wrong member.
bool lire_champ(Mission& m, std::size_t i, const json& v) {
  switch (i) {
    case 0: return lire_texte(v, m.id);
    case 1: return lire_texte(v, m.als);
    case 2: return lire_texte(v, m.titre);
    case 3: return lire_texte_opt(v, m.projet);
    case 4: return lire_booleen(v, m.stems);
    case 5: return lire_etat_mission(v, m.etat);
    case 6: return lire_texte(v, m.origine);
    case 7: return lire_u64(v, m.cree);
    case 8: return lire_u64_opt(v, m.debut);
    case 9: return lire_u64_opt(v, m.fin);
    case 10: return lire_u64_opt(v, m.estime_s);
    case 11: return lire_textes(v, m.sorties);
    case 12: return lire_texte_opt(v, m.message);
    case 13: return lire_u32(v, m.tentatives);
    case 14: return lire_u64_opt(v, m.pas_avant);
    case 15: return lire_texte_opt(v, m.chance_version);
  }
  return false;
}

// A job is accepted in two shapes. As an array it must hold exactly 16 values in key order, with
// null for an absent optional one. As an object it is read by name, optional keys may be left out,
// and unknown keys are ignored.
std::optional<Mission> lire_mission(const json& v) {
  Mission m;
  if (v.is_array()) {
    if (v.size() != CLES_MISSION.size()) return std::nullopt;
    for (std::size_t i = 0; i < CLES_MISSION.size(); ++i) {
      if (!lire_champ(m, i, v[i])) return std::nullopt;
    }
    return m;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < CLES_MISSION.size(); ++i) {
    auto it = v.find(CLES_MISSION[i]);
    if (it == v.end()) {
      if (REQUIS_MISSION[i]) return std::nullopt;
      continue;
    }
    if (!lire_champ(m, i, *it)) return std::nullopt;
  }
  return m;
}

bool lire_missions(const json& v, std::vector<Mission>& sortie) {
  if (!v.is_array()) return false;
  std::vector<Mission> missions;
  for (const auto& e : v) {
    auto m = lire_mission(e);
    // One unreadable job rejects the whole list. Skipping it would drop it for good at the next
    // save, whereas the refusal leads lire_fichier to set the file aside.
    if (!m) return false;
    missions.push_back(std::move(*m));
  }
  sortie = std::move(missions);
  return true;
}

bool lire_maitres(const json& v, std::map<std::string, std::string>& sortie) {
  if (!v.is_object()) return false;
  std::map<std::string, std::string> maitres;
  for (const auto& [cle, valeur] : v.items()) {
    if (!valeur.is_string()) return false;
    maitres.emplace(cle, valeur.get<std::string>());
  }
  sortie = std::move(maitres);
  return true;
}

ojson texte_ou_nul(const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); }
ojson nombre_ou_nul(const std::optional<std::uint64_t>& n) { return n ? ojson(*n) : ojson(nullptr); }

void emettre(Appli& app, std::string_view nom, const std::string& charge) {
  // Without a desktop side there is nobody to tell, so the event is dropped.
  if (!app.a_un_bureau()) return;
  app.bureau().emettre(std::string(nom), charge);
}

// The -1 keeps the output on one line. The replace handler substitutes invalid UTF-8 bytes, where
// the default handler would throw on a badly encoded path or message.
std::string compact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A job left running in the file waits again, in what callers get.
Etat remis_en_attente(Etat etat) {
  // This works on a copy, so the state held in memory keeps its value. A caller that loads,
  // changes and saves does write the waiting state back.
  for (auto& m : etat.missions) {
    if (m.etat == EtatMission::en_cours) m.etat = EtatMission::en_attente;
  }
  return etat;
}

// Held empty, an unreadable file would lose every job at the next save: it is set aside.
Etat lire_fichier(Appli& app) {
  const auto fichier = chemin(app, NOM_ETAT);
  if (!fichier) return {};
  // Whenever no state comes back, the process starts from an empty one.
  return fichiers::lire_ou_mettre_de_cote(app, *fichier, analyser).value_or(Etat{});
}

// The journal's lines: a line feed ends one, a carriage return before it goes.
std::vector<std::string> lignes_du_journal(Appli& app) {
  const auto fichier = chemin(app, NOM_JOURNAL);
  std::string texte = fichier ? fichiers::lire_tout(*fichier).value_or("") : std::string();
  std::vector<std::string> lignes;
  std::size_t debut = 0;
  while (debut < texte.size()) {
    // "a\r\nb" gives "a" and "b". A final line feed adds no empty line, because the loop stops
    // once debut reaches the end, but an empty line in the middle is kept.
    auto fin = texte.find('\n', debut);
    std::string ligne = texte.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut);
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    lignes.push_back(std::move(ligne));
    if (fin == std::string::npos) break;
    debut = fin + 1;
  }
  return lignes;
}

}  // namespace

std::string_view texte_etat(EtatMission e) { return TEXTES_ETAT[static_cast<std::size_t>(e)]; }

std::optional<EtatMission> etat_du_texte(std::string_view t) {
  for (std::size_t i = 0; i < TEXTES_ETAT.size(); ++i) {
    if (TEXTES_ETAT[i] == t) return static_cast<EtatMission>(i);
  }
  return std::nullopt;
}

// The document also comes in two shapes: an array of the light, the jobs and possibly the masters,
// hence a size of 2 or 3, or an object with the same parts by name. In both, the masters may be
// absent but must be valid when present.
std::optional<Etat> analyser(std::string_view texte) {
  auto document = commun::lire_json_strict(texte);
  if (!document) return std::nullopt;
  const json& v = *document;
  Etat etat;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return std::nullopt;
    if (!lire_booleen(v[0], etat.feu_vert) || !lire_missions(v[1], etat.missions)) return std::nullopt;
    if (v.size() == 3 && !lire_maitres(v[2], etat.maitres)) return std::nullopt;
    return etat;
  }
  if (!v.is_object()) return std::nullopt;
  auto feu = v.find("feu_vert");
  auto missions = v.find("missions");
  if (feu == v.end() || missions == v.end()) return std::nullopt;
  if (!lire_booleen(*feu, etat.feu_vert) || !lire_missions(*missions, etat.missions)) return std::nullopt;
  if (auto maitres = v.find("maitres"); maitres != v.end() && !lire_maitres(*maitres, etat.maitres)) {
    return std::nullopt;
  }
  return etat;
}

// Writes the object shape that lire_mission reads, with the same keys as CLES_MISSION. The ordered
// JSON type keeps them in insertion order, and absent values are written as null, which the
// optional readers accept.
ojson en_json(const Mission& m) {
  ojson o = ojson::object();
  o["id"] = m.id;
  o["als"] = m.als;
  o["titre"] = m.titre;
  o["projet"] = texte_ou_nul(m.projet);
  o["stems"] = m.stems;
  o["etat"] = texte_etat(m.etat);
  o["origine"] = m.origine;
  o["cree"] = m.cree;
  o["debut"] = nombre_ou_nul(m.debut);
  o["fin"] = nombre_ou_nul(m.fin);
  o["estime_s"] = nombre_ou_nul(m.estime_s);
  o["sorties"] = m.sorties;
  o["message"] = texte_ou_nul(m.message);
  o["tentatives"] = m.tentatives;
  o["pas_avant"] = nombre_ou_nul(m.pas_avant);
  o["chance_version"] = texte_ou_nul(m.chance_version);
  return o;
}

ojson en_json(const Etat& etat) {
  ojson missions = ojson::array();
  for (const auto& m : etat.missions) missions.push_back(en_json(m));
  ojson maitres = ojson::object();
  for (const auto& [cle, valeur] : etat.maitres) maitres[cle] = valeur;
  ojson o = ojson::object();
  o["feu_vert"] = etat.feu_vert;
  o["missions"] = std::move(missions);
  o["maitres"] = std::move(maitres);
  return o;
}

// Indented by two spaces, unlike the events, and with the same replacement of invalid UTF-8 so
// that one bad name can't stop a save.
std::string serialiser(const Etat& etat) { return en_json(etat).dump(2, ' ', false, ojson::error_handler_t::replace); }

std::optional<fs::path> chemin(Appli& app, std::string_view nom) { return fichiers::chemin(app, nom); }

Etat charger(Appli& app) {
  auto& tenu = app.etat_ou_nouveau<Tenu>();
  return tenu.avec([&app](Tenu& t) {
    // The file is read on the first call only; later changes made to it on disk are not seen. An
    // empty optional means "not loaded", which differs from a loaded state without jobs.
    if (!t.etat) t.etat = lire_fichier(app);
    return remis_en_attente(*t.etat);
  });
}

void enregistrer(Appli& app, Etat etat) {
  if (etat.missions.size() > MISSIONS_MAX) {
    // The jobs at the front of the list are dropped: with MISSIONS_MAX + 3 of them, the first 3
    // go. The caller's own copy is not trimmed, as etat arrives by value.
    etat.missions.erase(etat.missions.begin(),
                        etat.missions.begin() + static_cast<std::ptrdiff_t>(etat.missions.size() - MISSIONS_MAX));
  }
  // Serialised before the state is moved into memory on the next line. A failed write is ignored,
  // and the process goes on with the new state in memory.
  if (const auto fichier = chemin(app, NOM_ETAT)) (void)fichiers::ecrire_atomique(*fichier, serialiser(etat));
  app.etat_ou_nouveau<Tenu>().avec([&etat](Tenu& t) { t.etat = std::move(etat); });
}

void installer_crochet_icone(Appli& app, std::function<void(bool)> crochet) {
  app.etat_ou_nouveau<CrochetIcone>().avec([&crochet](CrochetIcone& c) {
    // The first hook installed stays; later calls change nothing.
    if (!c.crochet) c.crochet = std::move(crochet);
  });
}

void allumer_feu_vert(Appli& app, bool oui) {
  // Automatic renders are set aside: the light is never switched on.
  if (oui) return;
  Etat etat = charger(app);
  etat.feu_vert = false;
  enregistrer(app, etat);
  // Loaded again because enregistrer may have trimmed the list: the events must show what is held,
  // not the local copy.
  const Etat enregistre = charger(app);
  emettre_rendus(app, enregistre);
  emettre_resume(app, enregistre);
  journal(app, "feu vert éteint");
  // The hook is copied out and called afterwards, so it does not run inside the access to the
  // shared state.
  if (auto crochet = app.etat_ou_nouveau<CrochetIcone>().copie().crochet) crochet(charger(app).feu_vert);
}

// When the light is off this asks for it to be on, which allumer_feu_vert ignores; the toggle
// therefore only has an effect when the light is on.
void basculer_feu_vert(Appli& app) { allumer_feu_vert(app, !charger(app).feu_vert); }

void journal(Appli& app, std::string_view message) {
  // Before `::`, name lookup ignores functions, so this reaches the journal namespace and not the
  // function being defined.
  journal::ecrire(app, fmt::format("rendu : {}", message));
  if (const auto fichier = chemin(app, NOM_JOURNAL)) {
    std::error_code ec;
    const auto taille = fs::file_size(*fichier, ec);
    // Rotation happens before the new line is written, so that line opens a fresh file. Renaming
    // replaces the previous archive, which leaves one older file at most. When the file does not
    // exist yet, its size can't be read and the rotation is skipped.
    if (!ec && taille > TAILLE_JOURNAL_MAX) fs::rename(*fichier, fichier->parent_path() / NOM_JOURNAL_PRECEDENT, ec);
    std::ofstream flux(*fichier, std::ios::binary | std::ios::app);
    flux << journal::horodatage(app.horloge().maintenant()) << ' ' << message << '\n';
  }
  emettre(app, EVENEMENT_JOURNAL, compact(ojson(std::string(message))));
}

void emettre_rendus(Appli& app, const Etat& etat) { emettre(app, EVENEMENT_ETAT, compact(en_json(etat))); }

// A lighter event than emettre_rendus: it carries the number of jobs rather than the jobs, and its
// key is "feuVert" where the full state uses "feu_vert".
void emettre_resume(Appli& app, const Etat& etat) {
  ojson o = ojson::object();
  o["feuVert"] = etat.feu_vert;
  o["missions"] = etat.missions.size();
  emettre(app, EVENEMENT_RESUME, compact(o));
}

std::string refus_mis_de_cote(std::optional<std::string>) { return std::string(TEXTE_MIS_DE_COTE); }

namespace {

// A set of the folder that counts: any letter case of ".als", no copy with
// updated plug-ins, nothing the uploads leave out.
bool est_candidat(const fs::path& p) {
  const auto ext = commun::extension_brute(p);
  if (!ext || texte::minuscules_ascii(*ext) != "als") return false;
  const auto nom = commun::nom_final(p);
  if (!nom || nom->find(" (plugins à jour)") != std::string::npos) return false;
  return !commun::chemin_exclu(p);
}

// Adds to the list without clearing it, so that dernier_als can gather several folders. Subfolders
// are not entered, and an error ends the walk with what was found so far.
void candidats_de(const fs::path& dossier, std::vector<fs::path>& sortie) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (est_candidat(it->path())) sortie.push_back(it->path());
  }
}

}  // namespace

std::optional<fs::path> dernier_als(const fs::path& dossier) {
  std::vector<fs::path> candidats;
  candidats_de(dossier, candidats);
  // The " Project" subfolders are searched only when the folder itself holds no candidate, and
  // only one level down. A set lying directly in the folder thus wins over a newer one in a
  // subfolder.
  if (candidats.empty()) {
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto nom = commun::nom_final(it->path());
      if (nom && nom->ends_with(" Project")) candidats_de(it->path(), candidats);
    }
  }
  std::optional<std::pair<fs::file_time_type, fs::path>> meilleur;
  for (auto& c : candidats) {
    std::error_code ec;
    const auto quand = fs::last_write_time(c, ec);
    if (ec) continue;
    // With equal times the greater path wins, so the answer does not depend on the order in which
    // the system lists the folder. A candidate whose time can't be read has already been passed
    // over.
    if (!meilleur || quand > meilleur->first || (quand == meilleur->first && c > meilleur->second)) {
      meilleur.emplace(quand, std::move(c));
    }
  }
  if (!meilleur) return std::nullopt;
  return std::move(meilleur->second);
}

ojson etat_pour_le_panneau(Appli& app) {
  const Etat etat = charger(app);
  auto lignes = lignes_du_journal(app);
  // Only the end of the journal is shown: with 5 lines more than LIGNES_MONTREES the first 5 are
  // skipped, and a shorter journal is shown whole.
  const std::size_t debut = lignes.size() > LIGNES_MONTREES ? lignes.size() - LIGNES_MONTREES : 0;
  ojson missions = ojson::array();
  for (const auto& m : etat.missions) missions.push_back(en_json(m));
  ojson o = ojson::object();
  o["feu_vert"] = etat.feu_vert;
  o["missions"] = std::move(missions);
  o["journal"] = std::vector<std::string>(std::make_move_iterator(lignes.begin() + static_cast<std::ptrdiff_t>(debut)),
                                          std::make_move_iterator(lignes.end()));
  return o;
}

Resultat<void> reessayer(Appli& app, std::string_view id) {
  Etat etat = charger(app);
  bool relance = false;
  for (auto& m : etat.missions) {
    // A finished or running job is left alone even when its id matches.
    if (m.id != id || m.etat == EtatMission::fini || m.etat == EtatMission::en_cours) continue;
    m.etat = EtatMission::en_attente;
    m.tentatives = 0;
    // Clearing the earliest time and the attempt count gives the job a fresh start, free of what
    // earlier failures had imposed.
    m.pas_avant.reset();
    m.message = std::string(MESSAGE_RELANCE);
    relance = true;
    break;
  }
  // Saving and emitting take place even when no job matched, so the listeners receive the current
  // list along with the refusal returned below.
  enregistrer(app, etat);
  const Etat enregistre = charger(app);
  emettre_rendus(app, enregistre);
  emettre_resume(app, enregistre);
  if (!relance) return Erreur(std::string(TEXTE_PLUS_A_RELANCER));
  journal(app, fmt::format("rendu {} relancé à la main", id));
  return {};
}

// Every path returns an error; the checks only choose the most precise one: no folder for the demo
// project, no session in it, and otherwise the text saying that renders are set aside.
Resultat<void> essayer(Appli& app) {
  const auto registre = registre::lire(app);
  const auto dossier = registre::dossier_du_projet(*registre, construction::projet_demo);
  if (!dossier) return Erreur(std::string(TEXTE_SANS_DOSSIER_DEMO));
  if (!dernier_als(*dossier)) return Erreur(std::string(TEXTE_SANS_SESSION_DEMO));
  return Erreur(refus_mis_de_cote());
}

}  // namespace vrix::rendu

namespace vrix::ableton {

// Tests the set's own folder and up to three parents for an entry named NOM_INFOS that is a
// directory. For "/a/b/c/d/e/x.als" these are "/a/b/c/d/e", "/a/b/c/d", "/a/b/c" and "/a/b". When
// none has it, the set's own folder is the answer, not the last one tried.
std::filesystem::path racine_du_projet(const std::filesystem::path& set) {
  namespace fs = std::filesystem;
  fs::path depart = set.parent_path();
  // A bare file name has no parent path; "/" takes its place so that the result is not empty.
  if (depart.empty()) depart = "/";
  fs::path dossier = depart;
  for (int i = 0; i < 4; ++i) {
    std::error_code ec;
    if (fs::is_directory(dossier / NOM_INFOS, ec)) return dossier;
    fs::path parent = dossier.parent_path();
    // The parent of "/" is "/" itself, so without this test the loop would examine the root again.
    if (parent.empty() || parent == dossier) break;
    dossier = std::move(parent);
  }
  return depart;
}

}  // namespace vrix::ableton
