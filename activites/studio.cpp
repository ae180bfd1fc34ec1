// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/studio.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "envois/depot_porte.hpp"
#include "envois/file.hpp"
#include "miroir/montee.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "noyau/mise_a_jour.hpp"
#include "service/journal.hpp"
#include "service/session.hpp"

namespace vrix::studio {

namespace {

constexpr double OCTETS_PAR_GO = 1e9;
constexpr std::uint64_t GO = 1'000'000'000;

bool session_a_expire(std::string_view texte) {
  return texte.find("session a expiré") != std::string_view::npos || miroir::parle_de_401(texte);
}

// Steps 1 and 2: an install on its way goes first, and a version ready to
// install gets its chance once, at most two minutes.
asio::awaitable<void> laisser_passer_la_mise_a_jour(Appli& app) {
  while (maj::INSTALLATION_EN_ATTENTE.load()) co_await app.horloge().attendre(PAS_INSTALLATION);
  const auto prete = maj::version_prete();
  if (!prete) co_return;
  const bool deja = app.etat_ou_nouveau<VersionAttendue>().avec([&](VersionAttendue& v) {
    const bool meme = v.version == prete;
    v.version = prete;
    return meme;
  });
  if (deja) co_return;
  for (int i = 0; i < ATTENTES_VERSION_PRETE && maj::version_prete(); ++i)
    co_await app.horloge().attendre(PAS_VERSION_PRETE);
}

// The outcomes of one batch, filled by its uploads; each upload holds one
// permit until it ends, so taking them all back waits for the last one.
struct Envols {
  explicit Envols(std::size_t n) : issues(n), fin(std::make_shared<depot::Semaphore>(static_cast<unsigned>(n))) {}
  std::vector<std::optional<Envoi>> issues;
  std::shared_ptr<depot::Semaphore> fin;
};

asio::awaitable<void> envoyer_un(std::shared_ptr<Envols> envols, depot::Semaphore::Permis permis, std::size_t rang,
                                 std::string projet, Appli& app, FichierAMonter entree) {
  try {
    envols->issues[rang] = co_await envoyer_fichier(std::move(projet), app, std::move(entree));
  } catch (...) {
    app.panique("studio : envoi d'un fichier", std::current_exception());
  }
  // Given back while `envols` still holds the semaphore it points into.
  { auto rendu = std::move(permis); }
}

// Step 4 for one entry. Blocks (the ledger, the free space).
void compter(Appli& app, const FichierAMonter& entree, const Resultat<std::string>& issue, Config& config,
             etat_montee::Ligne& ligne) {
  const miroir::FichierLocal& f = entree.fichier;
  if (issue) {
    miroir::noter_fait(app, f.chemin, f.taille, f.modifie, *issue);
    config.octets_montes += f.taille;
    config.fichiers_montes += 1;
    ligne.montes += 1;
    ligne.octets_montes += f.taille;
  } else {
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PAS_MONTE), f.chemin, issue.error()));
    config.erreurs += 1;
    ligne.echecs += 1;
  }
  const std::uint64_t tranches = config.octets_montes / OCTETS_PAR_LOT;
  if (tranches <= config.lots) return;
  config.lots = tranches;
  const std::string volume = fmt::format("{:.1f}", static_cast<double>(config.octets_montes) / OCTETS_PAR_GO);
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_LOT), config.lots, volume, config.projets_crees,
                                   config.erreurs, stockage::place_libre(app) / GO));
}

}  // namespace

void rafraichir_connus(Appli& app, Connus& connus, std::uint64_t fichiers_montes, std::uint64_t projets_crees,
                       const SourcesConnus& sources) {
  const auto maintenant = app.horloge().instant();
  const std::pair cle{fichiers_montes, projets_crees};
  if (connus.pris && connus.cle == cle && maintenant - *connus.pris <= FRAICHEUR_CONNUS) return;
  Connus nouveau{maintenant, sources.registre(app), cle, sources.faits(app)};
  connus = std::move(nouveau);
}

asio::awaitable<Envoi> envoyer_fichier(std::string projet, Appli& app, FichierAMonter entree) {
  depot::Version version = miroir::version_de(entree);
  version.projet = std::move(projet);
  const std::string nom = entree.fichier.chemin;
  Resultat<std::string> issue = co_await miroir::monter_ou_fichier_neuf(app, version, nom);
  if (issue || !session_a_expire(issue.error())) co_return Envoi{std::move(issue), false};
  journal::ecrire(app, std::string(LIGNE_SESSION));
  co_await app.horloge().attendre(ATTENTE_SESSION);
  // Named first: g++ 12 may destroy an awaited value twice inside a braced initialiser.
  Resultat<std::string> encore = co_await miroir::monter_ou_fichier_neuf(app, std::move(version), nom);
  co_return Envoi{std::move(encore), true};
}

asio::awaitable<void> monter_lot(std::string projet, Appli& app, std::vector<FichierAMonter>& lot, Config& config,
                                 miroir::Acces& acces, etat_montee::Ligne& ligne) {
  co_await laisser_passer_la_mise_a_jour(app);

  if (!lot.empty()) {
    auto envols = std::make_shared<Envols>(lot.size());
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < lot.size(); ++i) {
      depot::Semaphore::Permis permis = co_await envols->fin->prendre(1);
      asio::co_spawn(ex, envoyer_un(envols, std::move(permis), i, projet, app, lot[i]), asio::detached);
    }
    auto tous = co_await envols->fin->prendre(static_cast<unsigned>(lot.size()));

    bool reessaye = false;
    co_await app.bloquant([&] {
      for (std::size_t i = 0; i < lot.size(); ++i) {
        const auto& envoi = envols->issues[i];
        const Resultat<std::string> issue =
            envoi ? envoi->issue : Resultat<std::string>(Erreur("envoi interrompu"));
        reessaye = reessaye || (envoi && envoi->reessaye);
        compter(app, lot[i], issue, config, ligne);
      }
    });
    if (reessaye) {
      // The pass's later calls need the renewed token; without one the old stays.
      auto neuf = co_await miroir::acces(app);
      if (neuf) acces = std::move(*neuf);
    }
  }

  co_await app.bloquant([&app, &config] { ecrire_config(app, config); });
  lot.clear();
}

asio::awaitable<void> attendre_repos(Appli& app, bool sans_attendre) {
  for (;;) {
    if (!sans_attendre) {
      // The desktop answers from its main thread: a wait, off the runtime.
      const auto inactif = co_await app.bloquant([&app]() -> std::optional<std::chrono::seconds> {
        return app.a_un_bureau() ? app.bureau().inactivite() : std::nullopt;
      });
      if (!inactif || *inactif < REPOS_MIN) {
        co_await app.horloge().attendre(PAS_REPOS);
        continue;
      }
    }
    if (envois::suspendu.load()) {
      co_await app.horloge().attendre(PAS_REPOS);
      continue;
    }
    co_return;
  }
}

asio::awaitable<Resultat<std::string>> creer_projet(Appli& app, const miroir::Acces& acces, std::string titre,
                                                    std::string org) {
  session::Session session;
  session.jeton = acces.jeton;
  co_return co_await miroir::creer_projet(app, session, std::move(titre), std::move(org));
}

}  // namespace vrix::studio
