#include "import/veille.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "envois/empreinte.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "noyau/appli.hpp"
#include "noyau/changements.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"

namespace vrix::veille {

namespace {

std::optional<Veille> lire_veille(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  Veille v;
  for (auto [cle, champ] : {std::pair{"id", &v.id}, std::pair{"dossier", &v.dossier}, std::pair{"projet", &v.projet},
                            std::pair{"projet_titre", &v.projet_titre}}) {
    auto it = o.find(cle);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    *champ = it->get<std::string>();
  }
  if (auto it = o.find("pour_import"); it != o.end()) {
    if (!it->is_boolean()) return std::nullopt;
    v.pour_import = it->get<bool>();
  }
  return v;
}

std::string nouvel_id() {
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// Each sound file already in a folder, links not followed, unreadable entries
// skipped. Read with readdir's entry types, and an excluded folder never
// entered: the walk costs about what listing the tree does. A folder's files
// come in byte order, so that an ordered container takes each at the place
// the previous one hints.
template <class F>
void sons_presents(const fs::path& dossier, F&& pour_chacun) {
  if (commun::chemin_exclu(dossier)) return;
  const auto joindre = [](const std::string& haut, std::string_view nom) {
    std::string c;
    c.reserve(haut.size() + 1 + nom.size());
    c += haut;
    if (c.empty() || c.back() != '/') c += '/';
    c += nom;
    return c;
  };
  // (path as the system has it, path as text)
  std::vector<std::pair<std::string, std::string>> a_voir{{dossier.native(), texte::remplacer_invalides(dossier.native())}};
  std::vector<std::string> sons;
  while (!a_voir.empty()) {
    const auto [natif, texte] = std::move(a_voir.back());
    a_voir.pop_back();
    DIR* d = ::opendir(natif.c_str());
    if (d == nullptr) continue;
    sons.clear();
    while (const dirent* e = ::readdir(d)) {
      const std::string_view nom = e->d_name;
      if (nom == "." || nom == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(joindre(natif, nom).c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      // Most names are valid UTF-8 already: no copy of them then.
      std::string remplace;
      std::string_view nom_texte = nom;
      if (!texte::utf8_valide(nom)) {
        remplace = texte::remplacer_invalides(nom);
        nom_texte = remplace;
      }
      if (type == DT_DIR) {
        if (!commun::nom_exclu(nom_texte)) a_voir.emplace_back(joindre(natif, nom), joindre(texte, nom_texte));
      } else if (commun::est_audio(fs::path(nom)) && !commun::nom_ignore(nom_texte)) {
        sons.push_back(joindre(texte, nom_texte));
      }
    }
    ::closedir(d);
    // One folder's paths differ only after its own: compared from there.
    const std::size_t prefixe = texte.size() + (texte.empty() || texte.back() != '/' ? 1 : 0);
    std::sort(sons.begin(), sons.end(), [prefixe](const std::string& a, const std::string& b) {
      return std::string_view(a).substr(prefixe) < std::string_view(b).substr(prefixe);
    });
    for (auto& son : sons) pour_chacun(std::move(son));
  }
}

// Whether 8 bytes hold one that is not ASCII, a control character, a quote or
// a backslash (exact: no false alarm when none is there).
constexpr bool mot_a_voir(std::uint64_t x) {
  constexpr std::uint64_t UN = 0x0101010101010101ULL;
  constexpr std::uint64_t HAUT = 0x8080808080808080ULL;
  const auto nul = [](std::uint64_t v) { return (v - UN) & ~v & HAUT; };
  return ((x & HAUT) | ((x - 0x20 * UN) & ~x & HAUT) | nul(x ^ ('"' * UN)) | nul(x ^ ('\\' * UN))) != 0;
}

// False for plain ASCII with nothing to escape, most paths: copied as they are.
bool a_echapper(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t mot;
    std::memcpy(&mot, s.data() + i, 8);
    if (mot_a_voir(mot)) return true;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
  }
  return false;
}

// A JSON string as the library writes it with ensure_ascii off: UTF-8 kept as
// it is; the quote, the backslash and control characters escaped.
void ecrire_chaine(std::string& sortie, std::string_view s) {
  if (!a_echapper(s)) {
    sortie += '"';
    sortie += s;
    sortie += '"';
    return;
  }
  if (!texte::utf8_valide(s)) {
    // Invalid sequences are rare: the library's own replacement, byte for byte.
    sortie += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  sortie += '"';
  std::size_t debut = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    sortie.append(s.data() + debut, i - debut);
    debut = i + 1;
    switch (c) {
      case '"': sortie += "\\\""; break;
      case '\\': sortie += "\\\\"; break;
      case '\b': sortie += "\\b"; break;
      case '\t': sortie += "\\t"; break;
      case '\n': sortie += "\\n"; break;
      case '\f': sortie += "\\f"; break;
      case '\r': sortie += "\\r"; break;
      default: sortie += fmt::format("\\u{:04x}", c);
    }
  }
  sortie.append(s.data() + debut, s.size() - debut);
  sortie += '"';
}

// A member's array one level down: "[]" when empty, else an element a line.
template <class Liste, class F>
void tableau(std::string& t, const Liste& liste, F&& element) {
  if (liste.empty()) {
    t += "[]";
    return;
  }
  const char* avant = "[\n    ";
  for (const auto& e : liste) {
    t += avant;
    avant = ",\n    ";
    element(e);
  }
  t += "\n  ]";
}

// veilles.json's text written straight into one buffer, the bytes the library
// gives for the same document indented by two: a tree of 100,000 keys cost
// more than writing them.
template <class Vus>
std::string document(const std::vector<Veille>& veilles, const Vus& vus) {
  // About the size of a path per key: walking the keys once more to count
  // cost more than the buffer growing now and then.
  std::string t;
  t.reserve(64 + veilles.size() * 256 + vus.size() * 80);
  t += "{\n  \"veilles\": ";
  tableau(t, veilles, [&t](const Veille& v) {
    t += "{\n      \"id\": ";
    ecrire_chaine(t, v.id);
    t += ",\n      \"dossier\": ";
    ecrire_chaine(t, v.dossier);
    t += ",\n      \"projet\": ";
    ecrire_chaine(t, v.projet);
    t += ",\n      \"projet_titre\": ";
    ecrire_chaine(t, v.projet_titre);
    t += ",\n      \"pour_import\": ";
    t += v.pour_import ? "true" : "false";
    t += "\n    }";
  });
  t += ",\n  \"vus\": ";
  tableau(t, vus, [&t](const std::string& cle) { ecrire_chaine(t, cle); });
  t += "\n}";
  return t;
}

}  // namespace

nlohmann::ordered_json en_json(const Veille& v) {
  nlohmann::ordered_json o;
  o["id"] = v.id;
  o["dossier"] = v.dossier;
  o["projet"] = v.projet;
  o["projet_titre"] = v.projet_titre;
  o["pour_import"] = v.pour_import;
  return o;
}

std::vector<Veille> lister(Appli& app) {
  return app.etat<Veilles>().avec([](const Veilles& v) { return v.veilles; });
}

Resultat<Veille> ajouter(Appli& app, const fs::path& dossier, std::string projet, std::string projet_titre,
                         bool pour_import) {
  std::error_code ec;
  if (!fs::is_directory(dossier, ec)) return Erreur("Ce n'est pas un dossier.");
  const std::string texte = texte::remplacer_invalides(dossier.native());
  auto ajoutee = app.etat<Veilles>().avec([&](Veilles& etat) -> Resultat<Veille> {
    for (const auto& v : etat.veilles) {
      if (v.dossier == texte) return Erreur(fmt::format("Ce dossier est déjà veillé pour « {} ».", v.projet_titre));
    }
    for (const auto& v : etat.veilles) {
      if (commun::commence_par(texte, v.dossier) || commun::commence_par(v.dossier, texte)) {
        return Erreur(fmt::format("Ce dossier en contient un déjà veillé, ou y est contenu (« {} »).", v.projet_titre));
      }
    }
    etat.veilles.push_back({nouvel_id(), texte, std::move(projet), std::move(projet_titre), pour_import});
    return etat.veilles.back();
  });
  if (!ajoutee) return ajoutee;
  if (pour_import) {
    // What is there already never enters the plan: only what arrives later.
    app.etat<Veilles>().avec([&](Veilles& etat) {
      auto place = etat.vus.end();
      sons_presents(dossier, [&](std::string son) { place = std::next(etat.vus.emplace_hint(place, std::move(son))); });
    });
  }
  enregistrer(app);
  journal::ecrire(app, fmt::format("veille posée sur « {} » pour « {} »", ajoutee->dossier, ajoutee->projet_titre));
  return ajoutee;
}

void cesser(Appli& app, std::string_view id) {
  app.etat<Veilles>().avec([&](Veilles& etat) { std::erase_if(etat.veilles, [&](const Veille& v) { return v.id == id; }); });
  enregistrer(app);
  (void)emettre(app, EVENEMENT_VEILLES, lister(app));
}

std::string cle_vue(const Veille& v, const std::string& chemin, std::uint64_t taille, std::uint64_t modifie) {
  if (v.pour_import) return chemin;
  return fmt::format("{}|{}|{}", chemin, taille, modifie);
}

std::string texte_sur_disque(const SurDisque& d) { return document(d.veilles, d.vus); }

void enregistrer(Appli& app) {
  auto chemin = chemin_veilles(app);
  if (!chemin) return;
  // Written from the state itself: one pass over the keys, no copy of them.
  const auto texte = app.etat<Veilles>().avec([](const Veilles& etat) { return document(etat.veilles, etat.vus); });
  (void)fichiers::ecrire_atomique(*chemin, texte);
}

bool emettre(Appli& app, std::string_view evenement, const std::vector<Veille>& veilles) {
  nlohmann::ordered_json liste = nlohmann::ordered_json::array();
  for (const auto& v : veilles) liste.push_back(en_json(v));
  try {
    app.bureau().emettre(std::string(evenement), liste.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
  } catch (...) {
    return false;
  }
}

bool a_prendre(const fs::path& chemin) {
  return commun::est_audio(chemin) && !commun::nom_ignore(texte::remplacer_invalides(chemin.filename().native())) &&
         !commun::chemin_exclu(chemin);
}

std::optional<fs::path> chemin_veilles(Appli& app) { return fichiers::chemin(app, "veilles.json"); }

std::optional<SurDisque> lire_sur_disque(std::string_view texte) {
  auto json = commun::lire_json_strict(texte);
  if (!json || !json->is_object()) return std::nullopt;
  const nlohmann::json& objet = *json;
  auto vus = commun::textes_du_membre(objet, "vus");
  if (!vus || !objet.contains("veilles") || !objet.at("veilles").is_array()) return std::nullopt;
  SurDisque d;
  for (const auto& o : objet.at("veilles")) {
    auto v = lire_veille(o);
    if (!v) return std::nullopt;
    d.veilles.push_back(std::move(*v));
  }
  d.vus = std::move(*vus);
  return d;
}

// ---- Detection.

namespace {

using Instant = plateforme::Horloge::instant_t;

// What the file system says of a path, links followed.
struct Etat {
  bool regulier = false;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // whole seconds since 1970; 0 when earlier
};

std::optional<Etat> etat_de(const std::string& chemin) {
  struct stat st {};
  if (::stat(chemin.c_str(), &st) != 0) return std::nullopt;
  return Etat{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
              st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0};
}

struct Pris {
  std::string chemin;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
};

void noter(Appli& app, const std::string& chemin, Instant maintenant) {
  app.etat_ou_nouveau<Candidats>().avec([&](Candidats& c) { c.fichiers.try_emplace(chemin, Candidat{std::nullopt, maintenant}); });
}

// Phase 1: the candidates whose size held, not zero, for 3 whole seconds.
std::vector<Pris> complets(Appli& app) {
  const Instant maintenant = app.horloge().instant();
  std::vector<Pris> pris;
  app.etat_ou_nouveau<Candidats>().avec([&](Candidats& c) {
    for (auto it = c.fichiers.begin(); it != c.fichiers.end();) {
      auto e = etat_de(it->first);
      // Anything but a regular file (a pipe put in its place) is never opened.
      if (!e || !e->regulier) {
        it = c.fichiers.erase(it);
        continue;
      }
      Candidat& cand = it->second;
      if (!cand.taille || *cand.taille != e->taille) {
        cand.taille = e->taille;
        cand.depuis = maintenant;
      } else if (e->taille != 0 &&
                 std::chrono::duration_cast<std::chrono::seconds>(maintenant - cand.depuis) >= REPOS_FICHIER) {
        pris.push_back({it->first, e->taille, e->modifie});
        it = c.fichiers.erase(it);
        continue;
      }
      ++it;
    }
  });
  return pris;
}

// The components of a path, without empty or "." ones.
std::vector<std::string> composants(const fs::path& p) {
  std::vector<std::string> noms;
  for (const auto& c : p) {
    if (c.empty() || c == "." || c == "/") continue;
    noms.push_back(c.native());
  }
  return noms;
}

// The folder holding the file, relative to the watched folder; none directly in it.
std::optional<std::string> sous_dossier(const std::string& dossier, const std::string& chemin) {
  const auto d = composants(dossier);
  const auto c = composants(fs::path(chemin).parent_path());
  if (c.size() <= d.size() || !std::equal(d.begin(), d.end(), c.begin())) return std::nullopt;
  std::string texte;
  for (auto it = c.begin() + static_cast<std::ptrdiff_t>(d.size()); it != c.end(); ++it) {
    if (!texte.empty()) texte += '/';
    texte += *it;
  }
  if (texte.empty()) return std::nullopt;
  return texte::remplacer_invalides(texte);
}

// Into the watched folder's batch of the current plan (both made when
// missing); false when the batch lists the file already.
bool dans_le_plan(Appli& app, const Veille& v, const Pris& f) {
  return app.etat<importation::Importation>().avec([&](importation::Importation& imp) {
    if (!imp.plan) {
      imp.plan.emplace();
      imp.plan->racine = v.dossier;
    }
    auto& plan = *imp.plan;
    auto lot = std::find_if(plan.lots.begin(), plan.lots.end(), [&](const importation::Lot& l) { return l.dossier == v.dossier; });
    if (lot == plan.lots.end()) {
      importation::Lot l;
      l.id = nouvel_id();
      l.dossier = v.dossier;
      l.titre = importation::nom_fichier(v.dossier);
      l.projet = v.projet;
      l.projet_titre = v.projet_titre;
      l.a_creer = false;
      l.retenu = true;
      plan.lots.push_back(std::move(l));
      lot = std::prev(plan.lots.end());
    }
    auto& fichiers = lot->fichiers;
    if (std::any_of(fichiers.begin(), fichiers.end(), [&](const importation::FichierDuLot& x) { return x.chemin == f.chemin; })) {
      return false;
    }
    importation::FichierDuLot entree{f.chemin, importation::nom_fichier(f.chemin), sous_dossier(v.dossier, f.chemin),
                                     f.taille, f.modifie, importation::Sort::neuf};
    auto ordre = [](const importation::FichierDuLot& a, const importation::FichierDuLot& b) {
      return std::pair(a.sous_dossier.value_or(""), a.nom) < std::pair(b.sous_dossier.value_or(""), b.nom);
    };
    fichiers.insert(std::upper_bound(fichiers.begin(), fichiers.end(), entree, ordre), std::move(entree));
    plan.total_fichiers += 1;
    plan.total_octets += f.taille;
    return true;
  });
}

bool pour_l_import(Appli& app, const Veille& v, const Pris& f) {
  const auto empreinte = importation::empreinte(app, f.chemin, f.taille).value_or("");
  if (!empreinte.empty() && importation::deja_envoye(app, empreinte)) return false;
  if (!dans_le_plan(app, v, f)) return false;
  if (auto plan = importation::plan_courant(app)) importation::emettre_plan(app, *plan);
  const std::string nom = importation::nom_fichier(f.chemin);
  try {
    nlohmann::ordered_json charge;
    charge["nom"] = nom;
    charge["projet_titre"] = v.projet_titre;
    app.bureau().emettre("import-repere", charge.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    // A window that cannot hear it changes nothing: the plan holds the file.
  }
  journal::ecrire(app, fmt::format("surveillance : « {} » repéré pour « {} », en attente de validation", nom, v.projet_titre));
  return true;
}

bool pour_la_file(Appli& app, const Veille& v, const Pris& f) {
  auto tache = envois::nouvelle_tache(app, f.chemin);
  if (!tache) return false;
  tache->projet = v.projet;
  tache->projet_titre = v.projet_titre;
  tache->etat = envois::EtatTache::repere;
  return app.etat<envois::File>().avec([&](envois::File& file) {
    const bool tenue = std::any_of(file.taches.begin(), file.taches.end(), [&](const envois::Tache& t) {
      return t.chemin == tache->chemin && t.etat != envois::EtatTache::echec;
    });
    if (tenue) return false;
    file.taches.push_back(std::move(*tache));
    return true;
  });
}

}  // namespace

void noter_existants(Appli& app, const std::string& dossier) {
  const Instant maintenant = app.horloge().instant();
  app.etat_ou_nouveau<Candidats>().avec([&](Candidats& c) {
    auto place = c.fichiers.end();
    sons_presents(dossier, [&](std::string son) {
      place = std::next(c.fichiers.try_emplace(place, std::move(son), Candidat{std::nullopt, maintenant}));
    });
  });
}

void reperer(Appli& app) {
  const auto pris = complets(app);
  if (pris.empty()) return;
  const auto veilles = lister(app);
  std::size_t compte = 0;
  for (const auto& f : pris) {
    auto v = std::find_if(veilles.begin(), veilles.end(), [&](const Veille& w) { return commun::commence_par(f.chemin, w.dossier); });
    if (v == veilles.end()) continue;
    // Kept even when a later step drops the file: it is handled once.
    const bool nouveau = app.etat<Veilles>().avec(
        [&](Veilles& e) { return e.vus.insert(cle_vue(*v, f.chemin, f.taille, f.modifie)).second; });
    if (!nouveau) continue;
    if (v->pour_import ? pour_l_import(app, *v, f) : pour_la_file(app, *v, f)) ++compte;
  }
  if (compte == 0) return;
  enregistrer(app);
  envois::enregistrer(app);
  journal::ecrire(app, fmt::format("veille : {} fichier(s) repéré(s), en attente de ton accord", compte));
}

// ---- The watch thread.

namespace {

class Fil {
 public:
  Fil(Appli& app, std::shared_ptr<plateforme::Horloge> horloge, std::unique_ptr<plateforme::Notificateur> n)
      : app_(app), horloge_(std::move(horloge)), notificateur_(std::move(n)) {}

  // Watches what the list holds, drops what it no longer holds. Without any
  // watch no notifier is held: the system gives each user few of them.
  // False when one is needed and cannot be made.
  bool accorder() {
    std::set<std::string> voulus;
    for (const auto& v : lister(app_)) {
      if (!texte::rogner(v.dossier).empty()) voulus.insert(v.dossier);
    }
    if (voulus.empty()) {
      for (const auto& d : guettes_) notificateur_->cesser(fs::path(d));
      notificateur_.reset();
      guettes_.clear();
      echecs_.clear();
      return true;
    }
    if (!notificateur_) {
      auto cree = changements(app_).creer(horloge_);
      if (!cree) {
        journal::ecrire(app_, fmt::format("veille impossible : {}", cree.error()));
        return false;
      }
      notificateur_ = std::move(*cree);
      guettes_.clear();
    }
    for (const auto& d : voulus) {
      if (guettes_.contains(d)) continue;
      auto g = notificateur_->guetter(fs::path(d), true);
      if (g) {
        guettes_.insert(d);
        echecs_.erase(d);
        journal::ecrire(app_, fmt::format("veille active sur « {} »", d));
        noter_existants(app_, d);
        continue;
      }
      // Tried again at every cycle, but said once per failure.
      auto [it, nouveau] = echecs_.try_emplace(d, g.error());
      if (nouveau || it->second != g.error()) {
        it->second = g.error();
        journal::ecrire(app_, fmt::format("veille en attente sur « {} » : {}", d, g.error()));
      }
    }
    for (auto it = guettes_.begin(); it != guettes_.end();) {
      if (voulus.contains(*it)) {
        ++it;
        continue;
      }
      notificateur_->cesser(fs::path(*it));
      it = guettes_.erase(it);
    }
    std::erase_if(echecs_, [&](const auto& e) { return !voulus.contains(e.first); });
    return true;
  }

  // The next message, or a plain wait on the clock without a notifier.
  plateforme::Message recevoir(plateforme::Horloge::duree delai) {
    if (notificateur_) return notificateur_->recevoir(delai);
    horloge_->dormir(delai);
    return {};
  }

  void traiter(const plateforme::Message& m) {
    using Nature = plateforme::Message::Nature;
    if (m.sorte != plateforme::Message::Sorte::Evenement) return;
    const Instant maintenant = app_.horloge().instant();
    for (const auto& p : m.chemins) {
      const std::string chemin = texte::remplacer_invalides(p.native());
      if (guettes_.contains(chemin)) {
        // The watched folder itself: gone or replaced, it is watched again
        // when it comes back; otherwise events were lost, so look at all of it.
        std::error_code ec;
        if (!fs::is_directory(p, ec)) {
          notificateur_->cesser(p);
          guettes_.erase(chemin);
        } else {
          noter_existants(app_, chemin);
        }
        continue;
      }
      if (m.nature == Nature::Suppression) continue;
      auto e = etat_de(chemin);
      if (e && e->regulier && a_prendre(p)) noter(app_, chemin, maintenant);
    }
  }

 private:
  Appli& app_;
  std::shared_ptr<plateforme::Horloge> horloge_;
  std::unique_ptr<plateforme::Notificateur> notificateur_;
  std::set<std::string> guettes_;
  std::map<std::string, std::string> echecs_;  // folder → the failure last logged
};

}  // namespace

void fil(Appli& app, OptionsFil options) {
  const auto horloge = app.horloge_partagee();
  auto cree = changements(app).creer(horloge);
  if (!cree) {
    journal::ecrire(app, fmt::format("veille impossible : {}", cree.error()));
    return;
  }
  Fil etat(app, horloge, std::move(*cree));
  Instant prochaine = horloge->instant();
  for (;;) {
    try {
      if (!etat.accorder()) return;
    } catch (...) {
      app.panique("veille::fil", std::current_exception());
    }
    // Only the notifier and the clock while waiting: the application may go meanwhile.
    std::vector<plateforme::Message> recus;
    const Instant fin = horloge->instant() + ATTENTE_EVENEMENTS;
    auto attendre = [&] {
      for (;;) {
        const auto reste = fin - horloge->instant();
        if (reste <= plateforme::Horloge::duree::zero()) return;
        auto m = etat.recevoir(reste);
        if (m.sorte == plateforme::Message::Sorte::Delai) return;
        // A channel gone gives nothing more: the cycle still lasts its time.
        if (m.sorte == plateforme::Message::Sorte::Ferme) return horloge->dormir_jusqua(fin);
        if (m.sorte == plateforme::Message::Sorte::Evenement) recus.push_back(std::move(m));
      }
    };
    if (options.hors_tour) {
      if (!options.hors_tour(attendre)) return;
    } else {
      attendre();
    }
    try {
      for (const auto& m : recus) etat.traiter(m);
      if (horloge->instant() >= prochaine) {
        prochaine = horloge->instant() + ECART_PASSES;
        reperer(app);
      }
    } catch (...) {
      app.panique("veille::fil", std::current_exception());
    }
  }
}

}  // namespace vrix::veille
