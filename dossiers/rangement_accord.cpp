/*
 * Turns the engine's plans into a question for the user and carries out the accepted moves. At
 * start-up commande runs the command file, then one pass, then leaves boucle_version retrying in
 * the background. A pass calls proposer for each followed folder; it filters the plan, compares
 * its text with the last one shown and launches the dialog without waiting for the answer. Two
 * files carry state across restarts: the last proposed list, mirrored in DerniereProposition, and
 * the version marker that stops further passes.
 */
#include "dossiers/rangement_accord.hpp"

#include <charconv>
#include <exception>
#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/rangement.hpp"
#include "dossiers/rangement_moteur.hpp"
#include "miroir/etat.hpp"
#include "miroir/rangement_appel.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "reglages_construction.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/reglages_projets.hpp"
#include "service/sessions_ouvertes.hpp"
#include "service/suivi_mac.hpp"

namespace vrix::rangement {

namespace {

// DERNIERE_PROPOSITION: the list last put to the user, shared by every
// followed folder.
struct DerniereProposition {
  // None until seeded from the file, and none again after a pass with nothing to propose.
  std::optional<std::string> texte;
};

std::vector<std::string> mots(std::string_view texte) {
  std::vector<std::string> sortie;
  std::string mot;
  for (const char c : texte) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!mot.empty()) sortie.push_back(std::move(mot));
      // A moved-from string has an unspecified value; clear makes it empty again before the next
      // word.
      mot.clear();
    } else {
      mot += c;
    }
  }
  if (!mot.empty()) sortie.push_back(std::move(mot));
  return sortie;
}

// Decimal digits after an optional "+", within 64 bits unsigned.
bool est_un_nombre(std::string_view t) {
  // std::from_chars does not accept a leading "+", so it is removed by hand. Just one is: "++5"
  // still holds a "+" and fails the digit test.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t n = 0;
  const auto [fin, erreur] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The digits are known to be good by now, so what can still fail is the range:
  // 18446744073709551615 passes and 18446744073709551616 does not.
  return erreur == std::errc() && fin == t.data() + t.size();
}

bool marqueur_a_jour(Appli& app) {
  const auto chemin = fichiers::chemin(app, NOM_VERSION);
  if (!chemin) return false;
  const auto lu = fichiers::lire_tout(*chemin);
  // Trimming lets a marker with spaces or a final line feed count. A missing or unreadable file
  // gives false, so the pass runs.
  return lu && texte::rogner(*lu) == construction::version;
}

// The moves the user may be asked about: none whose folder a program holds,
// is being opened, or is not all down from the cloud.
Deplacements proposables(Appli& app, const Deplacements& plan) {
  // Read once for the whole plan, so every move is judged against the same picture of open files.
  const auto sessions = logiciels::sessions_ouvertes(app);
  Deplacements sortie;
  for (const auto& [de, vers] : plan) {
    // When the Live state is unknown, every move counts as open, so nothing is proposed; when it
    // is known, a file or set matters only if it lies inside `de`.
    const bool ouvert =
        std::ranges::any_of(sessions.fichiers, [&](const fs::path& f) { return commun::est_dans(f, de); }) ||
        sessions.live.genre == live::EtatLive::Genre::Inconnu ||
        (sessions.live.genre == live::EtatLive::Genre::Ouvert && commun::est_dans(sessions.live.chemin, de));
    if (ouvert || ouvrir::en_ouverture(app, de) || pas_telecharge(app, de)) {
      journal::ecrire(app, fmt::format("rangement : « {} » ouvert, en ouverture ou pas entièrement téléchargé : pas "
                                       "proposé",
                                       de.string()));
      continue;
    }
    sortie.emplace_back(de, vers);
  }
  return sortie;
}

