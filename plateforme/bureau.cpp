/*
 * Holds the desktop shell's common logic: what is registered before the loop, the loop's life from
 * setup to exit, and the traffic between pages and native code. Registrations sit under one mutex
 * and are copied out before a callback runs, so a callback may come back into the class. A page's
 * call enters by `servir_local`, passes the access check, then goes to `commande_cadre` or to the
 * command handler, and is answered through a `Repondeur`. An event goes the other way: `emettre`
 * calls the native listeners, then `livrer` runs a script in the windows subscribed to it. Exit
 * requests meet in `demander_sortie`, on the main thread.
 */
#include "plateforme/bureau.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "base/url.hpp"
#include "plateforme/instance_unique.hpp"

namespace vrix::plateforme {

namespace {

// The end signals reach the loop through a pipe: the handler only writes a
// byte, a thread of its own reads it and asks the main thread.
constexpr std::array<int, 2> SIGNAUX_DE_FIN = {SIGTERM, SIGINT};
// Read end, then write end. A negative read end means the pipe could not be made, and the signals
// then keep their previous actions.
int tube_signaux[2] = {-1, -1};
// Guards the pointer below and the saved actions, shared by the loop's thread and the one that
// reads the pipe.
std::mutex verrou_signaux;
Bureau* bureau_en_boucle = nullptr;  // under verrou_signaux
// What each signal did before the loop, in the order of SIGNAUX_DE_FIN, put back when the loop
// ends.
std::array<struct sigaction, SIGNAUX_DE_FIN.size()> actions_d_avant{};

// May interrupt any code at any point, so it keeps to `write`, which is allowed in a signal
// handler: no lock, no allocation.
extern "C" void sur_signal_de_fin(int) {
  // The interrupted code may be about to read `errno`, which `write` can change.
  const int sauve = errno;
  const char octet = 1;
  (void)!::write(tube_signaux[1], &octet, 1);
  errno = sauve;
}

// A valid JSON text as a JSON string literal, in one pass: the bytes
// nlohmann writes for that string, without copying the text into a value
// and decoding it again (a whole plan or list is hundreds of kilobytes).
void ajouter_litteral_json(std::string& r, std::string_view texte) {
  r += '"';
  std::size_t debut = 0;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    const auto c = static_cast<unsigned char>(texte[i]);
    // Bytes from 0x80 up are copied as they are, so UTF-8 sequences stay whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs: for a"b, the quote flushes a and adds its escape, and b
    // follows after the loop.
    r.append(texte, debut, i - debut);
    debut = i + 1;
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\b': r += "\\b"; break;
      case '\f': r += "\\f"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default: r += fmt::format("\\u{:04x}", c); break;
    }
  }
  r.append(texte, debut);
  r += '"';
}

ReponseSchema texte(int statut, std::string corps) {
  return {statut, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(corps)};
}

ReponseSchema erreur_json(int statut, const std::string& message) {
  return {statut, {{"Content-Type", "application/json"}}, nlohmann::json(message).dump()};
}

// The serialized origin of the page a window shows; "null" when it has none.
std::string origine_page(const std::string& adresse) {
  auto a = url::analyser(adresse);
  return a && !a->hote.empty() ? a->origine() : "null";
}

// The keys must stay those `etat_de_json` reads: it refuses a state that lacks one.
nlohmann::json etat_json(const EtatFenetre& e) {
  return {{"x", e.x},
          {"y", e.y},
          {"largeur", e.largeur},
          {"hauteur", e.hauteur},
          {"maximisee", e.maximisee},
          {"visible", e.visible},
          {"decoree", e.decoree},
          {"plein_ecran", e.plein_ecran}};
}

// All or nothing: a missing field or one of the wrong type gives none, never a half-filled state.
std::optional<EtatFenetre> etat_de_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  EtatFenetre e;
  try {
    e.x = j.at("x").get<int>();
    e.y = j.at("y").get<int>();
    e.largeur = j.at("largeur").get<int>();
    e.hauteur = j.at("hauteur").get<int>();
    e.maximisee = j.at("maximisee").get<bool>();
    e.visible = j.at("visible").get<bool>();
    e.decoree = j.at("decoree").get<bool>();
    e.plein_ecran = j.at("plein_ecran").get<bool>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A saved size of zero or less could not give a usable window, so the whole state is dropped.
  if (e.largeur <= 0 || e.hauteur <= 0) return std::nullopt;
  return e;
}

