// inotify: one watch per folder of the tree, kept as folders appear, move
// and go. fanotify would watch a whole mount at once but needs a privilege
// the application does not have.
#include "plateforme/changements.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace vrix::plateforme {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t MASQUE = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

using Nature = Message::Nature;

// A read looks at the queue this often while it waits.
constexpr std::chrono::milliseconds TRANCHE{10};

std::atomic<unsigned> debordements_simules{0};

std::string texte_errno(int e) { return std::error_code(e, std::generic_category()).message(); }

// `chemin` is `dossier` or lies below it, component by component.
bool sous(const fs::path& chemin, const fs::path& dossier) {
  auto [d, c] = std::mismatch(dossier.begin(), dossier.end(), chemin.begin(), chemin.end());
  return d == dossier.end();
}

bool est_dossier_sans_lien(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

class NotificateurInotify final : public Notificateur {
 public:
  NotificateurInotify(int fd, std::shared_ptr<Horloge> horloge)
      : fd_(fd), horloge_(std::move(horloge)), debordements_vus_(debordements_simules.load()) {}
  ~NotificateurInotify() override { ::close(fd_); }
  NotificateurInotify(const NotificateurInotify&) = delete;
  NotificateurInotify& operator=(const NotificateurInotify&) = delete;

  Resultat<void> guetter(const fs::path& dossier, bool sous_dossiers) override {
    // The followed folder itself may be reached through a link: the user chose it.
    const int wd = inotify_add_watch(fd_, dossier.c_str(), MASQUE & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      const int e = errno;
      return std::unexpected("impossible de surveiller « " + dossier.string() + " » : " + texte_errno(e));
    }
    noter(wd, dossier);
    racines_[dossier] = sous_dossiers;
    if (sous_dossiers) {
      parcourir(dossier, nullptr);
    } else {
      plats_.insert(wd);
    }
    return {};
  }

  void cesser(const fs::path& dossier) override {
    auto r = racines_.find(dossier);
    if (r == racines_.end()) return;
    const bool arbre = r->second;
    racines_.erase(r);
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (arbre ? sous(it->first, dossier) : it->first == dossier) {
        inotify_rm_watch(fd_, it->second);
        chemins_.erase(it->second);
        plats_.erase(it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The time-out runs on the owner's clock, which a test may move at will:
  // between looks at the queue the reader sleeps on that clock, and the queue
  // is looked at once more after the clock was seen past the end, so what was
  // written before the clock moved is never left for later.
  Message recevoir(Horloge::duree delai) override {
    const auto fin = horloge_->instant() + delai;
    for (;;) {
      if (const unsigned d = debordements_simules.load(); d != debordements_vus_) {
        debordements_vus_ = d;
        deborde();
      }
      if (!attente_.empty()) {
        Message m = std::move(attente_.front());
        attente_.pop_front();
        return m;
      }
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {Message::Sorte::Ferme, {}, {}};
      }
      if (n > 0) {
        if ((p.revents & POLLIN) == 0) return {Message::Sorte::Ferme, {}, {}};
        lire();
        continue;
      }
      const auto maintenant = horloge_->instant();
      if (maintenant >= fin) return {};
      horloge_->dormir_jusqua(std::min(fin, maintenant + TRANCHE));
    }
  }

  void noter(int wd, const fs::path& dossier) {
    auto it = chemins_.find(wd);
    if (it != chemins_.end() && it->second != dossier) {
      auto w = wds_.find(it->second);
      if (w != wds_.end() && w->second == wd) wds_.erase(w);
    }
    chemins_[wd] = dossier;
    wds_[dossier] = wd;
  }

  void poster(std::vector<fs::path> chemins, Nature nature) {
    if (chemins.empty()) return;
    attente_.push_back({Message::Sorte::Evenement, std::move(chemins), {}, nature});
  }

  // Events were lost: watch again what is missing and have each whole
  // watched folder looked at.
  void deborde() {
    for (const auto& [r, arbre] : racines_) {
      if (arbre) parcourir(r, nullptr);
      poster({r}, Nature::Autre);
    }
  }

  // Watches every folder under `dossier` (itself already watched) and gathers
  // what it holds: what was written before a watch existed is not missed.
  void parcourir(const fs::path& dossier, std::vector<fs::path>* trouves) {
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      if (trouves) trouves->push_back(p);
      if (est_dossier_sans_lien(p)) ajouter(p, trouves);
    }
  }

  // A folder that cannot be watched (the system's limit) leaves its tree unwatched.
  void ajouter(const fs::path& dossier, std::vector<fs::path>* trouves) {
    const int wd = inotify_add_watch(fd_, dossier.c_str(), MASQUE);
    if (wd < 0) {
      const int e = errno;
      if (e != ENOENT && e != ENOTDIR) {
        attente_.push_back({Message::Sorte::Erreur, {}, "« " + dossier.string() + " » non surveillé : " + texte_errno(e)});
      }
      return;
    }
    noter(wd, dossier);
    parcourir(dossier, trouves);
  }

  // A folder renamed inside the tree keeps its watches under its new name.
  void renommer(const fs::path& ancien, const fs::path& nouveau) {
    std::vector<std::pair<fs::path, int>> deplaces;
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (sous(it->first, ancien)) {
        deplaces.emplace_back(it->first, it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, wd] : deplaces) {
      fs::path n = nouveau;
      auto a = ancien.begin();
      for (auto c = p.begin(); c != p.end(); ++c) {
        if (a != ancien.end()) {
          ++a;
          continue;
        }
        n /= *c;
      }
      chemins_[wd] = n;
      wds_[n] = wd;
    }
  }

  // A folder moved out of the tree: its watches would report paths that no
  // longer lie under it.
  void oublier(const fs::path& dossier) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (sous(it->first, dossier)) {
        inotify_rm_watch(fd_, it->second);
        chemins_.erase(it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A folder come into the tree, by creation or by a move from outside it.
  void apparu(const fs::path& dossier, Nature nature) {
    poster({dossier}, nature);
    std::vector<fs::path> trouves;
    ajouter(dossier, &trouves);
    poster(std::move(trouves), Nature::Creation);
  }

  static Nature nature_de(std::uint32_t masque) {
    if (masque & IN_CREATE) return Nature::Creation;
    if (masque & (IN_MOVED_FROM | IN_MOVED_TO)) return Nature::Renommage;
    if (masque & (IN_DELETE | IN_DELETE_SELF)) return Nature::Suppression;
    if (masque & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return Nature::Modification;
    return Nature::Autre;
  }

  void lire() {
    alignas(inotify_event) std::array<char, 64 * 1024> tampon;
    std::map<std::uint32_t, fs::path> partis;
    for (;;) {
      const ssize_t n = ::read(fd_, tampon.data(), tampon.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        inotify_event ev;
        std::memcpy(&ev, tampon.data() + i, sizeof ev);
        const char* nom = tampon.data() + i + sizeof(inotify_event);
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        traiter(ev, ev.len > 0 ? std::string_view(nom) : std::string_view(), partis);
      }
    }
    for (const auto& [cookie, dossier] : partis) oublier(dossier);
  }

  void traiter(const inotify_event& ev, std::string_view nom, std::map<std::uint32_t, fs::path>& partis) {
    if (ev.mask & IN_Q_OVERFLOW) {
      deborde();
      return;
    }
    auto it = chemins_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != chemins_.end()) {
        auto w = wds_.find(it->second);
        if (w != wds_.end() && w->second == ev.wd) wds_.erase(w);
        chemins_.erase(it);
        plats_.erase(ev.wd);
      }
      return;
    }
    if (it == chemins_.end()) return;
    const fs::path chemin = nom.empty() ? it->second : it->second / nom;
    // Inside a folder watched alone, a folder is one more entry.
    const bool dossier = (ev.mask & IN_ISDIR) != 0 && !nom.empty() && !plats_.contains(ev.wd);
    if (dossier && (ev.mask & IN_MOVED_FROM)) {
      partis[ev.cookie] = chemin;
      poster({chemin}, Nature::Renommage);
    } else if (dossier && (ev.mask & IN_MOVED_TO)) {
      auto p = partis.find(ev.cookie);
      if (p != partis.end()) {
        renommer(p->second, chemin);
        partis.erase(p);
        poster({chemin}, Nature::Renommage);
      } else {
        apparu(chemin, Nature::Renommage);
      }
    } else if (dossier && (ev.mask & IN_CREATE)) {
      apparu(chemin, Nature::Creation);
    } else {
      poster({chemin}, nature_de(ev.mask));
    }
  }

  int fd_;
  std::shared_ptr<Horloge> horloge_;
  unsigned debordements_vus_;
  // Each watched folder, and whether its sub-folders are watched too.
  std::map<fs::path, bool> racines_;
  // The watches of folders watched without their sub-folders.
  std::set<int> plats_;
  std::unordered_map<int, fs::path> chemins_;
  std::map<fs::path, int> wds_;
  std::deque<Message> attente_;
};

class ChangementsInotify final : public Changements {
 public:
  Resultat<std::unique_ptr<Notificateur>> creer(std::shared_ptr<Horloge> horloge) override {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return std::unexpected("inotify indisponible : " + texte_errno(e));
    }
    return std::make_unique<NotificateurInotify>(fd, std::move(horloge));
  }
};

}  // namespace

std::unique_ptr<Changements> changements_systeme() { return std::make_unique<ChangementsInotify>(); }

void simuler_debordement() { debordements_simules.fetch_add(1); }

}  // namespace vrix::plateforme
