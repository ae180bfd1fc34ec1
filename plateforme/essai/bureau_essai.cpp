/*
 * Keeps an in-memory desktop whose windows, menus, tray icons, dialogs and notifications are plain
 * state that a test can drive and read back. Work meant for the main thread goes through one FIFO
 * queue, filled by `sur_principal` and emptied by `boucle` or `tourner_une_fois`; the methods
 * playing the user or the web engine post their effects there. Calls that need an answer block
 * their own thread until the queue or the test supplies it, so something must be running the queue
 * meanwhile. The bureau's lock guards the shared state and each window has its own lock; the two
 * are never held together, and callbacks run with neither held.
 */
#include "plateforme/essai/bureau_essai.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/url.hpp"

namespace vrix::plateforme::essai {

// A window made of fields, calling back into the bureau for everything shared between windows:
// cookies, script answers, the focus refusal. It holds the bureau by reference, so the bureau must
// outlive it, even when a caller keeps the shared pointer after the window is closed.
class BureauEssai::FenetreEssai final : public Fenetre {
 public:
  FenetreEssai(BureauEssai& b, const OptionsFenetre& o, std::optional<EtatFenetre> garde)
      : bureau_(b), label_(o.label), options_(o), adresse_(o.adresse), visible_(o.visible) {
    // The size asked for is only a default: a saved state replaces the whole of `etat_`, and its
    // visibility wins over the option's. With `o.visible` true and a saved `visible` false, the
    // window starts hidden and hence without focus.
    etat_.largeur = o.largeur;
    etat_.hauteur = o.hauteur;
    if (garde) {
      etat_ = *garde;
      visible_ = garde->visible;
    }
    // Reads the bureau's field directly instead of through `focus_refuse()`, because
    // `creer_fenetre` builds the window while already holding the bureau's lock, which that helper
    // would try to take again.
    focus_ = visible_ && o.focus && !b.focus_refuse_;
  }