// A file that is absent, unreadable or malformed gives an empty object, so callers can look up or
// add a label without another test.
nlohmann::json lire_etats(const fs::path& fichier) {
  auto contenu = fichiers::lire_tout(fichier);
  if (!contenu) return nlohmann::json::object();
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object.
  auto j = nlohmann::json::parse(*contenu, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

std::optional<std::string> RequeteSchema::entete(std::string_view nom) const {
  for (const auto& [n, v] : entetes) {
    // Header names ignore ASCII case; if a name is repeated, its first value is returned.
    if (texte::egal_sans_casse_ascii(n, nom)) return v;
  }
  return std::nullopt;
}

// Shared by all copies of a `Repondeur`. When the last copy goes without having answered, the
// destructor sends a 500, so a handler that drops its responder does not leave the request
// hanging.
struct Repondeur::Etat {
  std::function<void(ReponseSchema)> envoyer;
  std::atomic<bool> fait{false};
  ~Etat() {
    if (!fait.exchange(true) && envoyer) envoyer(texte(500, "aucune réponse"));
  }
};

Repondeur::Repondeur(std::function<void(ReponseSchema)> envoyer) : etat_(std::make_shared<Etat>()) {
  etat_->envoyer = std::move(envoyer);
}

void Repondeur::operator()(ReponseSchema reponse) const {
  // The exchange lets one answer through even if two threads reply at once; later ones are dropped
  // silently.
  if (!etat_->fait.exchange(true)) etat_->envoyer(std::move(reponse));
}

bool Repondeur::deja_repondu() const { return etat_->fait.load(); }

// Runs `f` on a thread of its own while the caller keeps turning the loop, so `f` may wait for
// work posted to the main thread. It must be called from the thread that owns the loop.
void Bureau::servir_pendant(std::function<void()> f) {
  std::atomic<bool> fini = false;
  std::exception_ptr erreur;
  std::thread fil([&] {
    try {
      f();
    } catch (...) {
      erreur = std::current_exception();
    }
    // Set before the wake-up: a loop woken first could still read false and start another turn
    // with nothing left to wake it. It also follows the write of `erreur`, which is read after the
    // join.
    fini = true;
    reveiller();
  });
  while (!fini) tourner_une_fois();
  fil.join();
  // The failure of `f` reaches the caller as if it had been called directly.
  if (erreur) std::rethrow_exception(erreur);
}

void Fenetre::ecouter(GestionnaireFenetre gestionnaire) {
  std::lock_guard l(verrou_gestionnaires_);
  gestionnaires_.push_back(std::move(gestionnaire));
}

void Fenetre::signaler(EvenementFenetre& evenement) {
  std::vector<GestionnaireFenetre> gestionnaires;
  {
    std::lock_guard l(verrou_gestionnaires_);
    // Called from a copy, so a handler may add another without blocking on the lock; the new one
    // gets the next event.
    gestionnaires = gestionnaires_;
  }
  for (auto& g : gestionnaires) g(*this, evenement);
}

Bureau::Bureau() = default;
Bureau::~Bureau() = default;

void Bureau::greffon(std::string nom, std::function<Resultat<void>(Bureau&)> init, bool avant_moteur) {
  std::lock_guard l(verrou_);
  // Written before the next line moves `nom` away.
  enregistrements_.push_back("greffon:" + nom);
  greffons_.push_back({std::move(nom), std::move(init), avant_moteur});
}

void Bureau::schema(std::string nom, GestionnaireSchema gestionnaire) {
  std::lock_guard l(verrou_);
  enregistrements_.push_back("schema:" + nom);
  schemas_.emplace_back(std::move(nom), std::move(gestionnaire));
}

void Bureau::pages_locales(SourcePages magasin) {
  std::lock_guard l(verrou_);
  magasin_ = std::move(magasin);
}

void Bureau::controle(ControleAcces controle) {
  std::lock_guard l(verrou_);
  controle_ = std::move(controle);
}

void Bureau::commandes(GestionnaireCommande gestionnaire) {
  std::lock_guard l(verrou_);
  commandes_ = std::move(gestionnaire);
}

void Bureau::scripts_debut(std::vector<std::string> scripts) {
  std::lock_guard l(verrou_);
  scripts_ = std::move(scripts);
}

void Bureau::etat_fenetres(fs::path fichier, std::vector<std::string> exclus) {
  std::lock_guard l(verrou_);
  fichier_etat_ = std::move(fichier);
  exclus_ = std::move(exclus);
}

// Without a file `etat_garde` answers false, so states are no longer read or saved, even at the
// end of the loop.
void Bureau::oublier_etat_fenetres() {
  std::lock_guard l(verrou_);
  fichier_etat_.reset();
}

void Bureau::site(std::string origine, std::optional<fs::path> autorite) {
  std::lock_guard l(verrou_);
  site_ = std::move(origine);
  autorite_ = std::move(autorite);
}

void Bureau::stockage(std::optional<Stockage> s) {
  std::lock_guard l(verrou_);
  stockage_ = std::move(s);
}

// Starts the plugins in two passes around the engine, each in registration order. With A
// registered for after the engine and B for before it, B runs, then the engine is prepared, then
// A. The first failure stops everything, and a plugin's failure carries its name.
Resultat<void> Bureau::construire() {
  std::vector<Greffon> greffons;
  {
    std::lock_guard l(verrou_);
    // A copy, so an `init` may register more; a plugin added that way is not started by this call.
    greffons = greffons_;
  }
  for (bool avant : {true, false}) {
    if (!avant) {
      if (auto r = preparer_moteur(); !r) return r;
    }
    for (auto& g : greffons) {
      if (!g.init || g.avant_moteur != avant) continue;
      if (auto r = g.init(*this); !r) return std::unexpected(fmt::format("{} : {}", g.nom, r.error()));
    }
  }
  return {};
}

std::vector<std::string> Bureau::enregistrements() const {
  std::lock_guard l(verrou_);
  return enregistrements_;
}

// Answers true when this process holds the place, false when another one already does, and an
// error when that could not be settled.
Resultat<bool> Bureau::instance_unique(const fs::path& socket, std::vector<std::string> arguments,
                                       std::string dossier, SurSecondeInstance rappel) {
  {
    std::lock_guard l(verrou_);
    sur_seconde_ = std::move(rappel);
  }
  auto prise = InstanceUnique::prendre(socket, arguments, dossier,
                                       [this](std::vector<std::string> args, std::string dos) {
                                         // Moves each later launch to the main thread, where
                                         // `prepare_` and `remises_retenues_` are used without a
                                         // lock.
                                         sur_principal([this, args = std::move(args), dos = std::move(dos)] {
                                           // Before the setup hook has run, it waits for it.
                                           if (!prepare_) {
                                             remises_retenues_.emplace_back(args, dos);
                                             return;
                                           }
                                           recevoir_seconde_instance(args, dos);
                                         });
                                       });
  if (!prise) return std::unexpected(prise.error());
  if (!*prise) return false;
  std::lock_guard l(verrou_);
  instance_ = std::move(*prise);
  return true;
}

// Runs the loop until an exit, with the setup as a task posted to it. Returns the exit code, or
// the setup's error once the loop has ended and its closing steps are done.
Resultat<int> Bureau::executer(std::function<Resultat<void>()> preparer, SurEvenement sur_evenement) {
  {
    std::lock_guard l(verrou_);
    sur_evenement_ = std::move(sur_evenement);
  }
  sortie_en_cours_ = false;
  std::optional<std::string> echec;
  sur_principal([this, &echec, preparer = std::move(preparer)] {
    if (preparer) {
      if (auto r = preparer(); !r) {
        echec = r.error();
        // Marks the exit as under way, so that a request arriving before the loop stops changes
        // nothing.
        sortie_en_cours_ = true;
        quitter_boucle(1);
        return;
      }
    }
    prepare_ = true;
    EvenementApp pret{TypeEvenement::Pret};
    evenement(pret);
    // Launches held during the setup are replayed after the ready event, in order of arrival; the
    // exchange empties the list first.
    for (const auto& [arguments, dossier] : std::exchange(remises_retenues_, {})) {
      recevoir_seconde_instance(arguments, dossier);
    }
  });
  armer_signaux_de_fin(true);
  const int code = boucle();
  // Window states are saved while the windows are still listed, and before the loop-end event.
  for (const auto& f : fenetres()) {
    if (etat_garde(f->label())) enregistrer_etat(f->label(), f->etat());
  }
  EvenementApp fin{TypeEvenement::FinBoucle};
  evenement(fin);
  // The loop-end hook has written what was pending: a signal may end the process again.
  armer_signaux_de_fin(false);
  {
    // The second-launch listener goes with the loop.
    std::unique_ptr<InstanceUnique> instance;
    {
      std::lock_guard l(verrou_);
      // Moved out under the lock but destroyed after its release, so the listener's closing never
      // runs with the lock held.
      instance = std::move(instance_);
    }
  }
  if (echec) return std::unexpected("Failed to setup app: " + *echec);
  return code;
}

// Arming saves the previous actions and disarming puts them back, so the two must alternate:
// arming twice would save our own handler as the previous one.
void Bureau::armer_signaux_de_fin(bool armer) {
  static std::once_flag tube_pret;
  // The pipe and its detached thread are made once for the process and serve each later loop.
  std::call_once(tube_pret, [] {
    if (::pipe2(tube_signaux, O_CLOEXEC) != 0) return;
    // A burst of signals never blocks the handler.
    ::fcntl(tube_signaux[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
      for (;;) {
        char octet = 0;
        const ssize_t n = ::read(tube_signaux[0], &octet, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Held through the post, so the loop's end cannot clear the pointer between its reading
        // and its use.
        std::lock_guard l(verrou_signaux);
        try {
          if (Bureau* b = bureau_en_boucle) b->sur_principal([b] { b->quitter_standard(); });
        } catch (...) {
          // Nothing to ask with: the next signal tries again.
        }
      }
    }).detach();
  });
  if (tube_signaux[0] < 0) return;
  std::lock_guard l(verrou_signaux);
  if (armer) {
    bureau_en_boucle = this;
    struct sigaction a{};
    a.sa_handler = sur_signal_de_fin;
    sigemptyset(&a.sa_mask);
    // System calls cut short by the signal resume where they can, instead of failing with EINTR.
    a.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SIGNAUX_DE_FIN.size(); ++i) ::sigaction(SIGNAUX_DE_FIN[i], &a, &actions_d_avant[i]);
  } else if (bureau_en_boucle == this) {
    // Reached only by the Bureau that armed them: another one leaves the signals alone.
    for (std::size_t i = 0; i < SIGNAUX_DE_FIN.size(); ++i) ::sigaction(SIGNAUX_DE_FIN[i], &actions_d_avant[i], nullptr);
    bureau_en_boucle = nullptr;
  }
}

// Only posts the request: it returns before the decision, which the event handler may turn into a
// refusal.
void Bureau::sortir(int code) {
  sur_principal([this, code] { demander_sortie(code); });
}

void Bureau::rouvrir() {
  sur_principal([this] {
    EvenementApp e{TypeEvenement::Rouvrir};
    for (const auto& f : fenetres()) {
      // One visible window is enough; the handler is told so it can choose what to bring back.
      if (f->visible()) e.fenetre_visible = true;
    }
    evenement(e);
  });
}

// The event is passed by reference: the handler answers by changing it, as `demander_sortie`
// expects for a refusal.
void Bureau::evenement(EvenementApp& e) {
  SurEvenement rappel;
  {
    std::lock_guard l(verrou_);
    rappel = sur_evenement_;
  }
  if (rappel) rappel(e);
}

void Bureau::sur_menu(std::function<void(const std::string&)> gestionnaire) {
  std::lock_guard l(verrou_);
  gestionnaires_menu_.push_back(std::move(gestionnaire));
}

void Bureau::action_quitter(std::function<void()> action) {
  std::lock_guard l(verrou_);
  action_quitter_ = std::move(action);
}

void Bureau::menu_choisi(const std::string& id) {
  std::vector<std::function<void(const std::string&)>> gestionnaires;
  {
    std::lock_guard l(verrou_);
    gestionnaires = gestionnaires_menu_;
  }
  for (auto& g : gestionnaires) g(id);
}

// An installed action replaces the exit request: if it does not ask for the exit itself, the
// application stays. The end signals take this path too.
void Bureau::quitter_standard() {
  std::function<void()> action;
  {
    std::lock_guard l(verrou_);
    action = action_quitter_;
  }
  if (action) {
    action();
  } else {
    demander_sortie(0);
  }
}

Resultat<void> Bureau::hors_principal() const {
  // The wait would block the very loop that must serve the dialog.
  if (est_principal()) return std::unexpected("un dialogue attend l'utilisateur : jamais sur le fil principal");
  return {};
}

void Bureau::demander_sortie(std::optional<int> code) {
  // Once an exit goes on, later requests change nothing.
  if (sortie_en_cours_) return;
  EvenementApp e{TypeEvenement::SortieDemandee, code};
  evenement(e);
  // A refusal leaves no trace, so the next request asks the handler again.
  if (e.sortie_refusee) return;
  sortie_en_cours_ = true;
  // The handler can tell a request without a code from one with 0, but the loop ends with 0 for
  // both.
  quitter_boucle(code.value_or(0));
}

// Sorts a later launch's arguments into deep links and files, announces each group in one event,
// then passes the raw arguments to the callback. Empty arguments and options go to that callback
// only.
void Bureau::recevoir_seconde_instance(const std::vector<std::string>& arguments, const std::string& dossier) {
  std::vector<std::string> liens;
  std::vector<std::string> fichiers;
  for (const auto& a : arguments) {
    if (a.empty() || a.front() == '-') continue;
    auto s = adresses::schema(a);
    if (s == "vrix-bureau") {
      liens.push_back(a);
    } else if (s == "file") {
      fichiers.push_back(a);
    } else if (!s || a.find("://") == std::string::npos) {
      // Without "://" an argument is taken as a path even if it holds a colon, like "note:1.txt";
      // an address of another scheme, like https, is in neither group.
      fs::path p(a);
      // Relative to the folder of the other launch, not of this process: "a/../b.txt" from "/tmp"
      // becomes "/tmp/b.txt".
      if (p.is_relative()) p = fs::path(dossier) / p;
      fichiers.push_back(adresses::de_fichier(p.lexically_normal()));
    }
  }
  if (!liens.empty()) emettre(std::string(EVENEMENT_LIEN_PROFOND), nlohmann::json(liens).dump());
  if (!fichiers.empty()) {
    EvenementApp e{TypeEvenement::DocumentsOuverts};
    e.adresses = std::move(fichiers);
    evenement(e);
  }
  SurSecondeInstance rappel;
  {
    std::lock_guard l(verrou_);
    rappel = sur_seconde_;
  }
  if (rappel) rappel(arguments, dossier);
}

// May be called from any thread. Native listeners run at once on the caller's thread, before the
// pages are served, and the pages may be served after the return.
void Bureau::emettre(const std::string& nom, const std::string& charge_json) {
  evenement_emis(nom, charge_json);
  emettre_natif(nom, charge_json);
  std::string script = script_evenement(nom, charge_json);
  // The origin check and the delivery run in one main-thread turn: no load
  // can come between them.
  if (est_principal()) {
    livrer(nom, script);
  } else {
    sur_principal([this, nom, script = std::move(script)] { livrer(nom, script); });
  }
}

void Bureau::evenement_emis(const std::string&, const std::string&) {}

void Bureau::livrer(const std::string& nom, const std::string& script) {
  ControleAcces controle;
  {
    std::lock_guard l(verrou_);
    controle = controle_;
  }
  // Without an access check no page receives anything.
  if (!controle) return;
  for (const auto& f : fenetres()) {
    // The page's own script cannot tell who it is, nor stop what it is given:
    // the gate is here, on the engine's address of the window.
    const std::string origine = origine_page(f->adresse());
    bool abonnee = false;
    {
      std::lock_guard l(verrou_);
      auto it = abonnements_.find(f->label());
      // The origin is part of the key: a subscription made by one origin does not serve a page of
      // another in the same window.
      abonnee = it != abonnements_.end() && it->second.contains({origine, nom});
    }
    // A value from the check is a refusal. It is asked at each delivery, so a right that has ended
    // since the subscription stops the events.
    if (!abonnee || controle(CLE_ECOUTE, f->label(), origine)) continue;
    f->evaluer(script);
  }
}

void Bureau::page_quittee(const std::string& fenetre) {
  std::lock_guard l(verrou_);
  // Every origin's subscriptions for that window go at once; the next page has to subscribe again.
  abonnements_.erase(fenetre);
}

void Bureau::emettre_natif(const std::string& nom, const std::string& charge_json) {
  std::vector<std::function<void(const std::string&)>> rappels;
  {
    std::lock_guard l(verrou_);
    for (const auto& [id, e] : ecouteurs_) {
      if (e.first == nom) rappels.push_back(e.second);
    }
  }
  // Run outside the lock, so a listener may add or remove others; one removed after the copy was
  // made is still called this time.
  for (auto& r : rappels) r(charge_json);
}

std::size_t Bureau::ecouter(std::string nom, std::function<void(const std::string&)> rappel) {
  std::lock_guard l(verrou_);
  // The counter only grows, so an old number cannot remove a newer listener.
  const std::size_t id = prochain_ecouteur_++;
  ecouteurs_.emplace(id, std::make_pair(std::move(nom), std::move(rappel)));
  return id;
}

void Bureau::cesser_ecoute(std::size_t id) {
  std::lock_guard l(verrou_);
  ecouteurs_.erase(id);
}

std::string Bureau::script_evenement(const std::string& nom, const std::string& charge_json) {
  // The payload travels as a JSON string literal and is parsed by the page:
  // no payload can become code. Checked without building it: a large one
  // (a whole plan or list) would otherwise be parsed and written out again.
  const bool valide = nlohmann::json::accept(charge_json);
  // The guard makes the script do nothing in a page without the bridge object, and `dump` quotes
  // the event name.
  std::string script = "window.__VRIX_CADRE__ && window.__VRIX_CADRE__.__recevoir(" + nlohmann::json(nom).dump() +
                       ", JSON.parse(";
  // A payload that is not valid JSON becomes null, so the page's parse cannot throw.
  const std::string_view charge = valide ? std::string_view(charge_json) : std::string_view("null");
  // Room for escapes at one byte in eight, plus the ends: 800 bytes reserve 908 more. A denser
  // text only costs another allocation.
  script.reserve(script.size() + charge.size() + charge.size() / 8 + 8);
  ajouter_litteral_json(script, charge);
  script += "));";
  return script;
}

std::string Bureau::origine_appelante(const RequeteSchema& requete) {
  // WebKitGTK sends no Origin on a same-origin POST, and sets it on every
  // cross-origin request that our header makes a CORS one: a call that
  // carries our header and no Origin came from our origin.
  if (auto o = requete.entete("Origin")) return *o;
  return std::string(ORIGINE_LOCALE);
}

std::string Bureau::script_gel() {
  // Freezes the bridge's direct values before the bridge itself, so the page can neither replace
  // nor extend them. It goes one level deep: objects nested further stay open.
  return R"((() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  for (const v of Object.values(c)) {
    if (v !== null && (typeof v === 'object' || typeof v === 'function')) Object.freeze(v);
  }
  Object.freeze(c);
})();
)";
}

