// inotify: one watch per folder of the tree, kept as folders appear, move
// and go. fanotify would watch a whole mount at once but needs a privilege
// the application does not have.
#include "plateforme/changements.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace vrix::plateforme {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t MASQUE = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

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
  explicit NotificateurInotify(int fd) : fd_(fd) {}
  ~NotificateurInotify() override { ::close(fd_); }
  NotificateurInotify(const NotificateurInotify&) = delete;
  NotificateurInotify& operator=(const NotificateurInotify&) = delete;

  Resultat<void> guetter(const fs::path& dossier) override {
    // The followed folder itself may be reached through a link: the user chose it.
    const int wd = inotify_add_watch(fd_, dossier.c_str(), MASQUE & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      const int e = errno;
      return std::unexpected("impossible de surveiller « " + dossier.string() + " » : " + texte_errno(e));
    }
    noter(wd, dossier);
    racines_.push_back(dossier);
    parcourir(dossier, nullptr);
    return {};
  }

  Message recevoir(Horloge::duree delai) override {
    using namespace std::chrono;
    const auto fin = steady_clock::now() + delai;
    while (attente_.empty()) {
      const auto reste = duration_cast<milliseconds>(fin - steady_clock::now());
      if (reste.count() < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(reste.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {Message::Sorte::Ferme, {}, {}};
      }
      if (n == 0) return {};
      if ((p.revents & POLLIN) == 0) return {Message::Sorte::Ferme, {}, {}};
      lire();
    }
    Message m = std::move(attente_.front());
    attente_.pop_front();
    return m;
  }

 private:
  void noter(int wd, const fs::path& dossier) {
    auto it = chemins_.find(wd);
    if (it != chemins_.end() && it->second != dossier) {
      auto w = wds_.find(it->second);
      if (w != wds_.end() && w->second == wd) wds_.erase(w);
    }
    chemins_[wd] = dossier;
    wds_[dossier] = wd;
  }

  void poster(std::vector<fs::path> chemins) {
    attente_.push_back({Message::Sorte::Evenement, std::move(chemins), {}});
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

  void apparu(const fs::path& dossier) {
    std::vector<fs::path> trouves{dossier};
    ajouter(dossier, &trouves);
    poster(std::move(trouves));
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
      // Events were lost: watch again what is missing and have the whole folder looked at.
      for (const auto& r : racines_) {
        parcourir(r, nullptr);
        poster({r});
      }
      return;
    }
    auto it = chemins_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != chemins_.end()) {
        auto w = wds_.find(it->second);
        if (w != wds_.end() && w->second == ev.wd) wds_.erase(w);
        chemins_.erase(it);
      }
      return;
    }
    if (it == chemins_.end()) return;
    const fs::path chemin = nom.empty() ? it->second : it->second / nom;
    const bool dossier = (ev.mask & IN_ISDIR) != 0;
    if (dossier && (ev.mask & IN_MOVED_FROM)) {
      partis[ev.cookie] = chemin;
      poster({chemin});
    } else if (dossier && (ev.mask & IN_MOVED_TO)) {
      auto p = partis.find(ev.cookie);
      if (p != partis.end()) {
        renommer(p->second, chemin);
        partis.erase(p);
        poster({chemin});
      } else {
        apparu(chemin);
      }
    } else if (dossier && (ev.mask & IN_CREATE)) {
      apparu(chemin);
    } else {
      poster({chemin});
    }
  }

  int fd_;
  std::vector<fs::path> racines_;
  std::unordered_map<int, fs::path> chemins_;
  std::map<fs::path, int> wds_;
  std::deque<Message> attente_;
};

class ChangementsInotify final : public Changements {
 public:
  Resultat<std::unique_ptr<Notificateur>> creer(std::shared_ptr<Horloge>) override {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return std::unexpected("inotify indisponible : " + texte_errno(e));
    }
    return std::make_unique<NotificateurInotify>(fd);
  }
};

}  // namespace

std::unique_ptr<Changements> changements_systeme() { return std::make_unique<ChangementsInotify>(); }

}  // namespace vrix::plateforme