  const std::string& label() const override { return label_; }
  std::string adresse() override {
    std::lock_guard l(verrou_);
    return adresse_;
  }
  // Records the address without loading anything: no loading stage is reported until the test
  // calls `charger`. `page_quittee` is called after the window's lock is released, so whatever it
  // triggers can query this window.
  void naviguer(const std::string& adresse) override {
    {
      std::lock_guard l(verrou_);
      adresse_ = adresse;
      navigations_.push_back(adresse);
    }
    bureau_.page_quittee(label_);
  }
  void recharger() override {
    std::lock_guard l(verrou_);
    ++compteurs_.rechargements;
  }
  // A load under way or done: the view shows its address, as a real one does.
  void poser_adresse(const std::string& adresse) {
    std::lock_guard l(verrou_);
    adresse_ = adresse;
  }
  void montrer() override {
    // Read before the window's lock is taken, since the helper takes the bureau's lock; this keeps
    // the two locks from nesting.
    const bool refuse = focus_refuse();
    bool avant;
    {
      std::lock_guard l(verrou_);
      ++compteurs_.montrer;
      visible_ = true;
      avant = focus_;
      // A refusal blocks only the gain of focus: a window that already had it keeps it. The
      // expression given to `focus_change` below computes the same result from `avant`, so with
      // `avant` false and a refusal both arguments are false and no event is sent, although the
      // window is now visible.
      focus_ = focus_ || !refuse;
    }
    focus_change(avant, !refuse || avant);
  }
  void cacher() override {
    bool avant;
    {
      std::lock_guard l(verrou_);
      ++compteurs_.cacher;
      visible_ = false;
      avant = focus_;
      focus_ = false;
    }
    focus_change(avant, false);
  }
  // Follows the focus rule of `montrer` but leaves visibility untouched, so a hidden window can be
  // given the focus here.
  void focaliser() override {
    const bool refuse = focus_refuse();
    bool avant;
    {
      std::lock_guard l(verrou_);
      ++compteurs_.focaliser;
      avant = focus_;
      focus_ = focus_ || !refuse;
    }
    focus_change(avant, !refuse || avant);
  }
  bool visible() override {
    std::lock_guard l(verrou_);
    // Questions are counted as well as actions, so a test can tell how often the code polls the
    // window. `etat()` reports the same visibility without touching this counter.
    ++compteurs_.questions_visible;
    return visible_;
  }
  bool a_le_focus() override {
    std::lock_guard l(verrou_);
    ++compteurs_.questions_focus;
    return focus_;
  }
  // Takes the same path as a close by the user: it is queued, and a handler may prevent it.
  // `BureauEssai::detruire` is the way to remove a window without asking.
  void fermer() override { bureau_.fermer_par_utilisateur(label_); }
  void evaluer(const std::string& script) override {
    std::lock_guard l(verrou_);
    scripts_.push_back(script);
  }
  Resultat<std::string> evaluer_attendre(const std::string& corps) override {
    std::function<Resultat<std::string>(const std::string&, const std::string&)> f;
    {
      std::lock_guard l(bureau_.verrou_);
      // The function is copied out so that it runs with no lock held and can itself call the
      // bureau or this window.
      f = bureau_.scripts_;
    }
    if (!f) return std::unexpected("aucune page ne répond");
    return f(label_, corps);
  }
  EtatFenetre etat() override {
    std::lock_guard l(verrou_);
    EtatFenetre e = etat_;
    // `visible_` is the live value; the one inside `etat_` dates from construction and would be
    // stale after `montrer` or `cacher`.
    e.visible = visible_;
    return e;
  }
  Resultat<void> capturer(const fs::path&) override { return std::unexpected("le double ne dessine rien"); }
  Resultat<std::vector<Cookie>> cookies() override {
    std::lock_guard l(bureau_.verrou_);
    if (bureau_.echec_cookies_) return std::unexpected(*bureau_.echec_cookies_);
    return bureau_.cookies_;
  }
  Resultat<std::vector<Cookie>> cookies_de(const std::string& adresse) override {
    auto p = url::analyser(adresse);
    if (!p) return std::unexpected("adresse invalide : " + adresse);
    std::lock_guard l(bureau_.verrou_);
    std::vector<Cookie> r;
    for (const auto& c : bureau_.cookies_) {
      std::string domaine = c.domaine.starts_with('.') ? c.domaine.substr(1) : c.domaine;
      const bool hote = p->hote == domaine || p->hote.ends_with("." + domaine);
      const bool chemin = p->chemin.starts_with(c.chemin);
      // A cookie marked secure is given only to an https address; the others go to either scheme.
      const bool sur = !c.securise || p->schema == "https";
      if (hote && chemin && sur) r.push_back(c);
    }
    return r;
  }
  Resultat<void> supprimer_cookie(const Cookie& cookie) override {
    std::lock_guard l(bureau_.verrou_);
    // Name, domain and path together identify a cookie; the value plays no part, so a cookie whose
    // value has changed since it was read is still removed.
    std::erase_if(bureau_.cookies_, [&](const Cookie& c) {
      return c.nom == cookie.nom && c.domaine == cookie.domaine && c.chemin == cookie.chemin;
    });
    return {};
  }
  Resultat<void> poser_cookie(const Cookie& cookie) override {
    (void)supprimer_cookie(cookie);
    // Taken only after `supprimer_cookie` has returned, since that call locks the same mutex.
    // Removing first makes this a replacement: setting the same name, domain and path twice leaves
    // one entry, moved to the end of the list.
    std::lock_guard l(bureau_.verrou_);
    bureau_.cookies_.push_back(cookie);
    return {};
  }

  Resultat<void> declarer_schema_sur(const std::string& nom) override {
    std::lock_guard l(bureau_.verrou_);
    if (bureau_.echec_schema_sur_) return std::unexpected(*bureau_.echec_schema_sur_);
    bureau_.schemas_surs_.push_back(nom);
    return {};
  }
  // The "already there" flag belongs to the bureau while the decision function belongs to the
  // window. The first call on any window answers `Ajoutee` and later ones, even on another window,
  // answer `DejaLa`; in both cases this window's function is replaced by the new one.
  ReponsePosition installer_reponse_position(DeciderPosition decider) override {
    bool deja = false;
    {
      std::lock_guard l(bureau_.verrou_);
      deja = std::exchange(bureau_.reponse_position_installee_, true);
    }
    std::lock_guard l(verrou_);
    position_ = std::move(decider);
    return deja ? ReponsePosition::DejaLa : ReponsePosition::Ajoutee;
  }

  Resultat<void> zoomer(double facteur) override {
    // Written as a negation so that NaN is refused along with zero and negative factors; `facteur
    // <= 0` would let NaN through.
    if (!(facteur > 0)) return std::unexpected(fmt::format("facteur de zoom invalide : {}", facteur));
    std::lock_guard l(verrou_);
    zoom_ = facteur;
    return {};
  }
  double zoom() override {
    std::lock_guard l(verrou_);
    return zoom_;
  }

