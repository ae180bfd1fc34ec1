/*
 * Carries a browser sign-in back into the main window. A small JSON record notes when the sign-in
 * left; a returned address, from the launch arguments or the deep-link event, goes through retour,
 * which checks it against that record and the site's settings. An accepted address uses up the
 * record, then a coroutine clears cookies and loads the callback page. A refusal is only logged,
 * with the window shown. The window functions and the listening flag live in one state held by the
 * application.
 */
#include "service/connexion.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"

namespace vrix::connexion {

namespace {

// What start-up installed, and the deep-link listener once it listens.
struct Branchement {
  // Either function may be empty, before start-up installs them or when only one was given;
  // fenetres() fills the gap at each read.
  Fenetres fenetres;
  bool ecoute = false;
};

Resultat<std::shared_ptr<plateforme::Fenetre>> fenetre_existante(Appli& app) {
  if (auto f = app.bureau().fenetre(main::LIBELLE_PRINCIPALE)) return f;
  return std::unexpected(fmt::format("aucune fenêtre « {} »", main::LIBELLE_PRINCIPALE));
}

// Returns a copy, so the window functions run after the avec call has ended rather than inside it.
// The defaults go into that copy alone, and the stored state keeps its empty functions.
Fenetres fenetres(Appli& app) {
  auto f = app.etat_ou_nouveau<Branchement>().avec([](const Branchement& b) { return b.fenetres; });
  if (!f.principale) f.principale = fenetre_existante;
  if (!f.montrer) f.montrer = [](Appli&, std::shared_ptr<plateforme::Fenetre> fenetre) { fenetre->montrer(); };
  return f;
}

// Showing the window is a courtesy: its failure is ignored, the return goes on.
template <class F>
void montrer_sans_echec(F&& montrer) {
  try {
    montrer();
  } catch (...) {
  }
}

}  // namespace

std::string en_json(const Attente& attente) { return nlohmann::json{{"depuis", attente.depuis}}.dump(); }

std::optional<Attente> lire_attente(std::string_view texte) {
  auto j = commun::lire_json_strict(texte);
  if (!j) return std::nullopt;
  const nlohmann::json* depuis = nullptr;
  if (j->is_object()) {
    auto it = j->find("depuis");
    if (it != j->end()) depuis = &*it;
  } else if (j->is_array() && j->size() == 1) {
    depuis = &(*j)[0];
  }
  // The parser types a number by its spelling: -1 is signed, 5.0 is a float, and
  // 18446744073709551616 overflows into a float, so all three are refused here instead of being
  // converted.
  if (depuis == nullptr || !depuis->is_number_unsigned()) return std::nullopt;
  return Attente{depuis->get<std::uint64_t>()};
}

std::optional<std::filesystem::path> chemin_attente(Appli& app) { return fichiers::chemin(app, "connexion.json"); }

Resultat<void> noter_attente(Appli& app) {
  const auto chemin = chemin_attente(app);
  if (!chemin) return std::unexpected("pas de dossier de données");
  const auto ecrit = vrix::fichiers::ecrire_atomique(*chemin, en_json({commun::maintenant(app)}));
  if (!ecrit) return std::unexpected(ecrit.error().message());
  return {};
}

bool en_cours(Appli& app) {
  const auto chemin = chemin_attente(app);
  if (!chemin) return false;
  const auto texte = vrix::fichiers::lire_tout(*chemin);
  if (!texte) return false;
  const auto attente = lire_attente(*texte);
  if (!attente) return false;
  const std::uint64_t maintenant = commun::maintenant(app);
  // The first test must come first: the values are unsigned, and a record ahead of the clock would
  // wrap to a huge age. With depuis at 1000, a return at 1900 is accepted and one at 1901 is not.
  return attente->depuis <= maintenant && maintenant - attente->depuis <= DUREE_ATTENTE;
}

Resultat<std::string> examiner(std::string_view adresse, bool attente, std::string_view site) {
  const auto a = url::analyser(adresse);
  if (!a) return std::unexpected("adresse illisible");
  if (a->schema != SCHEMA_RETOUR) return std::unexpected("schéma inattendu");
  if (!attente) return std::unexpected("aucun parcours de connexion n'était en cours");
  const auto paires = url::decoder_formulaire(a->requete);
  auto nommee = [&paires](std::string_view nom) {
    // Names are compared after decoding, so "co%64e" counts as "code".
    return std::ranges::any_of(paires, [nom](const auto& p) { return p.first == nom; });
  };
  // Looked for before "code": an answer carrying both is a refusal.
  if (nommee("error")) return std::unexpected("le fournisseur a refusé la connexion");
  if (!nommee("code")) return std::unexpected("retour sans code");
  return fmt::format("{}{}?{}", site, CHEMIN_RAPPEL, url::encoder_formulaire(paires));
}

std::optional<std::vector<std::string>> lire_liens(std::string_view charge) {
  auto j = commun::lire_json_strict(charge);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> liens;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    auto lien = e.get<std::string>();
    if (!url::analyser(lien)) return std::nullopt;
    liens.push_back(std::move(lien));
  }
  return liens;
}