std::vector<std::string> Bureau::motifs_scripts() const {
  std::vector<std::string> motifs{std::string(ORIGINE_LOCALE) + "/*"};
  // The engine's patterns match the host, never the port.
  if (auto site = url::analyser(origine_site()); site && !site->hote.empty()) {
    motifs.push_back(site->schema + "://" + site->hote + "/*");
  }
  return motifs;
}

// Serves the local pages and the calls made to native commands. For a call the order matters: the
// preflight is answered first, then the form is checked, then the access, and only then are the
// arguments handed on.
void Bureau::servir_local(RequeteSchema requete, Repondeur repondeur) {
  auto [hote, chemin] = url::hote_et_chemin(requete.adresse);
  if (hote != "localhost") {
    repondeur(texte(404, "introuvable"));
    return;
  }
  if (!chemin.starts_with(CHEMIN_APPEL)) {
    SourcePages magasin;
    {
      std::lock_guard l(verrou_);
      magasin = magasin_;
    }
    // Only GET reads a page; another method, no store or an unknown path all end in the same 404.
    auto page = requete.methode == "GET" && magasin ? magasin(url::decoder_pourcent(chemin)) : std::nullopt;
    if (!page) {
      repondeur(texte(404, "introuvable"));
      return;
    }
    repondeur(ReponseSchema{200, {{"Content-Type", page->type}}, std::move(page->contenu)});
    return;
  }

  Entetes cors;
  if (auto o = requete.entete("Origin")) {
    // Sent with refusals and errors too, or a page of another origin could not read their text.
    // Echoing the origin grants no command: the access check below decides that.
    cors = {{"Access-Control-Allow-Origin", *o},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers", std::string(ENTETE_APPEL) + ", Content-Type"},
            {"Vary", "Origin"}};
  }
  if (requete.methode == "OPTIONS") {
    // A preflight runs no command, and browsers send it without our header, so it must come before
    // the test of that header.
    repondeur(ReponseSchema{204, cors, {}});
    return;
  }
  if (requete.methode != "POST" || !requete.entete(ENTETE_APPEL)) {
    auto r = erreur_json(400, "appel mal formé");
    r.entetes.insert(r.entetes.end(), cors.begin(), cors.end());
    repondeur(std::move(r));
    return;
  }
  // Decoded before the check, so that the check and the dispatch see the same name:
  // "plugin%3Aevent%7Cunlisten" becomes "plugin:event|unlisten".
  const std::string nom = url::decoder_pourcent(std::string_view(chemin).substr(CHEMIN_APPEL.size()));
  ControleAcces controle;
  GestionnaireCommande commandes;
  {
    std::lock_guard l(verrou_);
    controle = controle_;
    commandes = commandes_;
  }
  // Error texts travel as JSON strings: the page rejects with that very text,
  // even when the text would parse as JSON.
  auto repondre = [repondeur, cors](Resultat<std::string> r) {
    ReponseSchema rep = r ? ReponseSchema{200, {{"Content-Type", "application/json"}}, std::move(*r)}
                          : erreur_json(400, r.error());
    rep.entetes.insert(rep.entetes.end(), cors.begin(), cors.end());
    repondeur(std::move(rep));
  };
  const std::string origine = origine_appelante(requete);
  // No check installed: nothing runs.
  auto refus = controle ? controle(nom, requete.fenetre, origine) : std::optional(refus_acl(nom));
  if (refus) {
    auto r = erreur_json(403, *refus);
    r.entetes.insert(r.entetes.end(), cors.begin(), cors.end());
    repondeur(std::move(r));
    return;
  }
  // A call without a body counts as one with no arguments, so the handlers still get a JSON
  // object.
  auto args = requete.corps.empty() ? std::string("{}") : requete.corps;
  // Names with this prefix are settled by the shell and never reach the application's command
  // handler.
  if (nom.starts_with("plugin:")) {
    commande_cadre(nom, requete.fenetre, origine, args, repondre);
    return;
  }
  if (!commandes) {
    repondre(std::unexpected(commande_indisponible(nom)));
    return;
  }
  // The handler may keep `repondre` and answer later; if it drops every copy, the `Repondeur`
  // inside answers 500.
  commandes(Appel{requete.fenetre, origine, nom, std::move(args)}, repondre);
}

