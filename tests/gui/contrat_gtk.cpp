// The contract of the desktop layer over the real GTK/WebKitGTK implementation.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "plateforme/linux/sonde_gtk.hpp"
#include "tests/contrat_bureau.hpp"

namespace vrix::essai {
namespace {

using Json = nlohmann::json;

// Runs the body of an async function in a window and parses its JSON answer.
Json evaluer(plateforme::Fenetre& f, const std::string& corps) {
  // Callers have to check the shape of the answer: a failed evaluation comes back as an object
  // holding "__erreur", so it matches neither an expected array nor an expected boolean.
  auto r = f.evaluer_attendre(corps);
  if (!r) return Json{{"__erreur", r.error()}};
  // The last argument turns parse exceptions off. Text that is not JSON gives a discarded value,
  // for which is_array() and contains() are false, so it takes the callers' error paths.
  return Json::parse(*r, nullptr, false);
}

// Drives the shared contract through real windows. Page operations look the window up by its
// label, run a script in it with evaluer and turn the JSON answer into a C++ result. Menus, the
// icon and dialogs go through the functions of plateforme::sonde, and what the system handler
// received is read from a trace file.
class PiloteGtk final : public Pilote {
 public:
  explicit PiloteGtk(std::unique_ptr<Bureau> b) : bureau_(std::move(b)) {}
  Bureau& bureau() override { return *bureau_; }

  void charger(const std::string& label, const std::string& adresse) override {
    auto f = bureau_->fenetre(label);
    // A fatal assertion only leaves this method. The calling test goes on unless it checks for
    // failures itself.
    ASSERT_NE(f, nullptr);
    f->naviguer(adresse);
    // Waits on the web engine's own progress, not on a schedule.
    for (int i = 0; i < 2000; ++i) {
      // All three values are needed: the page being left may still report "complete", so the
      // address must match too, and the interface must be there before invoquer can use it.
      auto etat = evaluer(*f, "return [document.readyState, location.href, !!window.__VRIX_CADRE__];");
      if (etat.is_array() && etat[0] == "complete" && etat[1] == adresse && etat[2] == true) return;
      // With 2000 rounds of 10 ms, the page gets at least 20 s before the failure below.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "page non chargée : " << adresse;
  }

  // Starts a request without waiting for it. The promise is kept in the page under `id`, where
  // attendre_fetch finds it, so several requests can overlap. Loading another page in between
  // loses them.
  void lancer_fetch(const std::string& label, int id, const std::string& methode, const std::string& adresse,
                    const std::string& corps) override {
    auto f = bureau_->fenetre(label);
    ASSERT_NE(f, nullptr);
    // Each value goes through Json(...).dump() to become a quoted JavaScript literal, whatever
    // quotes it contains. A rejected fetch is turned into [0, text], so the stored promise still
    // resolves to a pair. GET gets `undefined` because fetch refuses a body with that method.
    evaluer(*f, fmt::format(R"(window.__f = window.__f || {{}};
window.__f[{}] = fetch({}, {{ method: {}, body: {} }})
  .then(async r => [r.status, await r.text()], e => [0, String(e)]);
return null;)",
                            id, Json(adresse).dump(), Json(methode).dump(),
                            methode == "GET" ? "undefined" : Json(corps).dump()));
  }

  // The first number tells the outcomes apart: an HTTP status when the server answered, 0 when the
  // fetch was rejected, -1 when there was no window or no usable answer.
  std::pair<int, std::string> attendre_fetch(const std::string& label, int id) override {
    auto f = bureau_->fenetre(label);
    if (!f) return {-1, "pas de fenêtre"};
    auto r = evaluer(*f, fmt::format("return await window.__f[{}];", id));
    if (!r.is_array()) return {-1, r.dump()};
    return {r[0].get<int>(), r[1].get<std::string>()};
  }

