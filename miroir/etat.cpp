/*
 * Stores one JSON state per organisation in the data folder, lists the stored states and switches
 * a folder's mirror on. Writes meet in ecrire_fichier_tenu, under one process-wide lock: the text
 * goes to a temporary file, is forced to disk, then renamed over the target. Reads take no lock
 * and rely on that rename to see a whole file. etats merges the older single file with the files
 * per organisation and filters the result; etat_de, modifier_etat and lancer_boucle all build on
 * it. activer must store the state before it calls lancer_boucle, which starts nothing unless it
 * finds an active folder on disk.
 */
#include "miroir/etat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/studio.hpp"

namespace vrix::miroir {

namespace {

using nlohmann::json;

// One lock for every state write of the process: all writers of one
// organisation share the temporary name, and two of them interleaving in it
// would leave a broken state that reads as absent. An edit holds it from its
// read to its write, so that no other write falls in between.
std::mutex& verrou_ecritures() {
  // This mutex is not recursive. Code that already holds it, including the function given to
  // modifier_etat, must not call ecrire_etat, ecrire_etat_fichier or modifier_etat, or it would
  // deadlock; the functions ending in _tenu exist for that case.
  static std::mutex v;
  return v;
}

// A missing key is a success and leaves `sortie` at its default. False means that the key is there
// with another type, null included.
bool texte_de(const json& o, std::string_view cle, std::string& sortie) {
  auto it = o.find(cle);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  sortie = it->get<std::string>();
  return true;
}

bool entier_de(const json& o, std::string_view cle, std::uint64_t& sortie) {
  auto it = o.find(cle);
  if (it == o.end()) return true;
  // Refuses -1 and 1.0 alike: the parser marks a number as unsigned when it is a whole number
  // without a minus sign.
  if (!it->is_number_unsigned()) return false;
  sortie = it->get<std::uint64_t>();
  return true;
}

bool liste_de(const json& o, std::string_view cle, std::vector<std::string>& sortie) {
  if (!o.contains(cle)) return true;
  auto l = commun::textes_du_membre(o, cle);
  if (!l) return false;
  sortie = std::move(*l);
  return true;
}

// Every byte written and forced to disk; false on the first failure.
bool ecrire_et_forcer(const fs::path& chemin, std::string_view octets) {
  // O_TRUNC lets a temporary file left behind under the same process number be reused, without its
  // old tail staying after the new text.
  const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  // write may take fewer bytes than asked: if 4 of 10 go through, the view shrinks to the other 6
  // and the loop goes on. A signal that interrupts it before any byte is written is no failure.
  while (ok && !octets.empty()) {
    const ssize_t n = ::write(fd, octets.data(), octets.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could turn forever without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    octets.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the caller renames the file, or a power cut could leave the
  // final name on an empty or partial file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failure as well, so the descriptor is released on every path; an error reported
  // this late still makes the write fail.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::optional<fs::path> chemin_donnees(Appli& app, std::string_view nom) { return fichiers::chemin(app, nom); }

std::string maintenant(Appli& app) { return std::to_string(commun::maintenant(app)); }

std::optional<std::string> serialiser_etat(const Etat& e) {
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the keys in the file. The plain json type would sort them by name.
  nlohmann::ordered_json o;
  o["org"] = e.org;
  o["racine"] = e.racine;
  o["actif"] = e.actif;
  // The key is written as null rather than left out; analyser_etat reads both forms as no value.
  o["arrete"] = e.arrete ? nlohmann::ordered_json(*e.arrete) : nlohmann::ordered_json(nullptr);
  o["fichiers_total"] = e.fichiers_total;
  o["octets_total"] = e.octets_total;
  o["fichiers_faits"] = e.fichiers_faits;
  o["octets_faits"] = e.octets_faits;
  o["passe"] = e.passe;
  o["echecs"] = e.echecs;
  o["ranges_ailleurs"] = e.ranges_ailleurs;
  o["hors_projet"] = e.hors_projet;
  o["vides"] = e.vides;
  o["maj"] = e.maj;
  try {
    // dump throws on text that is not UTF-8, and the exception must stop here, since writers
    // expect none instead.
    return o.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<Etat> analyser_etat(std::string_view texte) {
  auto lu = commun::lire_json_strict(texte);
  if (!lu || !lu->is_object()) return std::nullopt;
  const json& o = *lu;
  auto org = o.find("org");
  auto racine = o.find("racine");
  auto actif = o.find("actif");
  // These three keys are required. The others may be missing and then keep the defaults of Etat,
  // but a wrong type in one of them refuses the whole record.
  if (org == o.end() || !org->is_string() || racine == o.end() || !racine->is_string() || actif == o.end() ||
      !actif->is_boolean()) {
    return std::nullopt;
  }
  Etat e;
  e.org = org->get<std::string>();
  e.racine = racine->get<std::string>();
  e.actif = actif->get<bool>();
  if (auto a = o.find("arrete"); a != o.end() && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    e.arrete = a->get<std::string>();
  }
  // Read at full width so that the range can be checked before narrowing: 256 cast straight to 8
  // bits would become 0 and pass for a valid value.
  std::uint64_t passe = 0;
  if (!entier_de(o, "fichiers_total", e.fichiers_total) || !entier_de(o, "octets_total", e.octets_total) ||
      !entier_de(o, "fichiers_faits", e.fichiers_faits) || !entier_de(o, "octets_faits", e.octets_faits) ||
      !entier_de(o, "passe", passe) || passe > 255 || !entier_de(o, "echecs", e.echecs) ||
      !liste_de(o, "ranges_ailleurs", e.ranges_ailleurs) || !liste_de(o, "hors_projet", e.hors_projet) ||
      !liste_de(o, "vides", e.vides) || !texte_de(o, "maj", e.maj)) {
    return std::nullopt;
  }
  e.passe = static_cast<std::uint8_t>(passe);
  return e;
}

std::optional<Etat> lire_etat_fichier(const fs::path& chemin) {
  auto octets = fichiers::lire_tout(chemin);
  if (!octets) return std::nullopt;
  return analyser_etat(*octets);
}

namespace {

// The caller holds the state lock.
void ecrire_fichier_tenu(const fs::path& chemin, const Etat& etat) {
  // Nothing rather than an empty file when the record cannot be written.
  auto octets = serialiser_etat(etat);
  if (!octets) return;
  fs::path temporaire = chemin;
  // Turns "miroir-x.json" into "miroir-x.json.4242" for process 4242. It stays in the target's
  // folder, so the rename does not cross file systems, and it no longer ends in ".json", so etats
  // skips it.
  temporaire.replace_extension(fmt::format("json.{}", ::getpid()));
  std::error_code ec;
  if (!ecrire_et_forcer(temporaire, *octets)) {
    fs::remove(temporaire, ec);
    return;
  }
  // The rename replaces the target in one step: a reader without the lock gets the old state or
  // the new one, whole. On failure the old file stays and the temporary one is removed.
  fs::rename(temporaire, chemin, ec);
  if (ec) fs::remove(temporaire, ec);
}

// The file name is made of `org`: anything but an identifier could name
// another file, or one outside the data folder.
void ecrire_etat_tenu(Appli& app, const Etat& etat) {
  if (!texte::est_uuid(etat.org)) return;
  if (auto ancien = chemin_donnees(app, NOM_ANCIEN_ETAT)) {
    std::error_code ec;
    if (fs::exists(*ancien, ec)) {
      // The older file holds a single organisation. It is refreshed when that is the one being
      // written; otherwise writing here would wipe another organisation's state.
      if (auto lu = lire_etat_fichier(*ancien); lu && lu->org == etat.org) ecrire_fichier_tenu(*ancien, etat);
    }
  }
  if (auto chemin = chemin_donnees(app, fmt::format("miroir-{}.json", etat.org))) ecrire_fichier_tenu(*chemin, etat);
}

}  // namespace

void ecrire_etat_fichier(const fs::path& chemin, const Etat& etat) {
  std::lock_guard verrou(verrou_ecritures());
  ecrire_fichier_tenu(chemin, etat);
}

void ecrire_etat(Appli& app, const Etat& etat) {
  std::lock_guard verrou(verrou_ecritures());
  ecrire_etat_tenu(app, etat);
}

std::optional<Etat> modifier_etat(Appli& app, std::string_view org, const std::function<void(Etat&)>& f,
                                  bool creer) {
  if (!texte::est_uuid(org)) return std::nullopt;
  std::lock_guard verrou(verrou_ecritures());
  // etat_de takes no lock, so calling it here cannot deadlock. It also answers none for an
  // unreadable state or one inside the studio's folder, and with `creer` those start from an empty
  // state too.
  std::optional<Etat> e = etat_de(app, org);
  if (!e) {
    if (!creer) return std::nullopt;
    e = Etat{};
    e->org = std::string(org);
  }
  f(*e);
  // Put back after the edit, because the name of the written file comes from this field: `f`
  // cannot send the state to another organisation's file.
  e->org = std::string(org);
  ecrire_etat_tenu(app, *e);
  return e;
}

asio::awaitable<std::optional<Etat>> modifier_etat_attendu(Appli& app, std::string org, std::function<void(Etat&)> f,
                                                           bool creer) {
  // `org` and `f` are taken by value so that they live in the coroutine's frame until the blocking
  // call ends; the lambda refers to them there. `app` is a reference and must outlive the wait.
  co_return co_await app.bloquant([&] { return modifier_etat(app, org, f, creer); });
}

asio::awaitable<std::vector<Etat>> etats_attendus(Appli& app) {
  co_return co_await app.bloquant([&app] { return etats(app); });
}

asio::awaitable<std::optional<Etat>> etat_de_attendu(Appli& app, std::string org) {
  co_return co_await app.bloquant([&] { return etat_de(app, org); });
}

std::vector<Etat> etats(Appli& app) {
  // Keyed by the organisation stored inside the file, whatever the file is called. The map also
  // gives the sorted order of the result.
  std::map<std::string, Etat> par_org;
  auto ancien = chemin_donnees(app, NOM_ANCIEN_ETAT);
  if (ancien) {
    // The older file goes in first, so that a file per organisation read below replaces it through
    // insert_or_assign.
    if (auto e = lire_etat_fichier(*ancien)) {
      std::string org = e->org;
      par_org.insert_or_assign(std::move(org), std::move(*e));
    }
    std::error_code ec;
    fs::directory_iterator it(ancien->parent_path(), ec);
    // Errors go to `ec` and end the loop without throwing, so a folder that cannot be listed
    // leaves just what was read before.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string nom = it->path().filename().native();
      // The dash keeps "miroir.json" from being read a second time, and the ending rules out
      // temporary files such as "miroir-z.json.4242".
      if (nom.size() <= 6 || !nom.starts_with("miroir-") || !nom.ends_with(".json") || nom == NOM_A_BLANC) continue;
      if (auto e = lire_etat_fichier(it->path())) {
        std::string org = e->org;
        par_org.insert_or_assign(std::move(org), std::move(*e));
      }
    }
  }
  const auto studio = studio::lire_config(app);
  std::optional<std::string_view> dossier_studio;
  // A view into `studio`, which must therefore stay alive until the loop below is done.
  if (studio) dossier_studio = studio->racine;
  std::vector<Etat> sortie;
  for (auto& [org, e] : par_org) {
    if (!texte::est_uuid(org) || dans_le_studio(e.racine, dossier_studio)) continue;
    sortie.push_back(std::move(e));
  }
  return sortie;
}

std::optional<Etat> etat_de(Appli& app, std::string_view org) {
  for (auto& e : etats(app)) {
    // Moving out is fine because the vector is a temporary of this call. Each call reads all the
    // state files again.
    if (e.org == org) return std::move(e);
  }
  return std::nullopt;
}

bool dans_le_studio(std::string_view dossier, std::optional<std::string_view> studio) {
  if (!studio) return false;
  auto sans_barres = [](std::string_view t) {
    while (t.ends_with('/')) t.remove_suffix(1);
    return t;
  };
  const std::string_view s = sans_barres(*studio);
  // "" and "/" both end up empty here and contain nothing; without this test a studio root of "/"
  // would take in every absolute path.
  if (s.empty()) return false;
  const std::string_view d = sans_barres(dossier);
  if (d == s) return true;
  // The next character must be a slash: with the studio at "/s", "/s/Artiste" is inside, while
  // "/studio" has "t" in that place and is not.
  return d.size() > s.size() && d.starts_with(s) && d[s.size()] == '/';
}

void lancer_boucle(Appli& app, std::uint64_t delai_secondes) {
  const auto tous = etats(app);
  // Tested before the flag is touched, because a flag set without a task would block later
  // launches.
  if (std::none_of(tous.begin(), tous.end(), [](const Etat& e) { return e.actif; })) return;
  // exchange sets the flag and returns its old value in one step, so among simultaneous callers
  // one sees false and launches.
  if (boucle_prevue.exchange(true)) return;
  fond::lancer(app, "miroir", boucle(app, delai_secondes));
}

namespace {

// One slot per application, holding an empty function until installer_veille fills it.
struct VeilleInstallee {
  Veiller veiller{};
};

}  // namespace

void installer_veille(Appli& app, Veiller veiller) {
  app.etat_ou_nouveau<VeilleInstallee>().avec([&](VeilleInstallee& v) { v.veiller = std::move(veiller); });
}

void activer(Appli& app, std::string_view org, std::string_view dossier) {
  if (!texte::est_uuid(org)) {
    journal::ecrire(app, fmt::format("miroir : « {} » refusé, ce n'est pas un identifiant d'organisation",
                                     texte::remplacer_invalides(org)));
    return;
  }
  // The studio is checked before the state is edited, so a refusal leaves the stored state as it
  // was.
  const auto studio = studio::lire_config(app);
  if (studio && dans_le_studio(dossier, std::string_view(studio->racine))) {
    journal::ecrire(app, fmt::format("miroir {} : refusé sur « {} », dossier monté par la synchro du studio (ARTISTS)",
                                     org, dossier));
    return;
  }
  // Changes the folder, the switch and the stop reason; counters and lists already stored are
  // kept. With `creer`, a new organisation starts from an empty state.
  const bool ecrit = modifier_etat(
                         app, org,
                         [&](Etat& e) {
                           e.racine = std::string(dossier);
                           e.actif = true;
                           e.arrete.reset();
                         },
                         true)
                         .has_value();
  if (!ecrit) return;
  journal::ecrire(app, fmt::format("miroir {} : activé sur « {} »", org, dossier));
  // Works on a copy of the installed function, called outside the slot's access. An empty one
  // tests false, and the activation goes on without a watch.
  if (auto veiller = app.etat_ou_nouveau<VeilleInstallee>().copie().veiller) {
    veiller(app, std::string(org), fs::path(dossier));
  }
  lancer_boucle(app, 3);
}

}  // namespace vrix::miroir
