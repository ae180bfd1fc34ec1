/*
 * Answers one-line JSON requests about a list of locations and keeps a replica of each up to date.
 * `demarrer` takes the socket's lock, reloads the registry, opens and mounts the replicas, then
 * starts three threads. The server thread passes each received line through `repondre` to
 * `traiter`; the conductor thread takes identifiers from `a_passer_` and runs one pass at a time;
 * the period thread puts every location back in that set. `verrou_` guards the lists, the set and
 * the flags those threads share, and `changement_` announces their changes. Opening, mounting and
 * deleting happen with `verrou_` released, because `signaler` takes it too.
 */
#include "plateforme/linux/fournisseur/hote.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/fils.hpp"
#include "plateforme/instance_unique.hpp"
#include "plateforme/linux/fournisseur/signets.hpp"
#include "plateforme/linux/socket_prive.hpp"

namespace vrix::plateforme::fournisseur {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Instant = std::chrono::steady_clock;

namespace {

// Bounds in bytes what a client may leave unanswered in its buffer: beyond 1,048,576 without a
// newline it is dropped.
constexpr std::size_t LIGNE_MAX = 1 << 20;
// Longer identifiers are refused: each names a folder of the host.
constexpr std::size_t IDENTIFIANT_MAX = 120;

// A file that cannot be read gives an empty list in silence, as on a first start; one that does
// not parse gives an empty list and a journal line. The `false` makes the parser return a
// discarded value, which is no object, instead of throwing.
std::vector<DomaineFournisseur> lire_registre(const fs::path& chemin, const Journal& journal) {
  std::vector<DomaineFournisseur> r;
  auto octets = fichiers::lire_tout(chemin);
  if (!octets) return r;
  auto j = json::parse(*octets, nullptr, false);
  if (!j.is_object() || !j.contains("domaines") || !j["domaines"].is_array()) {
    if (journal) journal("fournisseur : registre illisible, aucun emplacement");
    return r;
  }
  // A malformed entry is skipped alone, so the others still load.
  for (const auto& d : j["domaines"]) {
    if (!d.is_object() || !d.contains("identifiant") || !d["identifiant"].is_string() || !d.contains("nom") ||
        !d["nom"].is_string())
      continue;
    r.push_back({d["identifiant"].get<std::string>(), d["nom"].get<std::string>()});
  }
  return r;
}

// The key `erreur` is what tells a refusal from a success, which is an empty object when there is
// nothing to return.
json refus(std::string description) { return json{{"erreur", std::move(description)}}; }

// An absent key and a value of another type both give none, so callers refuse them alike.
std::optional<std::string> texte(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// What the period's thread shares with the host: it may outlive it.
struct Hote::Etat {
  // Held by the period's thread for its whole call into the host, so the destructor cannot get
  // past clearing `hote` while such a call runs.
  std::mutex verrou;
  // Null once the host is being destroyed, which tells the thread to leave.
  Hote* hote = nullptr;
};

Hote::Hote(OptionsHote options) : options_(std::move(options)), etat_(std::make_shared<Etat>()) {}

// Three outcomes: an error, a null pointer when another host serves, or a running host. The lock
// comes before listening, so the socket file of a killed host is taken over only when no live host
// holds the place.
Resultat<std::unique_ptr<Hote>> Hote::demarrer(OptionsHote options) {
  if (auto prive = dossier_prive(options.socket.parent_path()); !prive) return std::unexpected(prive.error());
  auto adresse = adresse_socket(options.socket);
  if (!adresse) return std::unexpected(adresse.error());
  auto verrou = ouvrir_verrou_socket(options.socket);
  if (!verrou) return std::unexpected(verrou.error());
  auto libre = prendre_verrou_socket(verrou->get());
  if (!libre) return std::unexpected(libre.error());
  // Another host holds the lock: it serves, this one has nothing to do.
  if (!*libre) return std::unique_ptr<Hote>();
  auto ecoute = ecouter_socket(options.socket, *adresse);
  if (!ecoute) return std::unexpected(ecoute.error());
  Descripteur reveil(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reveil) return std::unexpected(erreur_systeme("eventfd"));
  std::error_code ec;
  fs::create_directories(options.dossier, ec);
  if (ec) return std::unexpected(fmt::format("dossier {} : {}", options.dossier.string(), ec.message()));

  // Nothing below returns an error: from here the host owns the raw descriptors and its destructor
  // closes them.
  std::unique_ptr<Hote> h(new Hote(std::move(options)));
  h->ecoute_ = ecoute->lacher();
  h->verrou_socket_ = verrou->lacher();
  h->reveil_ = reveil.lacher();
  h->etat_->hote = h.get();
  h->domaines_ = lire_registre(h->options_.dossier / "domaines.json", h->options_.journal);
  // No lock is needed yet, as the server and conductor threads start further down. Each reloaded
  // location is queued for a first pass.
  for (const auto& d : h->domaines_) {
    h->repliques_[d.identifiant] = h->ouvrir(d);
    h->a_passer_.insert(d.identifiant);
  }
  // A location that cannot be mounted is still served to the tool.
  for (const auto& d : h->domaines_) {
    if (auto m = h->monter(d, h->repliques_[d.identifiant]); !m && h->options_.journal)
      h->options_.journal("fournisseur : " + fmt::format(fmt::runtime(REFUS_MONTAGE), m.error()));
  }
  // The capture replaces the owning pointer with a raw one. It stays valid because the destructor
  // joins this thread and the next before the members go.
  h->serveur_ = std::thread([h = h.get()] {
    nommer_fil("vrix-hote");
    h->servir(h->ecoute_, h->reveil_);
  });
  h->conducteur_ = std::thread([h = h.get()] {
    nommer_fil("vrix-passes");
    h->conduire();
  });
  // Every working set again each period: a thread of its own, since a sleep
  // on the clock cannot be cut short; it leaves at its next wake once the
  // host is gone.
  std::thread([etat = h->etat_, horloge = h->options_.horloge] {
    // Holds only the shared state and the clock, never the host itself. Locks are taken in the
    // order `etat->verrou`, then `verrou_` inside `signaler`; the destructor takes them one after
    // the other, never nested.
    nommer_fil("vrix-periode");
    for (;;) {
      horloge->dormir(PERIODE_PASSES);
      std::lock_guard l(etat->verrou);
      if (etat->hote == nullptr) return;
      etat->hote->signaler();
    }
  }).detach();
  return h;
}

// Cuts off the period's thread first, then wakes and joins the other two; a pass under way is
// finished before the join returns. After that `montes_` is read without the lock.
Hote::~Hote() {
  {
    std::lock_guard l(etat_->verrou);
    etat_->hote = nullptr;
  }
  // An eventfd takes exactly eight bytes, and any count above zero makes it readable, which ends
  // the poll in `servir`.
  const std::uint64_t un = 1;
  (void)!::write(reveil_, &un, sizeof(un));
  {
    // The flag changes under the lock, so a waiter between its test and its sleep cannot miss the
    // wake-up.
    std::lock_guard l(verrou_);
    arret_ = true;
    changement_.notify_all();
  }
  if (serveur_.joinable()) serveur_.join();
  if (conducteur_.joinable()) conducteur_.join();
  // Unmounted with the host; the bookmarks stay with their activities.
  if (options_.montages) {
    // Calls the mounts directly rather than `Hote::demonter`, which would also remove the
    // bookmarks and the folders.
    std::vector<std::string> montes;
    for (const auto& [id, m] : montes_) montes.push_back(id);
    for (const auto& id : montes) options_.montages->demonter(id);
  }
  ::close(ecoute_);
  // The socket goes before the lock: the next host finds the place clean.
  ::unlink(options_.socket.c_str());
  ::close(verrou_socket_);
  ::close(reveil_);
}

// Also returns when the host is being destroyed; `fini` tells the two apart.
void Hote::attendre_fin() {
  std::unique_lock l(verrou_);
  changement_.wait(l, [&] { return fin_ || arret_; });
}

bool Hote::fini() const {
  std::lock_guard l(verrou_);
  return fin_;
}

std::vector<DomaineFournisseur> Hote::domaines() const {
  std::lock_guard l(verrou_);
  return domaines_;
}

// The shared pointer keeps the replica alive for the caller even if the location is removed
// meanwhile.
std::shared_ptr<Replique> Hote::replique(const std::string& identifiant) const {
  std::lock_guard l(verrou_);
  auto it = repliques_.find(identifiant);
  return it == repliques_.end() ? nullptr : it->second;
}

// Hexadecimal keeps any identifier a single folder name, slashes and dots included: "o1" becomes
// "6f31". It doubles the length, so the 120 bytes allowed give 240, under the usual limit of 255
// for a file name.
fs::path Hote::dossier_de(const std::string& identifiant) const {
  return options_.dossier / "domaines" / hex(identifiant);
}

// The identifier is copied into the callback because `d` may be a temporary, as in `traiter`. The
// callback takes `verrou_` through `signaler`.
std::shared_ptr<Replique> Hote::ouvrir(const DomaineFournisseur& d) {
  const std::string id = d.identifiant;
  return std::make_shared<Replique>(d, dossier_de(id), options_.fabrique, *options_.horloge, options_.journal,
                                    [this, id] { signaler(id); });
}

// Call without `verrou_`, which is taken here in short steps. The same place and name again is a
// success with nothing done; a new name unmounts the old place first. A bookmark that cannot be
// written is only noted, as the mount already stands.
Resultat<void> Hote::monter(const DomaineFournisseur& d, const std::shared_ptr<Replique>& r) {
  if (!options_.montages) return {};
  const auto lieu = lieu_finder(d.nom, options_.maison);
  if (!lieu) return std::unexpected(std::string("pas de dossier personnel"));
  {
    std::lock_guard l(verrou_);
    if (auto it = montes_.find(d.identifiant); it != montes_.end() && it->second == std::pair(*lieu, d.nom))
      return {};
  }
  demonter(d.identifiant);
  if (auto m = options_.montages->monter(d.identifiant, *lieu, r); !m) return m;
  {
    std::lock_guard l(verrou_);
    // Recorded only after the mount succeeded, so `demonter` acts on nothing else.
    montes_[d.identifiant] = {*lieu, d.nom};
  }
  if (const auto signets = fichier_signets(options_.maison)) {
    if (auto s = ajouter_signet(*signets, *lieu, d.nom); !s && options_.journal)
      options_.journal("fournisseur : signet non écrit (" + s.error() + ")");
  }
  return {};
}

// The entry is taken out under the lock, its place copied first, and the unmounting is done
// without it. An identifier that is not mounted is ignored.
void Hote::demonter(const std::string& identifiant) {
  if (!options_.montages) return;
  std::optional<fs::path> lieu;
  {
    std::lock_guard l(verrou_);
    auto it = montes_.find(identifiant);
    if (it == montes_.end()) return;
    lieu = it->second.first;
    montes_.erase(it);
  }
  options_.montages->demonter(identifiant);
  if (const auto signets = fichier_signets(options_.maison)) (void)retirer_signet(*signets, *lieu);
  // The empty folder the location was mounted on goes too.
  std::error_code ec;
  // `remove` does not delete a folder that still has content; the error is dropped and the folder
  // stays.
  fs::remove(*lieu, ec);
}

// The caller holds `verrou_`, since the list is read directly. A failed write is noted and the
// list in memory stands.
void Hote::enregistrer_domaines() {
  json liste = json::array();
  for (const auto& d : domaines_) liste.push_back({{"identifiant", d.identifiant}, {"nom", d.nom}});
  if (auto r = fichiers::ecrire_atomique(options_.dossier / "domaines.json", json{{"domaines", liste}}.dump());
      !r && options_.journal)
    options_.journal("fournisseur : registre non écrit (" + r.error().message() + ")");
}

// Being a set, `a_passer_` merges repeated requests for a location that is still waiting. A
// request made during its pass leads to another one, because the identifier left the set before
// the pass began.
void Hote::signaler(std::optional<std::string> identifiant) {
  std::lock_guard l(verrou_);
  if (identifiant) {
    a_passer_.insert(*identifiant);
  } else {
    for (const auto& d : domaines_) a_passer_.insert(d.identifiant);
  }
  changement_.notify_all();
}

// Both conditions are needed: during the last pass the set is already empty. The conductor empties
// it and raises `en_passe_` under one hold of the lock, so no gap shows between them.
void Hote::attendre_passes() {
  std::unique_lock l(verrou_);
  changement_.wait(l, [&] { return arret_ || (a_passer_.empty() && !en_passe_); });
}

void Hote::conduire() {
  for (;;) {
    std::shared_ptr<Replique> r;
    {
      std::unique_lock l(verrou_);
      changement_.wait(l, [&] { return arret_ || !a_passer_.empty(); });
      if (arret_) return;
      const std::string id = *a_passer_.begin();
      a_passer_.erase(a_passer_.begin());
      auto it = repliques_.find(id);
      if (it == repliques_.end()) continue;
      r = it->second;
      // The pass runs unlocked, and `r` keeps the replica alive if the location is removed during
      // it.
      en_passe_ = true;
    }
    // An exception leaving the thread would end the process; noted here, it costs only this pass.
    try {
      r->passe();
    } catch (const std::exception& e) {
      if (options_.journal) options_.journal(std::string("panique : ") + e.what());
    }
    std::lock_guard l(verrou_);
    en_passe_ = false;
    changement_.notify_all();
  }
}

// `domaines` is the one operation without an identifier. `gestionnaire` is answered before the
// check for unknown locations, since absence is a valid answer to it.
json Hote::traiter(const json& requete) {
  const auto op = texte(requete, "op");
  if (!op) return refus("requête illisible");
  if (*op == "domaines") {
    json liste = json::array();
    for (const auto& d : domaines()) liste.push_back({{"identifiant", d.identifiant}, {"nom", d.nom}});
    return json{{"domaines", std::move(liste)}};
  }
  const auto id = texte(requete, "identifiant");
  if (!id) return refus("requête illisible");
  if (*op == "ajouter") {
    const auto nom = texte(requete, "nom");
    if (!nom || id->empty() || id->size() > IDENTIFIANT_MAX) return refus("requête illisible");
    // Locations clash by folder, not by name: two names that reduce to the same folder cannot
    // coexist. The identifier's own entry is left out of the comparison so that it can be renamed.
    // With no home folder there is no place to compare.
    const auto place = lieu_finder(*nom, options_.maison);
    std::unique_lock l(verrou_);
    for (const auto& d : domaines_) {
      if (d.identifiant != *id && place && lieu_finder(d.nom, options_.maison) == place)
        return refus(fmt::format(fmt::runtime(REFUS_PRIS), place->filename().string()));
    }
    auto it = std::find_if(domaines_.begin(), domaines_.end(), [&](const auto& d) { return d.identifiant == *id; });
    const bool nouveau = it == domaines_.end();
    std::shared_ptr<Replique> r;
    if (!nouveau) r = repliques_[*id];
    l.unlock();
    // Opening reads the stored state: outside the lock.
    if (nouveau) r = ouvrir({*id, *nom});
    // The registry changes only after the mount succeeded, so a refused new location never appears
    // in it.
    if (auto m = monter({*id, *nom}, r); !m) {
      // Only a replica opened by this request is undone; a known location keeps its entry and its
      // local copies.
      if (nouveau) {
        // Its provider may still have tasks running: kept to the end.
        r->retirer();
        {
          std::lock_guard g(verrou_);
          retirees_.push_back(r);
        }
        std::error_code ec;
        fs::remove_all(dossier_de(*id), ec);
      }
      return refus(fmt::format(fmt::runtime(REFUS_MONTAGE), m.error()));
    }
    l.lock();
    // Searched again because the list may have changed while unlocked, which would leave the
    // earlier iterator dangling.
    it = std::find_if(domaines_.begin(), domaines_.end(), [&](const auto& d) { return d.identifiant == *id; });
    if (it != domaines_.end()) {
      // A rename keeps the position in the list and the replica already open.
      it->nom = *nom;
    } else {
      domaines_.push_back({*id, *nom});
      repliques_[*id] = std::move(r);
    }
    enregistrer_domaines();
    a_passer_.insert(*id);
    changement_.notify_all();
    return json::object();
  }
  if (*op == "retirer") {
    // The location leaves the lists and the registry first, so later requests find it unknown
    // while its mount and files are being removed.
    std::shared_ptr<Replique> r;
    {
      std::lock_guard l(verrou_);
      auto it = std::find_if(domaines_.begin(), domaines_.end(), [&](const auto& d) { return d.identifiant == *id; });
      if (it == domaines_.end()) return refus(std::string(REFUS_INCONNU));
      domaines_.erase(it);
      r = repliques_[*id];
      repliques_.erase(*id);
      if (r) retirees_.push_back(r);
      enregistrer_domaines();
    }
    demonter(*id);
    // Every local copy goes with the location.
    if (r) r->retirer();
    std::error_code ec;
    fs::remove_all(dossier_de(*id), ec);
    return json::object();
  }
  auto r = replique(*id);
  // Like the system, a location it does not know has no manager.
  if (*op == "gestionnaire") return json{{"present", r != nullptr}};
  if (!r) return refus(std::string(REFUS_INCONNU));
  if (*op == "signaler") {
    signaler(*id);
    return json::object();
  }
  if (*op == "temporaire") {
    std::error_code ec;
    // A folder that already exists is no error, so the request can be repeated.
    fs::create_directories(r->temporaire(), ec);
    if (ec) return refus(fmt::format("dossier temporaire : {}", ec.message()));
    return json{{"chemin", r->temporaire().string()}};
  }
  return refus("requête illisible");
}

// Compact output escapes newlines inside strings, so the answer stays one line. Invalid UTF-8 is
// replaced, where the default would throw.
std::string Hote::repondre(std::string_view requete) {
  auto j = json::parse(requete, nullptr, false);
  const json r = j.is_object() ? traiter(j) : refus("requête illisible");
  return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Called when a client leaves or the first delay runs out, not when a location is removed: a
// registry emptied by a connected client does not end the host. Once set, `fin_` stays set.
void Hote::verifier_fin(std::size_t clients) {
  std::lock_guard l(verrou_);
  if (clients == 0 && domaines_.empty()) {
    fin_ = true;
    changement_.notify_all();
  }
}

// One thread serves every client in turn, so a long request makes the others wait.
void Hote::servir(int ecoute, int reveil) {
  struct Client {
    Descripteur fd;
    std::string recu;
    Instant::time_point limite;  // for the rest of a started line
  };
  std::vector<Client> clients;
  std::vector<pollfd> attente;
  // A host started with no location waits for its first client this long.
  auto premier = Instant::now() + options_.delai;
  const auto jamais = Instant::time_point::max();
  for (;;) {
    // Rebuilt each round: the wake-up first, the listening socket second, and `clients[i]` at
    // index `i + 2`.
    attente.assign({{reveil, POLLIN, 0}, {ecoute, POLLIN, 0}});
    // Only a client with a started line has a deadline; an idle one may stay connected.
    auto prochaine = premier;
    for (const auto& c : clients) {
      attente.push_back({c.fd.get(), POLLIN, 0});
      if (!c.recu.empty()) prochaine = std::min(prochaine, c.limite);
    }
    // -1 waits without limit. Rounding up avoids spinning just before a deadline: 0.4 ms left
    // waits 1 ms, not 0. A deadline already past gives 0.
    int delai = -1;
    if (prochaine != jamais)
      delai = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(prochaine - Instant::now()).count(), 0, 1 << 30));
    if (::poll(attente.data(), attente.size(), delai) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (attente[0].revents != 0) return;  // the destructor
    const auto maintenant = Instant::now();
    if (maintenant >= premier) {
      premier = jamais;
      if (clients.empty()) verifier_fin(0);
    }

    // Clients are marked now and erased after the loop, so their indexes keep matching those of
    // `attente`.
    std::vector<bool> fini(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = clients[i];
      if (attente[i + 2].revents == 0) {
        fini[i] = !c.recu.empty() && maintenant >= c.limite;
        continue;
      }
      char tampon[4096];
      const ssize_t n = ::recv(c.fd.get(), tampon, sizeof(tampon), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fini[i] = true;
        continue;
      }
      // The time runs from the first bytes of a line and later ones do not extend it: with 2000
      // ms, a line begun at 0 and continued at 1500 still expires at 2000.
      if (c.recu.empty()) c.limite = maintenant + options_.delai;
      c.recu.append(tampon, static_cast<std::size_t>(n));
      // One read may bring several lines; they are answered in order until an answer fails to go
      // out.
      for (auto fin = c.recu.find('\n'); fin != std::string::npos && !fini[i]; fin = c.recu.find('\n')) {
        const std::string reponse = repondre(std::string_view(c.recu).substr(0, fin)) + "\n";
        // Erased only after the answer is built, because the request is a view into this buffer.
        c.recu.erase(0, fin + 1);
        c.limite = Instant::now() + options_.delai;
        // The answer goes whole within its time, or the client goes.
        const auto limite = Instant::now() + options_.delai;
        std::size_t envoye = 0;
        while (envoye < reponse.size()) {
          // MSG_NOSIGNAL turns a closed peer into an error, where SIGPIPE would by default end the
          // process.
          const ssize_t e = ::send(c.fd.get(), reponse.data() + envoye, reponse.size() - envoye, MSG_NOSIGNAL);
          if (e >= 0) {
            envoye += static_cast<std::size_t>(e);
          } else if (errno == EAGAIN) {
            if (attendre_fd(c.fd.get(), POLLOUT, limite) <= 0) break;
          } else if (errno != EINTR) {
            break;
          }
        }
        fini[i] = envoye < reponse.size();
      }
      if (c.recu.size() > LIGNE_MAX) fini[i] = true;
    }
    // Backwards, so that an erase does not shift the indexes still to be visited.
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (fini[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (std::find(fini.begin(), fini.end(), true) != fini.end()) verifier_fin(clients.size());

    // New clients are accepted last, as they have no entry in this round's `attente`.
    if ((attente[1].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      Descripteur client(fd);
      // Only a process of this user speaks to the host.
      if (identite_noyau(fd) != ::geteuid()) continue;
      // The first accepted client cancels the starting delay; a process turned away above does
      // not.
      premier = jamais;
      clients.push_back({std::move(client), {}, {}});
    }
  }
}

}  // namespace vrix::plateforme::fournisseur