// Under the slot's lock: seeded from the file, compared and replaced, the
// file brought in line. The text comes back only when it is a new list.
std::optional<std::string> retenir(Appli& app, std::optional<std::string> texte) {
  const auto chemin = fichiers::chemin(app, NOM_PROPOSEE);
  return app.etat_ou_nouveau<DerniereProposition>().avec([&](DerniereProposition& d) {
    // After a restart the slot is empty and the file speaks for it, which keeps a list already
    // shown from being asked again.
    if (!d.texte && chemin) {
      if (auto lu = fichiers::lire_tout(*chemin)) d.texte = std::move(*lu);
    }
    auto nouveau = reglages::remplacer_si_different(d.texte, std::move(texte));
    if (chemin) {
      std::error_code ec;
      // An empty plan removes the file, so the same list counts as new if it comes back later.
      if (!d.texte) {
        fs::remove(*chemin, ec);
      } else {
        (void)fichiers::ecrire_atomique(*chemin, *d.texte);
      }
    }
    return nouveau;
  });
}

std::string resultat_debug(const Resultat<Bilan>& r) {
  return r ? fmt::format("Ok({})", en_debug(*r)) : fmt::format("Err({})", cite(r.error()));
}

// The text is taken by reference: the caller must keep it alive until the co_await ends, as
// commande does with its own local.
asio::awaitable<void> executer(Appli& app, const std::string& texte) {
  const Commande c = lire_commande(texte);
  switch (c.genre) {
    case Commande::Genre::Annuler: {
      const auto r = co_await app.bloquant([&app] { return annuler(app); });
      journal::ecrire(app, fmt::format("rangement, annulation : {}",
                                       r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", cite(r.error()))));
      break;
    }
    case Commande::Genre::Annoncer:
      // Writes a journal line only, with the number as typed: "+12" stays "+12". No dialog opens
      // and nothing moves.
      journal::ecrire(app, fmt::format("rangement : {} déplacement(s) annoncés à la main", c.argument));
      break;
    case Commande::Genre::Essai:
      for (const auto& etat : co_await miroir::etats_attendus(app)) {
        // The final false makes this a real move, unlike the plans asked of ranger with true. Each
        // followed folder gets its own line, even one that does not hold the project.
        const auto r = co_await calculer_et_deplacer(app, etat.org, fs::path(etat.racine), c.argument, false);
        journal::ecrire(app, fmt::format("rangement, essai sur {} : {}", c.argument, resultat_debug(r)));
      }
      break;
    case Commande::Genre::Inconnue:
      journal::ecrire(app, fmt::format("rangement : commande inconnue « {} »", c.argument));
      break;
  }
}

}  // namespace

Commande lire_commande(std::string_view texte) {
  const auto m = mots(texte);
  // Words are compared exactly, case included, and the count must match: "annuler tout" and
  // "Annuler" both fall through to Inconnue.
  if (m.size() == 1 && m[0] == "annuler") return {Commande::Genre::Annuler, {}};
  if (m.size() == 2 && m[0] == "annoncer" && est_un_nombre(m[1])) return {Commande::Genre::Annoncer, m[1]};
  if (m.size() == 2 && m[0] == "essai") return {Commande::Genre::Essai, m[1]};
  return {Commande::Genre::Inconnue, std::string(texte::rogner(texte))};
}

asio::awaitable<void> commande(Appli& app) {
  if (const auto chemin = fichiers::chemin(app, NOM_COMMANDE)) {
    const auto lu = co_await app.bloquant([&] {
      auto texte = fichiers::lire_tout(*chemin);
      // Renamed before it runs: a command runs once, even if it stops the process.
      if (texte) {
        std::error_code ec;
        // Only the extension changes, so rangement-commande.txt becomes rangement-commande.fait
        // and keeps the text of the last command.
        fs::rename(*chemin, fs::path(*chemin).replace_extension(".fait"), ec);
      }
      return texte;
    });
    if (lu) co_await executer(app, *lu);
  }
  // Comes after the command, so an undo has finished before new moves are planned.
  co_await passe(app);
  // The lambda is handed over uncalled: co_spawn keeps the function object, and with it the
  // captured reference, for as long as the coroutine runs.
  asio::co_spawn(
      fond::runtime(app).executeur(),
      [&app]() -> asio::awaitable<void> {
        try {
          co_await boucle_version(app);
        } catch (...) {
          // asio::detached ignores the exception it is given, so the catch is what makes a failure
          // of the loop known.
          app.panique("rangement::boucle_version", std::current_exception());
        }
      },
      asio::detached);
}

asio::awaitable<void> passe(Appli& app) {
  if (co_await app.bloquant([&app] { return marqueur_a_jour(app); })) co_return;
  bool echec = false;
  for (const auto& etat : co_await miroir::etats_attendus(app)) {
    if (auto e = co_await proposer(app, etat.org, fs::path(etat.racine))) {
      journal::ecrire(app, fmt::format("rangement : {}", *e));
      // One failing folder does not stop the others, but it keeps the marker unwritten, so the
      // whole pass is made again later.
      echec = true;
    }
  }
  if (echec) co_return;
  if (const auto chemin = fichiers::chemin(app, NOM_VERSION)) {
    // Reached as soon as each folder was planned without error, whether or not the user has
    // answered yet, and also when no folder is followed.
    co_await app.bloquant([&] { (void)fichiers::ecrire_atomique(*chemin, construction::version); });
  }
}

asio::awaitable<void> boucle_version(Appli& app) {
  // 288 rounds of 300 seconds make 24 hours; after that only another start tries again. The marker
  // is read before each wait, so the loop ends at once if the first pass succeeded.
  for (int tour = 0; tour < TOURS_MAX; ++tour) {
    if (co_await app.bloquant([&app] { return marqueur_a_jour(app); })) co_return;
    co_await app.horloge().attendre(ENTRE_DEUX_TOURS);
    co_await passe(app);
  }
}

asio::awaitable<std::optional<std::string>> proposer(Appli& app, std::string org, fs::path racine) {
  auto bilan = co_await ranger(app, std::move(org), racine, true);
  if (!bilan) co_return std::move(bilan.error());
  const Deplacements plan = std::move(bilan->plan);
  // Filtered before the text is built, so the lines shown, the count and the moves carried out
  // describe the same list.
  Deplacements retenus = co_await app.bloquant([&] { return proposables(app, plan); });
  std::vector<fs::path> des;
  std::vector<fs::path> vers;
  for (const auto& [d, v] : retenus) {
    des.push_back(d);
    vers.push_back(v);
  }
  const auto rel_de = dossier::chemins_relatifs(des, racine);
  const auto rel_vers = dossier::chemins_relatifs(vers, racine);
  std::optional<std::string> texte;
  for (std::size_t i = 0; i < retenus.size(); ++i) {
    // The index pairs both relative lists with `retenus`, so chemins_relatifs must give one entry
    // per path, in order. With no move left, `texte` stays none, which makes retenir erase the
    // stored list.
    texte = (texte ? *texte + "\n" : std::string()) + fmt::format("• {} → {}", rel_de[i], rel_vers[i]);
  }
  auto nouveau = co_await app.bloquant([&] { return retenir(app, std::move(texte)); });
  // Nothing new to show is a success, not an error: the caller gets none in both cases.
  if (!nouveau) co_return std::nullopt;
  std::string en_ligne = *nouveau;
  // The journal entry must hold on one line. The search resumes 3 characters on, just past the " ;
  // " that was put in.
  for (auto i = en_ligne.find('\n'); i != std::string::npos; i = en_ligne.find('\n', i + 3)) {
    en_ligne.replace(i, 1, " ; ");
  }
  journal::ecrire(app, fmt::format("rangement : proposé à Alvio, {} déplacement(s) : {}", retenus.size(), en_ligne));
  // Launched rather than awaited, so an unanswered dialog does not hold up the next folder or the
  // marker. The text and the moves are handed over by value because this coroutine ends first.
  app.lancer("rangement::demander_accord", demander_accord(app, std::move(*nouveau), std::move(retenus)));
  co_return std::nullopt;
}

std::string message_accord(std::string_view texte, std::size_t n) {
  std::vector<std::string_view> lignes;
  for (const auto morceau : std::views::split(texte, '\n')) {
    // The text may have more lines than the dialog shows; the tail is therefore counted from `n`,
    // not from the lines kept.
    if (lignes.size() == LIGNES_MONTREES) break;
    lignes.emplace_back(morceau.begin(), morceau.end());
  }
  std::string gardees;
  for (std::size_t i = 0; i < lignes.size(); ++i) {
    if (i) gardees += "\n";
    gardees += lignes[i];
  }
  std::string queue;
  if (n > LIGNES_MONTREES) {
    const std::size_t k = n - LIGNES_MONTREES;
    // With 13 moves k is 1 and the tail reads "1 autre"; with 14 it is 2 and takes the plural.
    // With 12 or fewer there is no tail.
    queue = fmt::format("\n… et {} autre{}", k, k >= 2 ? "s" : "");
  }
  return fmt::format(
      "Sur le site, ces projets ont changé d'état ou de dossier. VRIX peut ranger leurs dossiers sur {} de la même "
      "façon :\n\n{}{}\n\nRien ne bouge sans ton accord.",
      "ce Mac", gardees, queue);
}

bool dialogue_accord(Appli& app, const std::string& message) {
  if (!app.a_un_bureau()) return false;
  plateforme::OptionsMessage o;
  o.titre = "VRIX : ranger tes dossiers ?";
  o.texte = message;
  o.accepter = "Ranger";
  o.annuler = "Pas maintenant";
  try {
    const auto r = app.bureau().demander(std::move(o));
    // A missing answer counts as a refusal, just like a plain no.
    return r && *r;
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<void> demander_accord(Appli& app, std::string texte, Deplacements deplacements) {
  const std::string message = message_accord(texte, deplacements.size());
  // A dialog that could not be shown is a refusal. No co_await sits in a try
  // block: g++ 12 mishandles the frame there.
  const bool accepte = co_await app.bloquant([&app, &message] { return dialogue_accord(app, message); });
  if (!accepte) {
    journal::ecrire(app, "rangement : proposition laissée (Pas maintenant)");
    co_return;
  }
  // The moves run in one blocking job with the folder tracking suspended around them. deplacer
  // checks each folder again, since a program may have opened it while the dialog was up; a
  // refused move is logged and the following ones still run.
  co_await app.bloquant([&] {
    suivi_mac::suspendre(app, true);
    for (const auto& [de, vers] : deplacements) {
      if (auto r = deplacer(app, de, vers); !r) {
        journal::ecrire(app, fmt::format("rangement (accepté) : {}", r.error()));
      } else {
        journal::ecrire(app, fmt::format("rangement (accepté) : « {} » → « {} »", de.string(), vers.string()));
      }
    }
    suivi_mac::suspendre(app, false);
  });
}

void installer_dans_le_miroir(Appli& app) {
  miroir::AppelsRangement appels;
  appels.planifier = [](Appli& a, std::string org,
                        fs::path racine) -> asio::awaitable<Resultat<miroir::PlanDeRangement>> {
    // True asks for the plan alone, so the two counts tell what would be moved and discarded.
    auto b = co_await ranger(a, std::move(org), std::move(racine), true);
    if (!b) co_return Erreur(std::move(b.error()));
    co_return miroir::PlanDeRangement{.a_deplacer = b->deplaces, .vides = b->jetes};
  };
  // Not a coroutine itself: it hands back proposer's awaitable, whose parameters are held by value
  // and outlive this call.
  appels.proposer = [](Appli& a, std::string org, fs::path racine) { return proposer(a, std::move(org), std::move(racine)); };
  miroir::installer_rangement(app, std::move(appels));
}

}  // namespace vrix::rangement