  std::vector<std::string> scripts() const {
    std::lock_guard l(verrou_);
    return scripts_;
  }
  // Gives the bureau a way to run this window's handlers. They receive the event by reference,
  // which is how a handler's refusal to close gets back to the caller.
  void evenement(EvenementFenetre& e) { signaler(e); }
  // A change of focus reaches the handlers on the main thread, as the real layer's does.
  void focus_change(bool avant, bool apres) {
    if (avant == apres) return;
    // The label is captured rather than the window, and looked up again when the queue reaches
    // this item: a window closed in the meantime gets no event instead of being used after its
    // end.
    bureau_.sur_principal([&b = bureau_, label = label_, apres] {
      if (auto f = b.trouver(label)) {
        EvenementFenetre e{apres ? TypeEvenementFenetre::FocusGagne : TypeEvenementFenetre::FocusPerdu};
        f->evenement(e);
      }
    });
  }
  const OptionsFenetre& options() const { return options_; }
  BureauEssai::Compteurs compteurs() const {
    std::lock_guard l(verrou_);
    return compteurs_;
  }
  DeciderPosition position() const {
    std::lock_guard l(verrou_);
    return position_;
  }

 private:
  bool focus_refuse() const {
    std::lock_guard l(bureau_.verrou_);
    return bureau_.focus_refuse_;
  }

  BureauEssai& bureau_;
  const std::string label_;
  // Never changes after construction, which is why `options()` can return a reference and callers
  // can read the handlers in it without the lock.
  const OptionsFenetre options_;
  // Guards the fields of this window that change; `label_` and `options_` are constant and read
  // without it.
  mutable std::mutex verrou_;
  BureauEssai::Compteurs compteurs_;
  DeciderPosition position_;
  std::string adresse_;
  bool visible_;
  EtatFenetre etat_;
  bool focus_ = false;
  double zoom_ = 1;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
};

// The model is all the double shows.
class BureauEssai::MenuEssai final : public Menu {
 public:
  explicit MenuEssai(std::vector<ElementMenu> elements) : Menu(std::move(elements)) {}
  using Menu::coche_par_utilisateur;

 protected:
  void changement(const std::string&, const std::optional<ElementMenu>&) override {}
};

// A tray icon as a title, a label, a menu and an image path. Only the title and label change after
// construction, and they are read and written under its own lock; the identifier, menu and image
// are fixed and read without it.
class BureauEssai::IconeEssai final : public IconeBarre {
 public:
  explicit IconeEssai(OptionsIcone o) : options_(std::move(o)) {}
  const std::string& id() const override { return options_.id; }
  void poser_titre(std::string titre) override {
    std::lock_guard l(verrou_);
    options_.titre = std::move(titre);
  }
  void poser_etiquette(std::optional<std::string> etiquette) override {
    std::lock_guard l(verrou_);
    etiquette_ = std::move(etiquette);
  }
  std::string titre() override {
    std::lock_guard l(verrou_);
    return options_.titre;
  }
  std::optional<std::string> etiquette() override {
    std::lock_guard l(verrou_);
    return etiquette_;
  }
  // The unchecked cast relies on `creer_icone`, which refuses any menu that is not a `MenuEssai`
  // before an icon is built.
  std::shared_ptr<MenuEssai> menu() const { return std::static_pointer_cast<MenuEssai>(options_.menu); }
  const fs::path& image() const { return options_.image; }

