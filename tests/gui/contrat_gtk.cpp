// The contract of the desktop layer over the real GTK/WebKitGTK implementation.
#include <fmt/format.h>

#include "tests/contrat_bureau.hpp"

namespace vrix::essai {
namespace {

using Json = nlohmann::json;

// Runs the body of an async function in a window and parses its JSON answer.
Json evaluer(plateforme::Fenetre& f, const std::string& corps) {
  auto r = f.evaluer_attendre(corps);
  if (!r) return Json{{"__erreur", r.error()}};
  return Json::parse(*r, nullptr, false);
}

class PiloteGtk final : public Pilote {
 public:
  explicit PiloteGtk(std::unique_ptr<Bureau> b) : bureau_(std::move(b)) {}
  Bureau& bureau() override { return *bureau_; }

  void charger(const std::string& label, const std::string& adresse) override {
    auto f = bureau_->fenetre(label);
    ASSERT_NE(f, nullptr);
    f->naviguer(adresse);
    // Waits on the web engine's own progress, not on a schedule.
    for (int i = 0; i < 2000; ++i) {
      auto etat = evaluer(*f, "return [document.readyState, location.href, !!window.__VRIX_CADRE__];");
      if (etat.is_array() && etat[0] == "complete" && etat[1] == adresse && etat[2] == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "page non chargée : " << adresse;
  }

  void lancer_fetch(const std::string& label, int id, const std::string& methode, const std::string& adresse,
                    const std::string& corps) override {
    auto f = bureau_->fenetre(label);
    ASSERT_NE(f, nullptr);
    evaluer(*f, fmt::format(R"(window.__f = window.__f || {{}};
window.__f[{}] = fetch({}, {{ method: {}, body: {} }})
  .then(async r => [r.status, await r.text()], e => [0, String(e)]);
return null;)",
                            id, Json(adresse).dump(), Json(methode).dump(),
                            methode == "GET" ? "undefined" : Json(corps).dump()));
  }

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
    auto r = evaluer(*f, fmt::format(R"(try {{
  return {{ ok: await window.__VRIX_CADRE__.invoke({}, JSON.parse({})) }};
}} catch (e) {{ return {{ erreur: String(e) }}; }})",
                                     Json(nom).dump(), Json(arguments).dump()));
    if (r.contains("erreur")) return std::unexpected(r["erreur"].get<std::string>());
    if (!r.contains("ok")) return std::unexpected(r.dump());
    return r["ok"].dump();
  }

  Resultat<std::string> invoquer_depuis_iframe(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return std::unexpected("pas de fenêtre");
    const std::string adresse = std::string(plateforme::ORIGINE_LOCALE) + std::string(plateforme::CHEMIN_APPEL) + nom;
    const std::string interieur = fmt::format(
        "<script>fetch({}, {{method: 'POST', headers: {{'{}': '1'}}, body: '{{}}'}})"
        ".then(async x => parent.postMessage([x.status, await x.text()], '*'),"
        " e => parent.postMessage([0, String(e)], '*'));</script>",
        Json(adresse).dump(), plateforme::ENTETE_APPEL);
    auto r = evaluer(*f, fmt::format(R"(const r = new Promise(res => addEventListener('message', e => res(e.data), {{ once: true }}));
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.srcdoc = {};
document.body.appendChild(f);
return await r;)",
                                     Json(interieur).dump()));
    if (!r.is_array()) return std::unexpected(r.dump());
    if (r[0].get<int>() != 200) return std::unexpected(r[1].get<std::string>());
    return r[1].get<std::string>();
  }

  Resultat<void> ecouter_page(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return std::unexpected("pas de fenêtre");
    auto r = evaluer(*f, fmt::format(R"(const n = {};
window.__recus = window.__recus || {{}};
window.__recus[n] = [];
try {{ await window.__VRIX_CADRE__.event.listen(n, e => window.__recus[n].push(e.payload)); return true; }}
catch (e) {{ return String(e); }})",
                                     Json(nom).dump()));
    if (r != true) return std::unexpected(r.dump());
    return {};
  }

  std::vector<Json> recus_page(const std::string& label, const std::string& nom) override {
    auto f = bureau_->fenetre(label);
    if (!f) return {};
    auto r = evaluer(*f, fmt::format("return (window.__recus && window.__recus[{}]) || [];", Json(nom).dump()));
    if (!r.is_array()) return {};
    return std::vector<Json>(r.begin(), r.end());
  }

  void fermer_par_utilisateur(const std::string& label) override {
    if (auto f = bureau_->fenetre(label)) f->fermer();
  }

 private:
  std::unique_ptr<Bureau> bureau_;
};

struct FabriqueGtk {
  static std::unique_ptr<Pilote> creer() {
    auto b = plateforme::bureau_reel();
    if (!b) {
      ADD_FAILURE() << b.error();
      return nullptr;
    }
    return std::make_unique<PiloteGtk>(std::move(*b));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ContratBureau, FabriqueGtk);

}  // namespace vrix::essai
