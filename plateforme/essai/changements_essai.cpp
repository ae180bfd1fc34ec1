/*
 * Plays file-change notifications in memory. A watch added by `guetter` links a directory to its
 * notifier's channel; tests post events, errors or a closure there, and `recevoir` takes them out
 * in order. One mutex and one condition variable in the shared registry serve readers and waiting
 * tests alike. Read time-outs follow the clock given to `creer`, while the tests' own limits
 * follow real time.
 */
#include "plateforme/essai/changements_essai.hpp"

#include <utility>

namespace vrix::plateforme::essai {

namespace fs = std::filesystem;

namespace {

// One notifier's queue, shared with its watches and guarded by the registry's mutex. The watches
// keep it alive, so `libere` can still be read after the notifier is gone.
struct Canal {
  std::deque<Message> messages;
  bool ferme = false;
  bool libere = false;
  // The reader waits, with this time-out.
  bool attend = false;
  Horloge::instant_t echeance{};
  std::shared_ptr<Horloge> horloge;
};

}  // namespace

struct ChangementsEssai::Registre {
  mutable std::mutex verrou;
  mutable std::condition_variable changement;
  bool refus_creation = false;
  bool refus_guet = false;
  std::size_t demandes = 0;
  std::size_t crees = 0;
  std::size_t liberes = 0;
  // Entries are never removed: `cesser` only clears `actif`, so lists and counts of watches
  // include ended ones.
  struct Guet {
    fs::path dossier;
    std::shared_ptr<Canal> canal;
    bool sous_dossiers = true;
    bool actif = true;
  };
  std::vector<Guet> guettes;
  std::vector<fs::path> cesses;