 private:
  std::mutex verrou_;
  OptionsIcone options_;
  std::optional<std::string> etiquette_;
};

// The thread that builds the bureau becomes its main thread, so `boucle` or `tourner_une_fois`
// should run on that same thread for `est_principal` to be true inside queued work.
BureauEssai::BureauEssai() : principal_(std::this_thread::get_id()) {}

BureauEssai::~BureauEssai() {
  // A thread still waiting on the server or a dialog goes.
  std::lock_guard l(verrou_);
  fin_ = true;
  dialogues_.notify_all();
}

Resultat<std::shared_ptr<Menu>> BureauEssai::creer_menu(std::vector<ElementMenu> elements) {
  // Checked before construction, so an invalid list yields an error and no menu object exists.
  if (auto r = Menu::verifier(elements); !r) return std::unexpected(r.error());
  return std::shared_ptr<Menu>(std::make_shared<MenuEssai>(std::move(elements)));
}

Resultat<void> BureauEssai::menu_application(std::shared_ptr<Menu> menu) {
  auto m = std::dynamic_pointer_cast<MenuEssai>(menu);
  // A null pointer fails the cast too, so it is refused with the same message and the current
  // application menu stays in place.
  if (!m) return std::unexpected("ce menu n'est pas de ce bureau");
  std::lock_guard l(verrou_);
  menu_application_ = std::move(m);
  return {};
}

Resultat<std::shared_ptr<IconeBarre>> BureauEssai::creer_icone(OptionsIcone options) {
  if (!std::dynamic_pointer_cast<MenuEssai>(options.menu)) return std::unexpected("ce menu n'est pas de ce bureau");
  std::lock_guard l(verrou_);
  if (icones_.contains(options.id)) return std::unexpected(fmt::format("une icône « {} » existe déjà", options.id));
  auto i = std::make_shared<IconeEssai>(std::move(options));
  // The key comes from the new icon because `options` has just been moved from.
  icones_[i->id()] = i;
  return std::shared_ptr<IconeBarre>(i);
}

std::shared_ptr<IconeBarre> BureauEssai::icone(std::string_view id) {
  std::lock_guard l(verrou_);
  auto it = icones_.find(std::string(id));
  return it == icones_.end() ? nullptr : it->second;
}

// Plays a click on a menu item. An empty `fenetre` means the menu of the first icon in `icones_`;
// a label means the application menu, provided that window exists. An unknown or inactive item
// does nothing.
void BureauEssai::choisir_menu(const std::string& fenetre, const std::string& id) {
  sur_principal([this, fenetre, id] {
    std::shared_ptr<MenuEssai> menu;
    {
      std::lock_guard l(verrou_);
      if (fenetre.empty()) {
        if (!icones_.empty()) menu = icones_.begin()->second->menu();
      } else if (fenetres_.contains(fenetre)) {
        menu = menu_application_;
      }
    }
    auto e = menu ? menu->element(id) : std::nullopt;
    if (!e || !e->actif) return;
    // The mark is flipped before the choice is announced, so a handler of `menu_choisi` that reads
    // the menu sees the new state: an unchecked item is already checked by then.
    if (e->genre == ElementMenu::Genre::Coche) menu->coche_par_utilisateur(id, !e->coche);
    if (e->genre == ElementMenu::Genre::Action || e->genre == ElementMenu::Genre::Coche) menu_choisi(id);
  });
}

// Each action is recorded for `actions_standard`, but only quitting and closing have an effect
// here. Closing posts a second item to the queue, so the window goes after this one has finished.
void BureauEssai::choisir_standard(const std::string& fenetre, Standard standard) {
  sur_principal([this, fenetre, standard] {
    {
      std::lock_guard l(verrou_);
      if (!menu_application_ || !fenetres_.contains(fenetre)) return;
      standards_[fenetre].push_back(standard);
    }
    if (standard == Standard::Quitter) quitter_standard();
    if (standard == Standard::FermerFenetre) fermer_par_utilisateur(fenetre);
  });
}

std::vector<ElementMenu> BureauEssai::menu_vu(const std::string& fenetre) const {
  std::shared_ptr<MenuEssai> menu;
  {
    std::lock_guard l(verrou_);
    if (fenetre.empty()) {
      if (!icones_.empty()) menu = icones_.begin()->second->menu();
    } else if (fenetres_.contains(fenetre)) {
      menu = menu_application_;
    }
  }
  return menu ? menu->elements() : std::vector<ElementMenu>{};
}

std::optional<fs::path> BureauEssai::image_icone(const std::string& id) const {
  std::lock_guard l(verrou_);
  auto it = icones_.find(id);
  if (it == icones_.end()) return std::nullopt;
  return it->second->image();
}

std::vector<Standard> BureauEssai::actions_standard(const std::string& fenetre) const {
  std::lock_guard l(verrou_);
  auto it = standards_.find(fenetre);
  return it == standards_.end() ? std::vector<Standard>{} : it->second;
}

// Publishes a dialog, then blocks the calling thread until the test answers through `reponse`, the
// bureau's slot for that kind of dialog. `hors_principal` is consulted before any wait, since a
// main thread blocked here could not run its queue.
template <class R>
Resultat<R> BureauEssai::dialogue(Dialogue d, std::optional<R>& reponse) {
  if (auto r = hors_principal(); !r) return std::unexpected(r.error());
  std::unique_lock l(verrou_);
  // One dialog at a time, as the user sees them.
  dialogues_.wait(l, [this] { return !dialogue_ || fin_; });
  if (fin_) return std::unexpected("le bureau s'en va");
  dialogue_ = std::move(d);
  // One condition variable serves threads waiting for a free place, for an answer and for the
  // notification server, so every change wakes them all and each rechecks its own condition.
  dialogues_.notify_all();
  dialogues_.wait(l, [&] { return reponse.has_value() || fin_; });
  // Tests the answer rather than `fin_`: an answer given just before the bureau ends is still
  // delivered.
  if (!reponse) return std::unexpected("le bureau s'en va");
  R r = std::move(*reponse);
  // The answer is emptied before the place is freed, all under one lock; otherwise the next dialog
  // of the same kind would find the old answer and return at once.
  reponse.reset();
  dialogue_.reset();
  dialogues_.notify_all();
  return r;
}

Resultat<std::optional<std::vector<Choisi>>> BureauEssai::choisir(OptionsChoix options) {
  return dialogue(Dialogue{.choix = std::move(options), .message = std::nullopt}, reponse_choix_);
}

Resultat<bool> BureauEssai::demander(OptionsMessage options) {
  return dialogue(Dialogue{.choix = std::nullopt, .message = std::move(options)}, reponse_message_);
}

std::optional<BureauEssai::Dialogue> BureauEssai::dialogue_ouvert() const {
  std::lock_guard l(verrou_);
  // One answered but not yet taken is closed already.
  if (reponse_choix_ || reponse_message_) return std::nullopt;
  return dialogue_;
}

void BureauEssai::repondre_choix(std::optional<std::vector<Choisi>> choisis) {
  std::lock_guard l(verrou_);
  // An answer counts only while a dialog of this kind is open; otherwise it is dropped, so it
  // cannot answer a later dialog in advance.
  if (!dialogue_ || !dialogue_->choix) return;
  // An empty `choisis` is still an answer: the outer optional becomes set and holds an empty inner
  // one, which ends the wait in `dialogue` with "nothing chosen".
  reponse_choix_ = std::move(choisis);
  dialogues_.notify_all();
}

void BureauEssai::repondre_message(bool accepter) {
  std::lock_guard l(verrou_);
  if (!dialogue_ || !dialogue_->message) return;
  reponse_message_ = accepter;
  dialogues_.notify_all();
}

Resultat<void> BureauEssai::demarrer_notifications(const std::string&) {
  std::lock_guard l(verrou_);
  if (echec_notifications_) return std::unexpected(*echec_notifications_);
  return {};
}

// A configured failure is returned at once, even when the server is also mute. Otherwise a mute
// server blocks the caller until `serveur_muet(false)` or the end of the bureau, the latter giving
// an error.
Resultat<ServeurNotifications> BureauEssai::serveur_notifications() {
  std::unique_lock l(verrou_);
  if (echec_notifications_) return std::unexpected(*echec_notifications_);
  dialogues_.wait(l, [this] { return !muet_ || fin_; });
  if (muet_) return std::unexpected("le bureau s'en va");
  return ServeurNotifications{"essai", "vrix", "1", capacites_};
}

Resultat<void> BureauEssai::notifier(Notification notification, SurReponseNotification reponse) {
  std::lock_guard l(verrou_);
  if (echec_notifications_) return std::unexpected(*echec_notifications_);
  // Without the "actions" capability the buttons are removed before storing.
  // `repondre_notification` checks against the stored copy, so afterwards only `ACTION_DEFAUT` can
  // be answered.
  if (std::find(capacites_.begin(), capacites_.end(), "actions") == capacites_.end()) notification.actions.clear();
  notifications_.emplace_back(std::move(notification), std::move(reponse));
  return {};
}

void BureauEssai::capacites_notifications(std::vector<std::string> capacites) {
  std::lock_guard l(verrou_);
  capacites_ = std::move(capacites);
}

void BureauEssai::serveur_muet(bool muet) {
  std::lock_guard l(verrou_);
  muet_ = muet;
  dialogues_.notify_all();
}

void BureauEssai::echouer_notifications(std::optional<std::string> message) {
  std::lock_guard l(verrou_);
  echec_notifications_ = std::move(message);
}

// `index` counts notifications in the order they were posted, from 0, and entries are never
// removed, so an index stays valid and the same notification can be answered more than once. An
// unknown index or action is ignored.
void BureauEssai::repondre_notification(std::size_t index, const std::string& action) {
  SurReponseNotification rappel;
  {
    std::lock_guard l(verrou_);
    if (index >= notifications_.size()) return;
    const auto& [n, r] = notifications_[index];
    // A server offers only what the notification carries.
    const bool connue = action == ACTION_DEFAUT || std::any_of(n.actions.begin(), n.actions.end(),
                                                                [&](const auto& a) { return a.first == action; });
    if (!connue) return;
    rappel = r;
  }
  // Queued with copies of the callback and the action, as the lock is released and the reference
  // into `notifications_` may no longer hold if another one is posted.
  if (rappel) sur_principal([rappel, action] { rappel(action); });
}

std::vector<Notification> BureauEssai::notifications() const {
  std::lock_guard l(verrou_);
  std::vector<Notification> r;
  for (const auto& [n, rappel] : notifications_) r.push_back(n);
  return r;
}

// Only queues, even when called from the main thread: `f` runs on a later turn of the loop, after
// everything posted before it.
void BureauEssai::sur_principal(std::function<void()> f) {
  {
    std::lock_guard l(verrou_);
    file_.push_back(std::move(f));
  }
  reveil_.notify_all();
}

bool BureauEssai::est_principal() const { return std::this_thread::get_id() == principal_; }

Resultat<void> BureauEssai::preparer_moteur() {
  std::lock_guard l(verrou_);
  if (echec_construction_) return std::unexpected(*echec_construction_);
  return {};
}

// Runs queued work until `quitter_boucle`, then returns its code. The quit flag is cleared on
// entry, so a quit counts only once the loop is running; items still queued at that moment stay
// there for a later run.
int BureauEssai::boucle() {
  std::unique_lock l(verrou_);
  quitter_ = false;
  en_boucle_ = true;
  while (!quitter_) {
    if (file_.empty()) {
      // A wait without a predicate suffices because the loop rechecks both the quit flag and the
      // queue after every wake-up, spurious ones included.
      reveil_.wait(l);
      continue;
    }
    auto f = std::move(file_.front());
    file_.pop_front();
    // The item runs unlocked because it may post more work, open a window or ask to quit, all of
    // which take this lock.
    l.unlock();
    f();
    l.lock();
  }
  en_boucle_ = false;
  return code_;
}

void BureauEssai::quitter_boucle(int code) {
  std::lock_guard l(verrou_);
  code_ = code;
  quitter_ = true;
  reveil_.notify_all();
}

// Blocks until there is work or a call to `reveiller`, then empties the queue, including items
// added while it runs. An item that always reposts itself would keep it from returning.
void BureauEssai::tourner_une_fois() {
  std::unique_lock l(verrou_);
  reveil_.wait(l, [this] { return !file_.empty() || reveille_; });
  // Cleared before the items run, so a `reveiller` that arrives during them is kept and makes the
  // next call return without waiting.
  reveille_ = false;
  while (!file_.empty()) {
    auto f = std::move(file_.front());
    file_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
}

void BureauEssai::reveiller() {
  {
    std::lock_guard l(verrou_);
    // The flag remembers a wake-up that comes before `tourner_une_fois` starts waiting; a bare
    // notification would be lost.
    reveille_ = true;
  }
  reveil_.notify_all();
}

bool BureauEssai::en_boucle() const {
  std::lock_guard l(verrou_);
  return en_boucle_;
}

Resultat<std::shared_ptr<Fenetre>> BureauEssai::creer_fenetre(OptionsFenetre options) {
  // Looked up before the bureau's lock is taken, then handed to the constructor, which lets it
  // override the options.
  auto garde = etat_enregistre(options.label);
  std::lock_guard l(verrou_);
  if (fenetres_.contains(options.label)) {
    return std::unexpected(fmt::format("une fenêtre « {} » existe déjà", options.label));
  }
  auto f = std::make_shared<FenetreEssai>(*this, options, garde);
  fenetres_[options.label] = f;
  // A closed window's label is never taken out of this list, unlike its entry in `fenetres_`.
  creees_.push_back(options.label);
  return std::shared_ptr<Fenetre>(f);
}

std::shared_ptr<Fenetre> BureauEssai::fenetre(std::string_view label) {
  std::lock_guard l(verrou_);
  auto it = fenetres_.find(std::string(label));
  return it == fenetres_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Fenetre>> BureauEssai::fenetres() {
  std::lock_guard l(verrou_);
  std::vector<std::shared_ptr<Fenetre>> r;
  for (auto& [label, f] : fenetres_) r.push_back(f);
  return r;
}

void BureauEssai::declarer_schema_sur(const std::string& nom) {
  std::lock_guard l(verrou_);
  schemas_surs_.push_back(nom);
}

bool BureauEssai::schema_sur_possible() const {
  std::lock_guard l(verrou_);
  return schema_sur_possible_;
}

// Plays a request from the page of `label` and waits for the reply. It must be called from a
// thread other than the main one: the handler runs from the queue, so a main thread blocked in
// `futur.get()` would never reach it.
ReponseSchema BureauEssai::requete(const std::string& label, RequeteSchema r) {
  r.fenetre = label;
  // Shared because the replier is copied into the queued item and a handler may keep it to reply
  // after returning; the promise lives as long as any copy.
  auto promesse = std::make_shared<std::promise<ReponseSchema>>();
  auto futur = promesse->get_future();
  Repondeur repondeur([promesse](ReponseSchema rep) { promesse->set_value(std::move(rep)); });
  const auto schema = adresses::schema(r.adresse).value_or("");
  // Like the web engine, the handler is called on the main thread.
  sur_principal([this, schema, r = std::move(r), repondeur]() mutable {
    if (schema == SCHEMA_LOCAL) {
      servir_local(std::move(r), repondeur);
    } else if (auto g = gestionnaire_schema(schema)) {
      g(std::move(r), repondeur);
    } else {
      repondeur(ReponseSchema{404, {}, "schéma inconnu"});
    }
  });
  return futur.get();
}

// Plays a page's call of the command `nom` through `requete`, and so must also be called off the
// main thread. A status of 200 gives the body as the result; any other status becomes an error.
Resultat<std::string> BureauEssai::invoquer(const std::string& label, const std::string& origine,
                                            const std::string& nom, const std::string& arguments) {
  RequeteSchema r;
  r.methode = "POST";
  r.adresse = std::string(ORIGINE_LOCALE) + std::string(CHEMIN_APPEL) + nom;
  r.entetes = {{std::string(ENTETE_APPEL), "1"}, {"Content-Type", "application/json"}};
  // Like the engine: Origin on cross-origin requests only.
  if (origine != ORIGINE_LOCALE) r.entetes.emplace_back("Origin", origine);
  r.corps = arguments;
  auto rep = requete(label, std::move(r));
  if (rep.statut == 200) return rep.corps;
  // What the page-side interface rejects with: a JSON string's text, else the body as it came.
  auto erreur = nlohmann::json::parse(rep.corps, nullptr, false);
  // A body of "\"refusé\"" gives the error text refusé without its quotes, while an object or text
  // that is not JSON is passed on as it is. Parsing with exceptions off marks bad input as
  // discarded instead of throwing.
  if (!erreur.is_discarded() && erreur.is_string()) return std::unexpected(erreur.get<std::string>());
  return std::unexpected(rep.corps);
}

void BureauEssai::fermer_par_utilisateur(const std::string& label) {
  sur_principal([this, label] {
    auto f = trouver(label);
    if (!f) return;
    EvenementFenetre demande{TypeEvenementFenetre::DemandeFermeture};
    f->evenement(demande);
    // The handlers had `demande` by reference, so a refusal set by one of them is visible here and
    // leaves the window in place.
    if (!demande.fermeture_empechee) retirer(label);
  });
}

void BureauEssai::detruire(const std::string& label) {
  sur_principal([this, label] { retirer(label); });
}

// The single place where a window leaves the bureau. The early return makes a second removal of
// the same label harmless, so the page's departure and the request to exit are not announced
// twice. Both calls come after the lock is released, and the exit is asked only when no window
// remains.
void BureauEssai::retirer(const std::string& label) {
  bool derniere = false;
  {
    std::lock_guard l(verrou_);
    if (fenetres_.erase(label) == 0) return;
    derniere = fenetres_.empty();
  }
  page_quittee(label);
  if (derniere) demander_sortie(std::nullopt);
}

// Runs the window's handlers on the main thread and returns the event as they left it, so the
// caller can read what they changed. An unknown window returns the event untouched.
EvenementFenetre BureauEssai::signaler(const std::string& label, EvenementFenetre evenement) {
  auto f = trouver(label);
  if (!f) return evenement;
  return executer_sur_principal([f, evenement]() mutable {
    f->evenement(evenement);
    return evenement;
  });
}

void BureauEssai::charger(const std::string& label, EtapeChargement etape, const std::string& adresse) {
  auto f = trouver(label);
  if (!f) return;
  // Only the start of a load ends the previous page, and this happens before the new address is
  // set, so anything reacting to the departure still sees the old one.
  if (etape == EtapeChargement::Commence) page_quittee(label);
  f->poser_adresse(adresse);
  if (!f->options().sur_chargement) return;
  executer_sur_principal([f, etape, adresse] { f->options().sur_chargement(*f, Chargement{etape, adresse}); });
}

bool BureauEssai::demander_navigation(const std::string& label, const std::string& adresse, bool nouvelle) {
  auto f = trouver(label);
  if (!f) return false;
  return executer_sur_principal([f, adresse, nouvelle] {
    const auto& politique = f->options().sur_navigation;
    // A window without a policy accepts everything; an unknown window, above, refuses. An accepted
    // ordinary navigation changes no address here: the test follows it with `charger`.
    const bool garde = !politique || politique(adresse, nouvelle);
    // Like the real layer: no second window; a kept request loads here.
    if (nouvelle && garde) f->naviguer(adresse);
    return garde;
  });
}

std::optional<bool> BureauEssai::demander_position(const std::string& label,
                                                   const std::optional<OriginePosition>& origine) {
  auto f = trouver(label);
  if (!f) return std::nullopt;
  auto decider = f->position();
  // No value means that nobody decides, the window being unknown or without a function installed,
  // which differs from a decision of false.
  if (!decider) return std::nullopt;
  // Capturing locals by reference is possible because the call returns the decision, and so ends
  // only once the function has run.
  return executer_sur_principal([&decider, &origine] { return decider(origine); });
}

// Takes the bureau's lock, so it must not be called with it held. The shared pointer returned
// keeps the window usable even if it is removed meanwhile.
std::shared_ptr<BureauEssai::FenetreEssai> BureauEssai::trouver(const std::string& label) const {
  std::lock_guard l(verrou_);
  auto it = fenetres_.find(label);
  return it == fenetres_.end() ? nullptr : it->second;
}

void BureauEssai::sans_schema_sur() {
  std::lock_guard l(verrou_);
  schema_sur_possible_ = false;
}

void BureauEssai::echouer_schema_sur(std::string message) {
  std::lock_guard l(verrou_);
  echec_schema_sur_ = std::move(message);
}

std::optional<std::chrono::seconds> BureauEssai::inactivite() {
  std::lock_guard l(verrou_);
  return inactivite_;
}

void BureauEssai::poser_inactivite(std::optional<std::chrono::seconds> duree) {
  std::lock_guard l(verrou_);
  inactivite_ = duree;
}

void BureauEssai::refuser_focus(bool refuser) {
  std::lock_guard l(verrou_);
  focus_refuse_ = refuser;
}

void BureauEssai::echouer_cookies(std::optional<std::string> message) {
  std::lock_guard l(verrou_);
  echec_cookies_ = std::move(message);
}

std::optional<OptionsFenetre> BureauEssai::options(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return std::nullopt;
  return f->options();
}

BureauEssai::Compteurs BureauEssai::compteurs(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return {};
  return f->compteurs();
}

void BureauEssai::echec_demarrage(const std::string& texte) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard l(verrou_);
    echecs_demarrage_.push_back(texte);
    observer = observer_echecs_;
  }
  // Called on the reporting thread after the text is stored and the lock released, so the observer
  // can call `echecs_demarrage` and find this failure in the list.
  if (observer) observer(texte);
}

std::vector<std::string> BureauEssai::echecs_demarrage() const {
  std::lock_guard l(verrou_);
  return echecs_demarrage_;
}

void BureauEssai::observer_echecs_demarrage(std::function<void(const std::string&)> observer) {
  std::lock_guard l(verrou_);
  observer_echecs_ = std::move(observer);
}

void BureauEssai::echouer_construction(std::string message) {
  std::lock_guard l(verrou_);
  echec_construction_ = std::move(message);
}

void BureauEssai::repondre_scripts(
    std::function<Resultat<std::string>(const std::string& label, const std::string& corps)> f) {
  std::lock_guard l(verrou_);
  scripts_ = std::move(f);
}

std::vector<std::string> BureauEssai::schemas_surs() const {
  std::lock_guard l(verrou_);
  return schemas_surs_;
}

std::vector<std::string> BureauEssai::scripts_evalues(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return {};
  return f->scripts();
}

// Recovers the events a window received from the scripts evaluated in it. The script
// `__recevoir("maj", JSON.parse("{\"n\":1}"));` gives the pair maj and {"n":1}; scripts of another
// form are skipped.
std::vector<std::pair<std::string, std::string>> BureauEssai::evenements_recus(const std::string& label) const {
  // Each group captures a whole string literal with its quotes, stepping over escaped characters
  // so that an inner \" does not end it. The pattern is anchored only at the end, so code may
  // precede the call. Parsing each group as JSON then removes the quotes and escapes.
  static const std::regex forme(R"(__recevoir\(("(?:[^"\\]|\\.)*"), JSON\.parse\(("(?:[^"\\]|\\.)*")\)\);$)");
  std::vector<std::pair<std::string, std::string>> r;
  for (const auto& s : scripts_evalues(label)) {
    std::smatch m;
    if (!std::regex_search(s, m, forme)) continue;
    r.emplace_back(nlohmann::json::parse(m[1].str()).get<std::string>(),
                   nlohmann::json::parse(m[2].str()).get<std::string>());
  }
  return r;
}

// Keeps events as they were emitted, whether or not a window received them; `evenements_recus`
// gives the receiving side, drawn from the scripts instead.
void BureauEssai::evenement_emis(const std::string& nom, const std::string& charge_json) {
  std::lock_guard l(verrou_);
  emis_.emplace_back(nom, charge_json);
}

std::vector<std::pair<std::string, std::string>> BureauEssai::evenements_emis() const {
  std::lock_guard l(verrou_);
  return emis_;
}

std::vector<std::string> BureauEssai::fenetres_creees() const {
  std::lock_guard l(verrou_);
  return creees_;
}

}  // namespace vrix::plateforme::essai