  Resultat<std::string> invoquer(const std::string& label, const std::string& nom,
                                 const std::string& arguments) override {
    auto f = bureau_->fenetre(label);
    if (!f) return std::unexpected("pas de fenêtre");
    // The arguments arrive as JSON text and are encoded once more as a JavaScript string, which
    // the page parses: {"a":1} is sent as "{\"a\":1}". An error that is not a string gets the
    // prefix "(non texte) ", so a test comparing the message notices the wrong type.
    auto r = evaluer(*f, fmt::format(R"(try {{
  return {{ ok: await window.__VRIX_CADRE__.invoke({}, JSON.parse({})) }};
}} catch (e) {{ return {{ erreur: typeof e === 'string' ? e : '(non texte) ' + JSON.stringify(e) }}; }})",
                                     Json(nom).dump(), Json(arguments).dump()));
    if (r.contains("erreur")) return std::unexpected(r["erreur"].get<std::string>());
    // Neither key means that the evaluation itself failed. The whole answer is then the error
    // text.
    if (!r.contains("ok")) return std::unexpected(r.dump());
    return r["ok"].dump();
  }

  // Calls the command channel from a frame that has no access to the interface of the page around
  // it. The frame posts its status and body to the parent, which hands them back here.
  Resultat<std::string> invoquer_depuis_iframe(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return std::unexpected("pas de fenêtre");
    const std::string adresse = std::string(plateforme::ORIGINE_LOCALE) + std::string(plateforme::CHEMIN_APPEL) + nom;
    // Doubled braces are fmt escapes: the body sent is '{}', an empty argument object. A rejected
    // fetch is posted as status 0, so the parent gets a message in that case too.
    const std::string interieur = fmt::format(
        "<script>fetch({}, {{method: 'POST', headers: {{'{}': '1'}}, body: '{{}}'}})"
        ".then(async x => parent.postMessage([x.status, await x.text()], '*'),"
        " e => parent.postMessage([0, String(e)], '*'));</script>",
        Json(adresse).dump(), plateforme::ENTETE_APPEL);
    // The listener is installed before the frame is attached, otherwise a quick answer could be
    // missed. `allow-scripts` without `allow-same-origin` gives the frame an opaque origin,
    // different from the page's.
    auto r = evaluer(*f, fmt::format(R"(const r = new Promise(res => addEventListener('message', e => res(e.data), {{ once: true }}));
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.srcdoc = {};
document.body.appendChild(f);
return await r;)",
                                     Json(interieur).dump()));
    if (!r.is_array()) return std::unexpected(r.dump());
    const auto corps = r[1].get<std::string>();
    // A success is returned as the raw body, still JSON text. Only errors are unwrapped below.
    if (r[0].get<int>() == 200) return corps;
    // Errors come as JSON strings, as the interface reads them.
    auto texte = Json::parse(corps, nullptr, false);
    // A body that is not a JSON string is passed on as it came, so the test output still shows it.
    return std::unexpected(texte.is_string() ? texte.get<std::string>() : corps);
  }

  Resultat<void> ecouter_page(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return std::unexpected("pas de fenêtre");
    // A page without the interface calls the channel itself.
    auto r = evaluer(*f, fmt::format(R"(const n = {};
window.__recus = window.__recus || {{}};
window.__recus[n] = [];
const c = window.__VRIX_CADRE__;
try {{
  if (c && c.event) {{ await c.event.listen(n, e => window.__recus[n].push(e.payload)); return true; }}
  const r = await fetch({} + encodeURIComponent('plugin:event|listen'), {{
    method: 'POST', headers: {{ 'Content-Type': 'application/json', '{}': '1' }}, body: JSON.stringify({{ event: n }}) }});
  return r.ok ? true : await r.text();
}} catch (e) {{ return String(e); }})",
                                     Json(nom).dump(),
                                     Json(std::string(plateforme::ORIGINE_LOCALE) + std::string(plateforme::CHEMIN_APPEL)).dump(),
                                     plateforme::ENTETE_APPEL));
    // The script returns true only once the listener is registered. Refusal text, a caught
    // exception and an evaluation error all differ from true and become the error.
    if (r != true) return std::unexpected(r.dump());
    return {};
  }

  // A snapshot that does not wait: a test expecting an event has to poll. A name nobody listened
  // to gives an empty list, like a name with no event yet.
  std::vector<Json> recus_page(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return {};
    auto r = evaluer(*f, fmt::format("return (window.__recus && window.__recus[{}]) || [];", Json(nom).dump()));
    if (!r.is_array()) return {};
    return std::vector<Json>(r.begin(), r.end());
  }

  void pieger(const std::string& label) override {
    if (auto f = bureau_->fenetre(label)) evaluer(*f, std::string(SCRIPT_PIEGE) + "\nreturn null;");
  }

  std::vector<std::string> voles_page(const std::string& label) override {
    auto f = bureau_->fenetre(label);
    // Failures are returned as entries, here and below, so that a test expecting an empty list
    // fails instead of passing on a missing window.
    if (!f) return {"pas de fenêtre"};
    auto r = evaluer(*f, "return window.__vole || [];");
    if (!r.is_array()) return {r.dump()};
    return r.get<std::vector<std::string>>();
  }

  void fermer_par_utilisateur(const std::string& label) override {
    if (auto f = bureau_->fenetre(label)) f->fermer();
  }

  void choisir_menu(const std::string& fenetre, const std::string& id) override {
    plateforme::sonde::choisir(*bureau_, fenetre, id);
  }
  void choisir_standard(const std::string& fenetre, plateforme::Standard s) override {
    plateforme::sonde::choisir_standard(*bureau_, fenetre, s);
  }
  std::vector<plateforme::ElementMenu> menu_vu(const std::string& fenetre) override {
    return sans_raccourcis(plateforme::sonde::menu_vu(*bureau_, fenetre));
  }
  std::optional<IconeVue> icone_vue(const std::string& id) override { return plateforme::sonde::icone(*bureau_, id); }
  std::optional<DialogueVu> dialogue_ouvert() override { return plateforme::sonde::dialogue(*bureau_); }
  void repondre_choix(std::optional<std::vector<fs::path>> chemins) override {
    // An answer that could not be given is reported here, since the method has no result to carry
    // the error.
    auto r = plateforme::sonde::repondre_choix(*bureau_, chemins);
    EXPECT_TRUE(r) << r.error();
  }
  void repondre_message(bool accepter) override { plateforme::sonde::repondre_message(*bureau_, accepter); }

  plateforme::Ouvreur& ouvreur() override { return *ouvreur_; }
  // The handler that the GUI tests' start named in mimeapps.list appends each
  // address it is given to this file, shared by the whole run: only what this
  // test's launches wrote counts.
  std::vector<std::string> recus_gestionnaire() override {
    std::vector<std::string> r;
    const char* trace = std::getenv("VRIX_ESSAI_OUVERTURES");
    if (trace == nullptr) return r;
    std::ifstream f(trace);
    // Skips what was in the file when this object was built: if it held 120 bytes then, reading
    // starts at byte 120.
    f.seekg(debut_trace_);
    for (std::string l; std::getline(f, l);) {
      if (!l.empty()) r.push_back(l);
    }
    return r;
  }

 private:
  // A missing variable or a file that does not exist yet both count as size 0, so reading then
  // starts at the beginning. The error_code overload keeps file_size from throwing.
  static std::streamoff taille_trace() {
    const char* trace = std::getenv("VRIX_ESSAI_OUVERTURES");
    if (trace == nullptr) return 0;
    std::error_code ec;
    const auto taille = std::filesystem::file_size(trace, ec);
    return ec ? 0 : static_cast<std::streamoff>(taille);
  }
  // Measured while the object is being built, before the test can open anything through ouvreur().
  // Measured later, it would hide the test's own entries.
  const std::streamoff debut_trace_ = taille_trace();
  std::unique_ptr<Bureau> bureau_;
  std::unique_ptr<plateforme::Ouvreur> ouvreur_ = plateforme::ouvreur_systeme();
};

