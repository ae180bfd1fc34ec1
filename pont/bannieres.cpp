#include "pont/bannieres.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::bannieres {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view HORS_PAQUET = "hors paquet";
constexpr std::string_view CLE_LIEN = "lien";
constexpr std::string_view CLE_ANNULER = "annuler";

// The application's centre: its one-time steps, its slots, and what each
// request carries until it is answered.
struct Centre {
  std::once_flag decide;
  bool present = false;
  std::once_flag installe;
  std::atomic<bool> repond{false};
  std::atomic<bool> categories{false};
  Unique<Action> clic;
  Unique<Action> publier;
  Unique<Action> annuler;
  std::mutex verrou;
  std::map<std::string, Infos> demandes;
};

// Registered by type; the centre itself does not move.
struct EtatCentre {
  std::shared_ptr<Centre> centre;
};

Centre& centre_de(Appli& app) {
  auto c = app.etat_ou_nouveau<EtatCentre>().avec([](EtatCentre& e) {
    if (!e.centre) e.centre = std::make_shared<Centre>();
    return e.centre;
  });
  // Kept by the application's state for as long as it lives.
  return *c;
}

std::string nouvel_id() {
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// The server's answer to its information call: true, false on the bus's
// error, none when the app's clock passed `delai` first. The call blocks
// until the server answers or the bus gives up: it runs on the blocking
// pool, and the caller's worker is free while both race.
asio::awaitable<std::optional<bool>> attendre_serveur(Appli& app, std::chrono::seconds delai) {
  using Fin = std::function<void(std::optional<bool>)>;
  struct Attente {
    std::mutex verrou;
    Fin fin;  // emptied by the first to conclude
  };
  auto a = std::make_shared<Attente>();
  auto conclure = [a](std::optional<bool> reponse) {
    Fin fin;
    {
      std::lock_guard l(a->verrou);
      fin.swap(a->fin);
    }
    if (fin) fin(reponse);
  };
  auto initier = [&app, a, conclure, delai](auto rappel) {
    auto ex = asio::get_associated_executor(rappel);
    auto porte = std::make_shared<decltype(rappel)>(std::move(rappel));
    {
      std::lock_guard l(a->verrou);
      a->fin = [porte, ex](std::optional<bool> reponse) {
        asio::post(ex, [porte, reponse]() mutable { (*porte)(reponse); });
      };
    }
    // Locals from here: once one side concludes, the awaiting frame, which
    // holds this lambda, can be gone before the other side is started.
    Appli& ap = app;
    const auto c = conclure;
    const auto d = delai;
    ap.lancer_bloquant("bannières : serveur",
                       [&ap, c] { c(ap.bureau().serveur_notifications().has_value()); });
    ap.lancer("bannières : délai", [&ap, c, d]() -> asio::awaitable<void> {
      co_await ap.horloge().attendre(d);
      c(std::nullopt);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<bool>)>(
      std::move(initier), asio::use_awaitable);
}

}  // namespace

Unique<Action>& action_clic(Appli& app) { return centre_de(app).clic; }
Unique<Action>& action_publier(Appli& app) { return centre_de(app).publier; }
Unique<Action>& action_annuler(Appli& app) { return centre_de(app).annuler; }

bool centre(Appli& app) {
  auto& c = centre_de(app);
  std::call_once(c.decide, [&] {
    const auto racine = fichiers::racine_paquet(app);
    if (!racine || !app.a_un_bureau()) return;
    auto r = app.bureau().demarrer_notifications("VRIX");
    if (!r) {
      journal::ecrire(app, fmt::format("bannières : {}", r.error()));
      return;
    }
    c.present = true;
  });
  return c.present;
}

void installer(Appli& app) {
  auto& c = centre_de(app);
  std::call_once(c.installe, [&] { c.repond = centre(app); });
}

void declarer_categories(Appli& app) {
  if (!centre(app)) return;
  centre_de(app).categories = true;
}

std::optional<std::string> poser_contenu(Appli& app, Contenu contenu) {
  if (!centre(app)) return std::nullopt;
  installer(app);
  auto& c = centre_de(app);
  plateforme::Notification n{std::move(contenu.titre), std::move(contenu.corps)};
  // The server shows only the buttons of a declared category.
  if (contenu.categorie == CATEGORIE_EXPORT && c.categories) n.actions = {{"publier", "Publier"}, {"annuler", "Annuler"}};
  auto id = contenu.identifiant.empty() ? nouvel_id() : std::move(contenu.identifiant);
  {
    std::lock_guard l(c.verrou);
    c.demandes.emplace(id, std::move(contenu.infos));
  }
  // Delivery failures are not observed: the banner is handed over, no more.
  (void)app.bureau().notifier(std::move(n), [&app, id](const std::string& action) {
    auto& centre = centre_de(app);
    if (!centre.repond) return;
    Infos infos;
    {
      std::lock_guard l(centre.verrou);
      auto it = centre.demandes.find(id);
      if (it == centre.demandes.end()) return;
      infos = it->second;
    }
    reponse(app, action, infos);
  });
  return id;
}

bool poser(Appli& app, const std::string& titre, const std::string& corps, const std::optional<std::string>& lien) {
  Contenu contenu{titre, corps};
  if (lien) contenu.infos.emplace(CLE_LIEN, *lien);
  return poser_contenu(app, std::move(contenu)).has_value();
}

void notifier_simple(Appli& app, const std::string& titre, const std::string& corps) {
  if (!app.a_un_bureau()) return;
  auto& bureau = app.bureau();
  if (!bureau.demarrer_notifications("VRIX")) return;
  (void)bureau.notifier({titre, corps}, [](const std::string&) {});
}

void reponse(Appli& app, const std::string& action, const Infos& infos) {
  auto& c = centre_de(app);
  if (action == "annuler" || action == "publier") {
    auto valeur = infos.find(std::string(CLE_ANNULER));
    if (valeur == infos.end()) return;
    auto f = (action == "publier" ? c.publier : c.annuler).lire();
    if (f && *f) (*f)(valeur->second);
    return;
  }
  auto lien = infos.find(std::string(CLE_LIEN));
  if (lien == infos.end()) return;
  auto f = c.clic.lire();
  if (f && *f) (*f)(lien->second);
}

asio::awaitable<void> demander_autorisation(Appli& app) {
  std::string issue(HORS_PAQUET);
  if (centre(app)) {
    // Nothing to grant here: the server's answer is the request's.
    const auto r = co_await attendre_serveur(app, 5s);
    issue = r ? fmt::format("accordée = {}", *r) : "sans réponse en cinq secondes";
  }
  const auto etat = co_await etat_autorisation(app);
  journal::ecrire(app, fmt::format("autorisation des bannières : demande → {} ; état → {}", issue, etat));
}

asio::awaitable<std::string> etat_autorisation(Appli& app) {
  if (!centre(app)) co_return std::string(HORS_PAQUET);
  const auto r = co_await attendre_serveur(app, 3s);
  co_return r.value_or(false) ? "accordée" : "sans réponse";
}

}  // namespace vrix::bannieres
