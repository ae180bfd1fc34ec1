/*
 * Holds the upload queue: adds and retries its tasks, converts them to and from JSON, saves them
 * and announces them to the interface. A change is made inside `avec` on the shared state, then
 * `enregistrer` announces a copy and writes the file. Direct uploads live in a second list that
 * joins the queue in snapshots but not in the saved file. The pause flag is global and goes out
 * with each snapshot. `reprendre` makes a list startable again, using the volume functions to tell
 * a missing file from an absent disk.
 */
#include "envois/file.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "noyau/drapeaux.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_ordonne.hpp"
#include "service/raison.hpp"

namespace vrix::envois {

namespace {

// In the order of `EtatTache`: `nom_etat` indexes by the enumerator's value and `etat_de_nom`
// casts the position back. These names are also what the saved tasks carry, so after a rename
// `lire_taches` would refuse a list holding the old one.
constexpr std::array<std::string_view, 6> ETATS = {"aiguillage", "repere", "attente", "encours", "fait", "echec"};

using Json = nlohmann::json;

bool texte(const Json& o, const char* cle) { return o.contains(cle) && o[cle].is_string(); }
// In parsed JSON, a negative number or one with a fraction is not unsigned and is refused here.
bool naturel(const Json& o, const char* cle) { return o.contains(cle) && o[cle].is_number_unsigned(); }
// An absent key and a null one are treated alike; a value of the wrong type is refused.
bool facultatif(const Json& o, const char* cle, bool (*du_type)(const Json&, const char*)) {
  return !o.contains(cle) || o[cle].is_null() || du_type(o, cle);
}
std::optional<std::string> texte_facultatif(const Json& o, const char* cle) {
  if (!o.contains(cle) || o[cle].is_null()) return std::nullopt;
  return o[cle].get<std::string>();
}

std::optional<EnvoiOuvert> lire_envoi(const Json& o) {
  if (!o.is_object() || !texte(o, "chemin") || !texte(o, "envoi_id") || !naturel(o, "taille_morceau") ||
      !naturel(o, "taille") || !naturel(o, "modifie")) {
    return std::nullopt;
  }
  return EnvoiOuvert{o["chemin"].get<std::string>(), o["envoi_id"].get<std::string>(),
                     o["taille_morceau"].get<std::uint64_t>(), o["taille"].get<std::uint64_t>(),
                     o["modifie"].get<std::uint64_t>()};
}

// Types are checked before values are fetched, because `get` throws on a mismatch, whereas a bad
// task must come back as nullopt.
std::optional<Tache> lire_tache(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  for (const char* cle : {"id", "chemin", "nom", "projet", "projet_titre", "etat"}) {
    if (!texte(o, cle)) return std::nullopt;
  }
  for (const char* cle : {"taille", "envoye", "essais"}) {
    if (!naturel(o, cle)) return std::nullopt;
  }
  for (const char* cle : {"message", "fichier_id", "chemin_r2", "empreinte", "dossier_id"}) {
    if (!facultatif(o, cle, texte)) return std::nullopt;
  }
  if (!facultatif(o, "depuis", naturel)) return std::nullopt;
  Tache t;
  const auto etat = etat_de_nom(o["etat"].get<std::string>());
  if (!etat) return std::nullopt;
  t.etat = *etat;
  // `get` to 32 bits narrows silently: 4294967296 would be read as 0 attempts.
  if (o["essais"].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // No open upload is fine, but a malformed one refuses the whole task.
  if (o.contains("envoi") && !o["envoi"].is_null()) {
    t.envoi = lire_envoi(o["envoi"]);
    if (!t.envoi) return std::nullopt;
  }
  t.id = o["id"].get<std::string>();
  t.chemin = o["chemin"].get<std::string>();
  t.nom = o["nom"].get<std::string>();
  t.taille = o["taille"].get<std::uint64_t>();
  t.projet = o["projet"].get<std::string>();
  t.projet_titre = o["projet_titre"].get<std::string>();
  t.envoye = o["envoye"].get<std::uint64_t>();
  t.message = texte_facultatif(o, "message");
  t.essais = o["essais"].get<std::uint32_t>();
  if (o.contains("depuis") && !o["depuis"].is_null()) t.depuis = o["depuis"].get<std::uint64_t>();
  t.fichier_id = texte_facultatif(o, "fichier_id");
  t.chemin_r2 = texte_facultatif(o, "chemin_r2");
  t.empreinte = texte_facultatif(o, "empreinte");
  t.dossier_id = texte_facultatif(o, "dossier_id");
  return t;
}

template <class T>
nlohmann::ordered_json ou_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Keys come out in the order they are set here. Missing values are written as null, which
// `lire_tache` reads back as none.
nlohmann::ordered_json tache_en_json(const Tache& t) {
  auto o = commun::objet_ordonne(16);
  o["id"] = t.id;
  o["chemin"] = t.chemin;
  o["nom"] = t.nom;
  o["taille"] = t.taille;
  o["projet"] = t.projet;
  o["projet_titre"] = t.projet_titre;
  o["etat"] = nom_etat(t.etat);
  o["envoye"] = t.envoye;
  o["message"] = ou_null(t.message);
  o["essais"] = t.essais;
  o["depuis"] = ou_null(t.depuis);
  if (t.envoi) {
    auto e = commun::objet_ordonne(5);
    e["chemin"] = t.envoi->chemin;
    e["envoi_id"] = t.envoi->envoi_id;
    e["taille_morceau"] = t.envoi->taille_morceau;
    e["taille"] = t.envoi->taille;
    e["modifie"] = t.envoi->modifie;
    o["envoi"] = std::move(e);
  } else {
    o["envoi"] = nullptr;
  }
  o["fichier_id"] = ou_null(t.fichier_id);
  o["chemin_r2"] = ou_null(t.chemin_r2);
  o["empreinte"] = ou_null(t.empreinte);
  o["dossier_id"] = ou_null(t.dossier_id);
  return o;
}

std::string nouvel_uuid() {
  // One generator per thread, as a shared one would need a lock.
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// Held from the copy of the list to the rename: an older copy never lands
// over a newer one, and two writers never share the temporary file.
std::mutex& verrou_ecriture() {
  static std::mutex v;
  return v;
}

Partage<File>& file(Appli& app) { return app.etat<File>(); }
Partage<Directs>& directs(Appli& app) { return app.etat_ou_nouveau<Directs>(); }

// Tasks in `aiguillage` or `repere` stay out of the snapshot, both its list and its totals, though
// they are saved and sent with the full list.
bool listee(EtatTache e) {
  return e == EtatTache::attente || e == EtatTache::encours || e == EtatTache::fait || e == EtatTache::echec;
}

}  // namespace

std::string_view nom_etat(EtatTache etat) { return ETATS[static_cast<std::size_t>(etat)]; }

std::optional<EtatTache> etat_de_nom(std::string_view nom) {
  const auto it = std::ranges::find(ETATS, nom);
  if (it == ETATS.end()) return std::nullopt;
  return static_cast<EtatTache>(it - ETATS.begin());
}

std::optional<fs::path> chemin_fichier(Appli& app) { return fichiers::chemin(app, "envois.json"); }

std::optional<fs::path> chemin_suspendus(Appli& app) { return fichiers::chemin(app, "envois-suspendus"); }

// All or nothing: a single unreadable task refuses the list. An empty array is a valid, empty
// list, distinct from nullopt.
std::optional<std::vector<Tache>> lire_taches(const Json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<Tache> taches;
  for (const auto& o : json) {
    auto t = lire_tache(o);
    if (!t) return std::nullopt;
    taches.push_back(std::move(*t));
  }
  return taches;
}

nlohmann::ordered_json en_json(const std::vector<Tache>& taches) {
  auto tableau = nlohmann::ordered_json::array();
  for (const auto& t : taches) tableau.push_back(tache_en_json(t));
  return tableau;
}

// Text that is not valid UTF-8 is written with replacement characters, where the default handler
// would throw and nothing would be saved.
std::string texte_fichier(const std::vector<Tache>& taches) {
  return en_json(taches).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives no task for a file that cannot be measured, is empty or has no final name. The project and
// the state are left for the caller to set.
std::optional<Tache> nouvelle_tache(Appli& app, const fs::path& chemin) {
  std::error_code ec;
  const auto taille = fs::file_size(chemin, ec);
  if (ec || taille == 0) return std::nullopt;
  const auto nom = commun::nom_final(chemin);
  if (!nom) return std::nullopt;
  Tache t;
  t.id = nouvel_uuid();
  t.chemin = texte::remplacer_invalides(chemin.string());
  t.nom = texte::remplacer_invalides(*nom);
  t.taille = taille;
  t.depuis = commun::maintenant(app);
  return t;
}

std::size_t ajouter_fichiers(Appli& app, const std::vector<fs::path>& chemins, const std::string& projet,
                             const std::string& projet_titre) {
  std::size_t ajoutes = 0;
  file(app).avec([&](File& f) {
    for (const auto& chemin : chemins) {
      const auto texte = texte::remplacer_invalides(chemin.string());
      // Compared in the converted form that `nouvelle_tache` stores. Since tasks are pushed inside
      // this same loop, a path given twice is added once. The `<` relies on the enumerators'
      // order: a task in `fait` or `echec` does not prevent adding the file again, nor does one
      // for another project.
      const bool deja = std::ranges::any_of(f.taches, [&](const Tache& t) {
        return t.chemin == texte && t.projet == projet && t.etat < EtatTache::fait;
      });
      if (deja) continue;
      auto t = nouvelle_tache(app, chemin);
      if (!t) continue;
      t->projet = projet;
      t->projet_titre = projet_titre;
      t->etat = EtatTache::attente;
      f.taches.push_back(std::move(*t));
      ++ajoutes;
    }
  });
  // Called after `avec` has returned, since it takes its own copy of the same state. It runs even
  // when nothing was added.
  enregistrer(app);
  return ajoutes;
}

// Both announcements describe the same copy. The write comes last and takes a fresh copy under its
// own lock, so the file may already hold a later change than the events did.
void enregistrer(Appli& app) {
  auto copie = file(app).copie().taches;
  annoncer_file(app, copie);
  annoncer_liste(app, copie);
  ecrire_fichier(app);
}

// Without a path nothing is written, and a failed write is not reported. Each save holds the whole
// queue, so the next one that succeeds makes up for it.
void ecrire_fichier(Appli& app) {
  std::lock_guard l(verrou_ecriture());
  const auto chemin = chemin_fichier(app);
  if (!chemin) return;
  const auto copie = file(app).copie().taches;
  (void)fichiers::ecrire_atomique(*chemin, texte_fichier(copie));
}

// The list is taken by value because the direct uploads are appended to it; the caller's list,
// which `enregistrer` announces next, stays free of them.
void annoncer_file(Appli& app, std::vector<Tache> taches) {
  auto d = directs(app).copie().taches;
  taches.insert(taches.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
  app.bureau().emettre(std::string(EVENEMENT_ENVOIS), instantane(taches, suspendu.load()).dump());
}

void annoncer(Appli& app) {
  app.bureau().emettre(std::string(EVENEMENT_ENVOIS), instantane(taches_et_directs(app), suspendu.load()).dump());
}

void annoncer_liste(Appli& app, const std::vector<Tache>& taches) {
  std::string charge;
  // `dump` with its default handler throws on text that is not UTF-8; no event goes out then,
  // while the saved file gets replacement characters.
  try {
    charge = en_json(taches).dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  app.bureau().emettre(std::string(EVENEMENT_FILE_CHANGEE), charge);
}

std::vector<Tache> taches_et_directs(Appli& app) {
  auto taches = file(app).copie().taches;
  auto d = directs(app).copie().taches;
  taches.insert(taches.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
  return taches;
}

// Counts and lists the tasks in one pass. The pause comes from the argument, but the rate is read
// from `barre::debit` at the time of the call.
Json instantane(const std::vector<Tache>& taches, bool en_pause) {
  std::uint64_t en_cours = 0, en_attente = 0, erreurs = 0, faits = 0, restants = 0;
  Json liste = Json::array();
  for (const auto& t : taches) {
    if (!listee(t.etat)) continue;
    switch (t.etat) {
      case EtatTache::attente: ++en_attente; break;
      case EtatTache::encours: ++en_cours; break;
      case EtatTache::fait: ++faits; break;
      // Can only be `echec`, as `listee` has let just four states through.
      default: ++erreurs; break;
    }
    if (t.etat == EtatTache::attente || t.etat == EtatTache::encours) {
      // The test keeps the unsigned subtraction from wrapping when more was counted than the size.
      // Tasks at 400 of 1000 and 0 of 500 leave 1100; one at 120 of 100 adds 0.
      restants += t.envoye < t.taille ? t.taille - t.envoye : 0;
    }
    Json o;
    o["id"] = t.id;
    o["nom"] = t.nom;
    o["projet"] = t.projet;
    o["projet_titre"] = t.projet_titre;
    o["etat"] = nom_etat(t.etat);
    o["taille"] = t.taille;
    o["envoye"] = t.envoye;
    o["message"] = t.message ? Json(miroir::raison_courte(*t.message)) : Json(nullptr);
    o["essais"] = t.essais;
    o["depuis"] = t.depuis ? Json(*t.depuis) : Json(nullptr);
    liste.push_back(std::move(o));
  }
  Json s;
  s["suspendu"] = en_pause;
  s["en_cours"] = en_cours;
  s["en_attente"] = en_attente;
  s["erreurs"] = erreurs;
  s["faits"] = faits;
  s["octets_restants"] = restants;
  s["octets_par_seconde"] = barre::debit.load();
  s["taches"] = std::move(liste);
  return s;
}

// An empty `envoi` erases the one noted. The file is written so that the upload survives a
// restart, but no event is sent, as the snapshot does not show this field. An unknown id writes
// nothing.
void noter_envoi_ouvert(Appli& app, std::string_view id, std::optional<EnvoiOuvert> envoi) {
  const bool trouvee = file(app).avec([&](File& f) {
    bool vue = false;
    for (auto& t : f.taches) {
      if (t.id != id) continue;
      t.envoi = envoi;
      vue = true;
    }
    return vue;
  });
  if (trouvee) ecrire_fichier(app);
}

// Puts the task back in waiting whatever its state, with its counters and message cleared. `envoi`
// is left alone, so an upload already opened stays noted. An unknown id returns false, with
// nothing saved or announced.
bool reessayer(Appli& app, std::string_view id) {
  const auto maintenant = commun::maintenant(app);
  const bool trouvee = file(app).avec([&](File& f) {
    bool vue = false;
    for (auto& t : f.taches) {
      if (t.id != id) continue;
      t.etat = EtatTache::attente;
      t.essais = 0;
      t.envoye = 0;
      t.message.reset();
      t.depuis = maintenant;
      vue = true;
    }
    return vue;
  });
  if (!trouvee) return false;
  enregistrer(app);
  return true;
}

void suspendre(Appli& app, bool suspendre) {
  // Set before `enregistrer`, whose snapshot reads this flag; the other way round, the event would
  // show the old pause.
  suspendu.store(suspendre);
  // The marker carries the pause over a restart; failing to write it only loses that.
  if (auto marqueur = chemin_suspendus(app)) {
    if (suspendre) {
      (void)fichiers::ecrire_atomique(*marqueur, "1");
    } else {
      // The error is dropped: resuming with no marker present is not a failure.
      std::error_code ec;
      fs::remove(*marqueur, ec);
    }
  }
  journal::ecrire(app, suspendre ? "envois suspendus" : "envois repris");
  enregistrer(app);
}

// Removes the entry however the scope is left, exceptions included, then announces, so the
// snapshot no longer lists it. With no application there is nothing to remove.
EnvoiDirect::~EnvoiDirect() {
  if (app_ == nullptr) return;
  directs(*app_).avec([&](Directs& d) { std::erase_if(d.taches, [&](const Tache& t) { return t.id == id_; }); });
  annoncer(*app_);
}

// The entry lives as long as the returned guard: a caller that discards it sees the upload vanish
// from the list at once.
EnvoiDirect ouvrir_envoi_direct(Appli& app, const std::string& projet, const std::string& projet_titre,
                                const fs::path& chemin, std::uint64_t taille) {
  Tache t;
  // The prefix sets these ids apart from the queue's bare UUIDs. `reessayer` and
  // `noter_envoi_ouvert` search the queue alone and do not find them.
  t.id = "direct-" + nouvel_uuid();
  t.chemin = texte::remplacer_invalides(chemin.string());
  t.nom = texte::remplacer_invalides(commun::nom_final(chemin).value_or(""));
  t.projet = projet;
  t.projet_titre = projet_titre;
  t.taille = taille;
  t.etat = EtatTache::encours;
  t.essais = 1;
  // `depuis` is unsigned; a clock set before its epoch leaves it empty.
  if (app.horloge().maintenant().time_since_epoch().count() >= 0) t.depuis = commun::maintenant(app);
  // Made before the push, while `t.id` is still there to copy, and so that an exception from the
  // push or the announcement still removes the entry.
  EnvoiDirect garde(app, t.id);
  directs(app).avec([&](Directs& d) { d.taches.push_back(std::move(t)); });
  annoncer(app);
  return garde;
}

// Only ASCII letters are lowered, independently of the locale: "AIFF" finds "aiff". A missing,
// unlisted or non-UTF-8 extension gets the generic type.
std::string type_mime(const fs::path& chemin) {
  auto ext = commun::extension_brute(chemin);
  if (!ext || !texte::utf8_valide(*ext)) return "application/octet-stream";
  std::string e = *ext;
  for (auto& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 13> TYPES = {{
      {"wav", "audio/wav"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"aifc", "audio/aiff"},
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"alac", "audio/mp4"}, {"aac", "audio/aac"},
      {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"opus", "audio/opus"}, {"flac", "audio/flac"},
      {"caf", "audio/x-caf"},
  }};
  for (const auto& [x, type] : TYPES) {
    if (x == e) return std::string(type);
  }
  return "application/octet-stream";
}

// With no volumes registered the list is empty, so `volume_absent` is false for every path and
// `reprendre` drops the missing files.
Volumes volumes(Appli& app) {
  if (auto* v = app.essayer_etat<Volumes>()) return v->copie();
  return {};
}

// Works on the text of the path without touching the disk, so it also answers for a volume that is
// gone. With a root "/Volumes" of depth 1, "/Volumes/Disque/a.wav" gives "/Volumes/Disque".
std::optional<fs::path> point_de_montage(const fs::path& chemin, const Volumes& volumes) {
  const fs::path normal = chemin.lexically_normal();
  for (const auto& r : volumes.racines) {
    const fs::path relatif = normal.lexically_relative(r.dossier);
    // Empty when the two paths cannot be related, ".." when the path lies outside this root.
    if (relatif.empty() || *relatif.begin() == "..") continue;
    fs::path point = r.dossier;
    std::size_t noms = 0;
    for (const auto& c : relatif) {
      if (noms == r.profondeur) break;
      // The path is the root itself, or ends before the depth is reached; `noms` then falls short
      // and this root gives nothing.
      if (c == "." || c.empty()) break;
      point /= c;
      ++noms;
    }
    // The mount point itself, or a folder above it, lies on no volume.
    if (noms == r.profondeur && point != normal) return point;
  }
  return std::nullopt;
}

bool volume_absent(const fs::path& chemin, const Volumes& volumes) {
  const auto point = point_de_montage(chemin, volumes);
  if (!point) return false;
  std::error_code ec;
  fs::directory_iterator it(*point, ec);
  // A mount point that cannot be opened and one that is an empty folder both count as an absent
  // volume.
  return ec || it == fs::directory_iterator();
}

// Works on the caller's list in place, without saving or announcing it.
void reprendre(Appli& app, std::vector<Tache>& taches) {
  for (auto& t : taches) {
    if (t.etat != EtatTache::encours) continue;
    t.etat = EtatTache::attente;
    // An interrupted task counts its bytes from zero again, but keeps the `envoi` noted for it.
    t.envoye = 0;
  }
  const Volumes v = volumes(app);
  std::erase_if(taches, [&](const Tache& t) {
    // `status` follows symbolic links, so a link whose target is gone counts as missing.
    std::error_code ec;
    (void)fs::status(t.chemin, ec);
    if (!ec) return false;
    // Asked before removal: a file on an unplugged disk cannot be told from a deleted one by its
    // own path, and its task must wait for the disk.
    if (volume_absent(t.chemin, v)) {
      journal::ecrire(app, fmt::format("envois : « {} » sur un volume absent, gardé jusqu'à son retour", texte::remplacer_invalides(t.chemin)));
      return false;
    }
    journal::ecrire(app, fmt::format("envois : « {} » n'existe plus, retiré de la file", texte::remplacer_invalides(t.chemin)));
    return true;
  });
  for (auto& t : taches) {
    if (t.etat != EtatTache::repere) continue;
    std::error_code ec;
    const auto taille = fs::file_size(t.chemin, ec);
    // On failure `file_size` returns the largest possible value, so the old size is replaced only
    // when the call succeeded.
    if (!ec) t.taille = taille;
  }
}

}  // namespace vrix::envois