void installer(Appli& app, Fenetres f) {
  app.etat_ou_nouveau<Branchement>().avec([&f](Branchement& b) { b.fenetres = std::move(f); });
}

void retour(Appli& app, std::string_view adresse) {
  const auto verdict = examiner(adresse, en_cours(app), app.reglages().site);
  const auto f = fenetres(app);
  auto fenetre = f.principale(app);
  if (!fenetre) {
    journal::ecrire(app, fmt::format("retour de connexion : fenêtre absente ({})", fenetre.error()));
    return;
  }
  montrer_sans_echec([&] { (*fenetre)->montrer(); });
  if (!verdict) {
    journal::ecrire(app, "retour de connexion ignoré : " + verdict.error());
    return;
  }
  // The record goes before the exchange is launched, so the next address, even one from the same
  // event, finds no sign-in under way.
  if (const auto chemin = chemin_attente(app)) {
    std::error_code ec;
    std::filesystem::remove(*chemin, ec);
  }
  journal::ecrire(app, "retour de connexion reçu : la fenêtre termine l'échange");
  // The coroutine receives its own copies of the window pointer and the address, which is why the
  // pointer can be moved away on the next line.
  app.lancer("connexion", terminer(app, *fenetre, *verdict));
  montrer_sans_echec([&] { f.montrer(app, std::move(*fenetre)); });
}

asio::awaitable<void> terminer(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre, std::string rappel) {
  // The cookie store waits for the main thread: asked from the blocking pool,
  // no runtime worker waits with it.
  auto finir = [&app, &fenetre, &rappel] {
    // Only the cookies that apply to the callback address are listed, so one of the same name
    // under another path or domain stays. The lambda's references point into the coroutine's
    // frame, kept alive by the co_await below.
    if (auto cookies = fenetre->cookies_de(app.reglages().site + std::string(CHEMIN_RAPPEL))) {
      for (const auto& c : *cookies) {
        if (c.nom == COOKIE_EFFACE) (void)fenetre->supprimer_cookie(c);
      }
    }
    fenetre->naviguer(rappel);
  };
  co_await app.bloquant(finir);
}

void recevoir_liens(Appli& app, std::string_view charge) {
  const auto liens = lire_liens(charge);
  if (!liens) return;
  for (const auto& lien : *liens) retour(app, lien);
}

void ecouter_liens(Appli& app) {
  // Reading and setting the flag in one avec call lets only the first caller register the
  // listener.
  const bool deja = app.etat_ou_nouveau<Branchement>().avec([](Branchement& b) { return std::exchange(b.ecoute, true); });
  if (deja) return;
  app.bureau().ecouter(std::string(plateforme::EVENEMENT_LIEN_PROFOND),
                       [&app](const std::string& charge) { recevoir_liens(app, charge); });
}

void suivre_liens(Appli& app, const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    // Only the scheme is compared here; an address that has it but cannot be read still reaches
    // retour, which logs the refusal.
    if (adresses::schema(a) == SCHEMA_RETOUR) retour(app, a);
  }
  ecouter_liens(app);
}

}  // namespace vrix::connexion