// Gives the typed suite its way to build a driver, a new desktop and PiloteGtk on each call.
struct FabriqueGtk {
  static std::unique_ptr<Pilote> creer() {
    auto b = plateforme::bureau_reel();
    if (!b) {
      // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded by
      // hand and the caller gets a null pointer.
      ADD_FAILURE() << b.error();
      return nullptr;
    }
    return std::make_unique<PiloteGtk>(std::move(*b));
  }
};

}  // namespace

// Runs every test registered in ContratBureau with FabriqueGtk as its type.
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ContratBureau, FabriqueGtk);

namespace {

// What only the real engine can show: the headers it sends, the scripts it runs.
class CadreGtk : public ContratBureau<FabriqueGtk> {
 protected:
  // Loads an address and waits for its document, interface or not.
  void ouvrir(const std::string& label, const std::string& adresse) {
    auto f = b().fenetre(label);
    ASSERT_NE(f, nullptr);
    f->naviguer(adresse);
    for (int i = 0; i < 2000; ++i) {
      auto etat = evaluer(*f, "return [document.readyState, location.href];");
      // Comparing the whole array means that an error object, or the address of the page being
      // left, just leads to another try. charger would not do for a page without the interface,
      // since it waits for it.
      if (etat == Json::array({"complete", adresse})) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "page non chargée : " << adresse;
  }
};

// The command channel takes the caller's origin from the Origin header, and a
// call with our header and no Origin for one of the local origin. This pins
// what WebKitGTK does: no Origin on a same-origin POST, and one on every
// cross-origin request that our header makes a CORS one (iframes included).
TEST_F(CadreGtk, OrigineQueLeMoteurEnvoie) {
  // The handler fills the map while the test body is still sending requests, so accesses go under
  // this lock.
  std::mutex verrou;
  std::map<std::string, std::optional<std::string>> origines;
  b().schema("vrix-bureau", [&](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
    if (r.methode == "POST") {
      std::lock_guard l(verrou);
      origines[r.adresse.substr(r.adresse.rfind('/'))] = r.entete("Origin");
    }
    // The preflight has to find our header among the allowed ones, or the engine would not send
    // the cross-origin POST. The "*" lets the calling page, including the opaque origin of the
    // iframe, read the status.
    rep({200,
         {{"Content-Type", "text/html"},
          {"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", std::string(plateforme::ENTETE_APPEL)}},
         "<!doctype html><title>s</title>"});
  });
  ASSERT_TRUE(b().construire());
  // A POST with our header from the page, or from a sandboxed iframe in it.
  auto poster = [&](const std::string& adresse, bool iframe) {
    const std::string appel = fmt::format("fetch({}, {{method: 'POST', headers: {{'{}': '1'}}, body: 'x'}})",
                                          Json(adresse).dump(), plateforme::ENTETE_APPEL);
    if (!iframe) return evaluer(*b().fenetre("envois"), "return (await " + appel + ").status;");
    return evaluer(*b().fenetre("envois"),
                   fmt::format(R"js(const r = new Promise(res => addEventListener('message', e => res(e.data), {{ once: true }}));
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.srcdoc = {};
document.body.appendChild(f);
return await r;)js",
                               Json("<script>" + appel + ".then(x => parent.postMessage(x.status, '*'), e => parent.postMessage(String(e), '*'));</scr" + "ipt>").dump()));
  };
  auto code = pendant_la_boucle([&] {
    b().declarer_schema_sur("vrix-bureau");
    fenetre_locale("envois");
    ASSERT_TRUE(pilote->invoquer("envois", "ping", "{}"));
    EXPECT_EQ(poster("vrix-bureau://localhost/croise", false), 200);
    pilote->charger("envois", "vrix-bureau://localhost/page");
    EXPECT_EQ(poster("vrix-bureau://localhost/meme", false), 200);
    EXPECT_EQ(poster("vrix-bureau://localhost/cadre", true), 200);
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard l(verrou);
  EXPECT_EQ(origines["/croise"], std::optional<std::string>("vrix-local://localhost"));
  // Indexing the map also gives nullopt for a path that was never recorded. The 200 expected from
  // this POST above is what shows that it reached the handler.
  EXPECT_EQ(origines["/meme"], std::nullopt);
  // The text "null" is what an opaque origin sends, which is not the same as having no Origin
  // header.
  EXPECT_EQ(origines["/cadre"], std::optional<std::string>("null"));
  bool ping_local = false;
  for (const auto& [cle, fenetre, origine] : controle.appels) {
    ping_local = ping_local || (cle == "ping" && fenetre == "envois" && origine == plateforme::ORIGINE_LOCALE);
  }
  EXPECT_TRUE(ping_local);
}

// Only the main frame's navigations reach the window's handler: an iframe of
// another host loads without it, a link an iframe follows too, and a main-frame load that fails before any
// answer (a host that does not resolve) is still asked about.
TEST_F(CadreGtk, SeulLeCadrePrincipalPasseParLaPolitique) {
  std::mutex verrou;
  std::vector<std::pair<std::string, bool>> demandes;
  // Returns a copy, so the loops below can go through the list without holding the lock while the
  // handler adds to it.
  auto lire = [&] {
    std::lock_guard l(verrou);
    return demandes;
  };
  ASSERT_TRUE(b().construire());
  auto code = pendant_la_boucle([&] {
    auto f = b().creer_fenetre({.label = "principale", .adresse = "", .titre = "p", .largeur = 640, .hauteur = 480,
                                .sur_navigation = [&](const std::string& a, bool nouvelle) {
                                  std::lock_guard l(verrou);
                                  demandes.emplace_back(a, nouvelle);
                                  return !a.starts_with("https://");
                                }});
    ASSERT_TRUE(f) << f.error();
    pilote->charger("principale", "vrix-local://localhost/index.html");
    // Names under .invalid are reserved and never resolve, so the test does not depend on any
    // outside host.
    evaluer(**f, R"js(const c = document.createElement('iframe');
c.src = 'https://cadre.invalid/x';
document.body.appendChild(c);
return null;)js");
    // A link the inner frame follows is its own, not the main document's.
    evaluer(**f, R"js(const r = new Promise(res => addEventListener('message', () => res(null), { once: true }));
const c = document.createElement('iframe');
c.srcdoc = '<a id=l href="https://cadre.invalid/lien">l</a><script>document.getElementById("l").click();' +
  'parent.postMessage(1, "*");</' + 'script>';
document.body.appendChild(c);
return await r;)js");
    // The timer lets this evaluation return its answer before the page starts to navigate.
    evaluer(**f, "setTimeout(() => { location.href = 'https://dehors.invalid/z'; }, 0); return null;");
    EXPECT_TRUE(attendre(
        [&] {
          for (const auto& [a, nouvelle] : lire()) {
            // The flag must be false as well: a request for the same address with the flag set
            // would not count.
            if (a == "https://dehors.invalid/z" && !nouvelle) return true;
          }
          return false;
        },
        std::chrono::seconds(60)));
    // Refused: the window stays on its page, with no error page.
    auto ici = evaluer(**f, "return location.href;");
    EXPECT_EQ(ici, "vrix-local://localhost/index.html");
  });
  ASSERT_TRUE(code) << code.error();
  // Covers both the frame's own address and the link followed inside it, since the two share the
  // host.
  for (const auto& [a, nouvelle] : lire()) EXPECT_EQ(a.find("cadre.invalid"), std::string::npos) << a;
}

// The interface and the window's scripts reach our pages and the site's only,
// and there they cannot be replaced.
TEST_F(CadreGtk, InterfaceGeleeEtReserveeANosPages) {
  // The same page is served whatever the address, so a difference between the checks below can
  // only come from the address.
  b().schema("vrix-bureau", [](plateforme::RequeteSchema, plateforme::Repondeur rep) {
    rep({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>page</title>"});
  });
  ASSERT_TRUE(b().construire());
  auto code = pendant_la_boucle([&] {
    b().declarer_schema_sur("vrix-bureau");
    auto f = b().creer_fenetre({.label = "principale", .adresse = "", .titre = "p", .largeur = 640, .hauteur = 480,
                                .scripts = {"window.__script_fenetre = true;"}});
    ASSERT_TRUE(f) << f.error();
    // Tries to replace two members, then reports whether the interface exists, whether the
    // window's script ran, whether the objects are frozen and whether the function is still the
    // same. The assignments sit in try blocks because writing to a frozen object throws in strict
    // mode, and `!!c &&` keeps the script working on a page without the interface.
    const std::string sonde = R"(const c = window.__VRIX_CADRE__;
const avant = c && c.__recevoir;
if (c) { try { c.__recevoir = () => 0; } catch (e) {} try { c.event.listen = () => 0; } catch (e) {} }
return [typeof c, !!window.__script_fenetre, !!c && Object.isFrozen(c) && Object.isFrozen(c.event),
        !!c && c.__recevoir === avant];)";
    for (std::string adresse : {"vrix-local://localhost/index.html", "vrix-bureau://localhost/projets"}) {
      ouvrir("principale", adresse);
      EXPECT_EQ(evaluer(**f, sonde), Json::array({"object", true, true, true})) << adresse;
    }
    // Same scheme but another host: being served by vrix-bureau is not enough to receive the
    // interface or the window's script.
    ouvrir("principale", "vrix-bureau://etranger/page");
    EXPECT_EQ(evaluer(**f, sonde), Json::array({"undefined", false, false, false}));
  });
  ASSERT_TRUE(code) << code.error();
}

// The standard items map to GTK and WebKit: the editing commands act on the
// window's own page, About opens a dialog titled with the item's text.
TEST_F(CadreGtk, ElementsStandardDeLaBarre) {
  using plateforme::ElementMenu;
  using plateforme::Standard;
  ASSERT_TRUE(b().construire());
  auto code = pendant_la_boucle([&] {
    auto menu = b().creer_menu({ElementMenu::sous_menu(
        "VRIX", {ElementMenu::systeme(Standard::APropos, "À propos de VRIX"),
                 ElementMenu::systeme(Standard::ToutSelectionner, "Tout sélectionner")})});
    ASSERT_TRUE(menu) << menu.error();
    ASSERT_TRUE(b().menu_application(*menu));
    fenetre_locale("principale");
    auto f = b().fenetre("principale");
    // Nothing is selected beforehand, so the selection found later comes from the menu command.
    EXPECT_EQ(evaluer(*f, "return String(getSelection());"), "");
    plateforme::sonde::choisir_standard(b(), "principale", Standard::ToutSelectionner);
    // The command reaches the page asynchronously, hence the polling until the whole text is
    // selected.
    EXPECT_TRUE(attendre([&] { return evaluer(*f, "return String(getSelection());") == "local"; }));
    // Makes sure that no About dialog is open yet, so the title read below belongs to the one this
    // choice opens.
    EXPECT_EQ(plateforme::sonde::a_propos(b()), std::nullopt);
    plateforme::sonde::choisir_standard(b(), "principale", Standard::APropos);
    EXPECT_EQ(plateforme::sonde::a_propos(b()), std::optional<std::string>("À propos de VRIX"));
  });
  ASSERT_TRUE(code) << code.error();
}

}  // namespace

}  // namespace vrix::essai