void Bureau::commande_cadre(const std::string& cle, const std::string& fenetre, const std::string& origine,
                           const std::string& arguments, RepondreAppel repondre) {
  if (cle == CLE_ECOUTE || cle == "plugin:event|unlisten") {
    auto a = nlohmann::json::parse(arguments, nullptr, false);
    // Rejected before the table is touched, so a malformed call leaves no empty entry.
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      repondre(std::unexpected(fmt::format("{} : nom d'événement absent", cle)));
      return;
    }
    {
      // Kept under the origin that subscribed: a later page of another origin
      // in the same window inherits nothing.
      std::lock_guard l(verrou_);
      auto& page = abonnements_[fenetre];
      const std::pair<std::string, std::string> cle_abonnement{origine, a["event"].get<std::string>()};
      // A count, not a flag: after two listens and one unlisten it is 1, and the page still
      // receives the event. An unlisten without a listen stays at 0.
      int& n = page[cle_abonnement];
      if (cle == CLE_ECOUTE) {
        ++n;
      } else if (n > 0) {
        --n;
      }
      // `livrer` tests the presence of the key, so an entry left at 0 would still receive events.
      // The reference `n` is dead after this.
      if (n == 0) page.erase(cle_abonnement);
    }
    repondre(std::string("null"));
  } else if (cle == "plugin:window|set_focus") {
    // A window that has gone is not an error: the call still answers null.
    if (auto f = this->fenetre(fenetre)) f->focaliser();
    repondre(std::string("null"));
  } else {
    repondre(std::unexpected(commande_indisponible(cle)));
  }
}