  // The condition runs with the mutex held, so it must read the registry directly and not call a
  // locking method. It is tested again at the limit, so a limit of zero still reports the current
  // state.
  template <class P>
  bool attendre(std::chrono::milliseconds limite, P condition) const {
    std::unique_lock l(verrou);
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (!condition()) {
      // The clock moves without telling: look again often.
      if (changement.wait_until(l, std::min(fin, std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= fin) {
        return condition();
      }
    }
    return true;
  }
};

namespace {

class NotificateurEssai final : public Notificateur {
 public:
  NotificateurEssai(std::shared_ptr<ChangementsEssai::Registre> r, std::shared_ptr<Horloge> h)
      : registre_(std::move(r)), canal_(std::make_shared<Canal>()) {
    canal_->horloge = std::move(h);
  }
  ~NotificateurEssai() override {
    std::lock_guard l(registre_->verrou);
    canal_->libere = true;
    ++registre_->liberes;
    registre_->changement.notify_all();
  }
  // A copy would share the channel and count its release twice.
  NotificateurEssai(const NotificateurEssai&) = delete;
  NotificateurEssai& operator=(const NotificateurEssai&) = delete;

  Resultat<void> guetter(const fs::path& dossier, bool sous_dossiers) override {
    std::lock_guard l(registre_->verrou);
    if (registre_->refus_guet) return std::unexpected("impossible de surveiller « " + dossier.string() + " »");
    registre_->guettes.push_back({dossier, canal_, sous_dossiers, true});
    registre_->changement.notify_all();
    return {};
  }

  // Ends this notifier's watches only; others on the same directory still get messages. Paths must
  // match as written: "/a/" does not end a watch on "/a".
  void cesser(const fs::path& dossier) override {
    std::lock_guard l(registre_->verrou);
    for (auto& g : registre_->guettes) {
      if (g.canal == canal_ && g.dossier == dossier && g.actif) {
        g.actif = false;
        registre_->cesses.push_back(dossier);
      }
    }
    registre_->changement.notify_all();
  }

  Message recevoir(Horloge::duree delai) override {
    std::unique_lock l(registre_->verrou);
    // Fixed once, so waking up does not extend it: a delay of 100 begun at 1000 ends at 1100.
    // Queued messages go first, then a closure, then the time-out, given as a default message.
    const auto echeance = canal_->horloge->instant() + delai;
    for (;;) {
      if (!canal_->messages.empty()) {
        Message m = std::move(canal_->messages.front());
        canal_->messages.pop_front();
        return m;
      }
      if (canal_->ferme) return {Message::Sorte::Ferme, {}, {}};
      if (canal_->horloge->instant() >= echeance) return {};
      // Set before the wait releases the mutex, so that `attendre_repos` can see the reader idle.
      // The wait is one real millisecond because the given clock may advance without a
      // notification.
      canal_->attend = true;
      canal_->echeance = echeance;
      registre_->changement.notify_all();
      registre_->changement.wait_for(l, std::chrono::milliseconds(1));
      canal_->attend = false;
    }
  }

 private:
  std::shared_ptr<ChangementsEssai::Registre> registre_;
  std::shared_ptr<Canal> canal_;
};

}  // namespace

ChangementsEssai::ChangementsEssai() : registre_(std::make_shared<Registre>()) {}

Resultat<std::unique_ptr<Notificateur>> ChangementsEssai::creer(std::shared_ptr<Horloge> horloge) {
  std::lock_guard l(registre_->verrou);
  // Counted before the refusal is checked: one refused and one accepted request give 2 in
  // `demandes` and 1 in `crees`.
  ++registre_->demandes;
  registre_->changement.notify_all();
  if (registre_->refus_creation) return std::unexpected(std::string("notifications indisponibles"));
  ++registre_->crees;
  registre_->changement.notify_all();
  return std::make_unique<NotificateurEssai>(registre_, std::move(horloge));
}

void ChangementsEssai::refuser_creation(bool refus) {
  std::lock_guard l(registre_->verrou);
  registre_->refus_creation = refus;
}

void ChangementsEssai::refuser_guet(bool refus) {
  std::lock_guard l(registre_->verrou);
  registre_->refus_guet = refus;
}

std::size_t ChangementsEssai::demandes() const {
  std::lock_guard l(registre_->verrou);
  return registre_->demandes;
}

std::size_t ChangementsEssai::crees() const {
  std::lock_guard l(registre_->verrou);
  return registre_->crees;
}

std::size_t ChangementsEssai::liberes() const {
  std::lock_guard l(registre_->verrou);
  return registre_->liberes;
}

std::vector<fs::path> ChangementsEssai::guettes() const {
  std::lock_guard l(registre_->verrou);
  std::vector<fs::path> sortie;
  for (const auto& g : registre_->guettes) sortie.push_back(g.dossier);
  return sortie;
}

std::vector<fs::path> ChangementsEssai::cesses() const {
  std::lock_guard l(registre_->verrou);
  return registre_->cesses;
}

std::optional<bool> ChangementsEssai::sous_dossiers(const fs::path& dossier) const {
  std::lock_guard l(registre_->verrou);
  std::optional<bool> sous;
  for (const auto& g : registre_->guettes) {
    if (g.dossier == dossier) sous = g.sous_dossiers;
  }
  return sous;
}

bool ChangementsEssai::attendre_guettes(std::size_t n, std::chrono::milliseconds limite) const {
  return registre_->attendre(limite, [&] { return registre_->guettes.size() >= n; });
}

void ChangementsEssai::poster(const fs::path& dossier, std::vector<fs::path> chemins, Message::Nature nature) {
  std::lock_guard l(registre_->verrou);
  for (auto& g : registre_->guettes) {
    // Each active watch gets its own copy, so a directory watched twice by one notifier yields two
    // messages. Without an active watch the message is dropped, so tests wait for the watch first.
    if (g.dossier == dossier && g.actif) g.canal->messages.push_back({Message::Sorte::Evenement, chemins, {}, nature});
  }
  registre_->changement.notify_all();
}

void ChangementsEssai::deborder(const fs::path& dossier) { poster(dossier, {dossier}, Message::Nature::Autre); }

void ChangementsEssai::poster_erreur(const fs::path& dossier, std::string erreur) {
  std::lock_guard l(registre_->verrou);
  for (auto& g : registre_->guettes) {
    if (g.dossier == dossier && g.actif) g.canal->messages.push_back({Message::Sorte::Erreur, {}, erreur});
  }
  registre_->changement.notify_all();
}

void ChangementsEssai::fermer(const fs::path& dossier) {
  std::lock_guard l(registre_->verrou);
  for (auto& g : registre_->guettes) {
    // Ended watches are reached too, unlike when posting. The channel belongs to the notifier, so
    // its other directories close with it, once queued messages are read.
    if (g.dossier == dossier) g.canal->ferme = true;
  }
  registre_->changement.notify_all();
}

bool ChangementsEssai::attendre_repos(const fs::path& dossier, std::chrono::milliseconds limite) const {
  return registre_->attendre(limite, [&] {
    for (const auto& g : registre_->guettes) {
      const auto& c = g.canal;
      // Only the first watch on the directory counts. With a deadline of 1100, a reader waiting on
      // an empty queue is at rest at 1050 but not at 1100, when it is about to return.
      if (g.dossier == dossier) return c->attend && c->messages.empty() && c->horloge->instant() < c->echeance;
    }
    return false;
  });
}

bool ChangementsEssai::attendre_liberation(const fs::path& dossier, std::chrono::milliseconds limite) const {
  return registre_->attendre(limite, [&] {
    for (const auto& g : registre_->guettes) {
      // A directory not yet watched counts as not released, so the wait goes on until the limit.
      if (g.dossier == dossier) return g.canal->libere;
    }
    return false;
  });
}

}  // namespace vrix::plateforme::essai