// Gives an empty function for an unknown name, to be tested before use; if a name was registered
// twice, the first one wins.
GestionnaireSchema Bureau::gestionnaire_schema(const std::string& nom) const {
  std::lock_guard l(verrou_);
  for (const auto& [n, g] : schemas_) {
    if (n == nom) return g;
  }
  return {};
}

std::vector<std::pair<std::string, GestionnaireSchema>> Bureau::schemas() const {
  std::lock_guard l(verrou_);
  return schemas_;
}

std::vector<std::string> Bureau::scripts_fenetre() const {
  std::lock_guard l(verrou_);
  return scripts_;
}

std::optional<fs::path> Bureau::fichier_etat() const {
  std::lock_guard l(verrou_);
  return fichier_etat_;
}

bool Bureau::etat_garde(std::string_view label) const {
  std::lock_guard l(verrou_);
  return fichier_etat_ && std::find(exclus_.begin(), exclus_.end(), label) == exclus_.end();
}

std::optional<EtatFenetre> Bureau::etat_enregistre(std::string_view label) const {
  if (!etat_garde(label)) return std::nullopt;
  auto fichier = fichier_etat();
  // The lock was released since `etat_garde`, so the file may have been forgotten in between.
  if (!fichier) return std::nullopt;
  auto j = lire_etats(*fichier);
  auto it = j.find(std::string(label));
  if (it == j.end()) return std::nullopt;
  return etat_de_json(*it);
}

void Bureau::enregistrer_etat(const std::string& label, const EtatFenetre& etat) {
  // Must come before the lock, which `etat_garde` takes itself.
  if (!etat_garde(label)) return;
  // Held from the reading to the writing: two windows saved at once would otherwise each write
  // back the file without the other's state.
  std::lock_guard l(verrou_);
  if (!fichier_etat_) return;
  auto j = lire_etats(*fichier_etat_);
  // Replaces this window's entry and keeps those of the others.
  j[label] = etat_json(etat);
  std::error_code ec;
  // Saving is best effort: a folder or file that cannot be written loses the state without
  // stopping the caller.
  fs::create_directories(fichier_etat_->parent_path(), ec);
  (void)fichiers::ecrire_atomique(*fichier_etat_, j.dump());
}

std::string Bureau::origine_site() const {
  std::lock_guard l(verrou_);
  return site_;
}

std::optional<fs::path> Bureau::autorite() const {
  std::lock_guard l(verrou_);
  return autorite_;
}

std::optional<Bureau::Stockage> Bureau::stockage_choisi() const {
  std::lock_guard l(verrou_);
  return stockage_;
}

}  // namespace vrix::plateforme
