/*
 * Condenses uploads, mirror states, free space and updates into one short status for the menu and
 * the tray icon. A tick goes through `tache`: it reads a snapshot, lets `calculer` turn it into
 * texts and decisions, then publishes the rate, posts the banner and calls the display. `calculer`
 * touches nothing but its arguments, and what must last between ticks sits in the caller's
 * `Memoire`, so successive ticks need the same one. The display is stored per application and
 * called when a text has changed.
 */
#include "app/barre.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/maj.hpp"
#include "app/taches_lancement.hpp"
#include "envois/file.hpp"
#include "miroir/echecs.hpp"
#include "miroir/etat.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "noyau/drapeaux.hpp"
#include "plateforme/menus.hpp"
#include "pont/bannieres.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/studio.hpp"

namespace vrix::barre {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t GO = 1'000'000'000;
constexpr auto INTERVALLE_BANDEAU = 43'200s;
constexpr double LIMITE_DUREE = 3600;
constexpr std::string_view CE_MAC = "ce Mac";

// The order matters: named classes get their own sentence, any other recognised class is a plain
// pause, and the search in the raw text comes after them. What remains is shown in shortened form.
std::string texte_arret(const std::string& raison) {
  const auto classe = commun::classer_erreur(raison);
  if (classe == "place_mac") return fmt::format("Synchro arrêtée : place basse sur {}", CE_MAC);
  if (classe == "reconnexion") return "Synchro arrêtée : reconnecte-toi dans la fenêtre VRIX";
  if (classe == "reserve_pleine") return "Synchro arrêtée : réserve VRIX pleine";
  if (classe) return "Synchro en pause";
  if (raison.find("erreurs de suite") != std::string::npos) {
    return "Synchro en pause après des erreurs, elle reprendra seule";
  }
  return fmt::format("Synchro arrêtée : {}", miroir::raison_courte(raison));
}

// The first matching situation wins: low space, suspension, a stopped state, files in progress,
// the studio, then all up to date. A stopped state therefore hides the progress of the others.
std::string texte_synchro(const Entrees& e) {
  if (e.place_libre < SEUIL_PLACE_BASSE) {
    // Whole gigabytes are rounded down, so 14,999,999,999 bytes read as 14 and the text does not
    // show the threshold of 15 while space is below it.
    return fmt::format("Place basse : {} Go libres, téléchargements en attente", e.place_libre / GO);
  }
  if (e.suspendu) return "Envois suspendus";
  for (const auto& etat : e.etats) {
    if (etat.arrete) return texte_arret(*etat.arrete);
  }
  std::uint64_t faits = 0;
  std::uint64_t total = 0;
  bool en_cours = false;
  for (const auto& etat : e.etats) {
    // Idle, finished states stay out of the sums. With 10 of 10 idle, 1 of 4, and 2 of 2 still
    // active, the text says 3 of 6.
    if (etat.actif || etat.fichiers_faits < etat.fichiers_total) {
      en_cours = true;
      faits += etat.fichiers_faits;
      total += etat.fichiers_total;
    }
  }
  if (en_cours) return fmt::format("Synchro : {} fichiers sur {}", faits, total);
  if (e.studio && e.studio->actif) return fmt::format("Artistes : {} Go envoyés", go_dixiemes(e.studio->octets_montes));
  return "Synchro : tout est à jour";
}

std::string texte_echecs(std::size_t n) {
  if (n == 1) return "1 envoi en échec, clique pour réessayer";
  return fmt::format("{} envois en échec, clique pour réessayer", n);
}

// "encore …" for the time left, none past an hour or without a rate.
std::optional<std::string> texte_duree(std::uint64_t restant, double par_seconde) {
  // Written as a negated comparison so that a rate that is not a number is refused along with zero
  // and negatives.
  if (!(par_seconde > 0)) return std::nullopt;
  const double secondes = static_cast<double>(restant) / par_seconde;
  if (!(secondes > 0) || secondes > LIMITE_DUREE) return std::nullopt;
  // Rounded up, so the time is not understated: 61 s gives 2 min.
  if (secondes >= 60) return fmt::format("encore {} min", static_cast<std::uint64_t>(std::ceil(secondes / 60)));
  // Seconds go up to the next multiple of five, at least 5: 2 s gives 5, 7 s gives 10, and 59 s
  // gives 60.
  const auto arrondi = std::max<std::uint64_t>(5, static_cast<std::uint64_t>(std::ceil(secondes / 5)) * 5);
  return fmt::format("encore {} s", arrondi);
}

// Smooths the upload rate in bytes per second, counting 5 s between two calls. From 1000 to 500
// bytes left the first sample gives 100; an unchanged count lowers it to 70; then 200 left gives
// 0.7 × 70 + 0.3 × 60 = 67. A growing count means new work, not a negative speed, and leaves the
// rate alone. Nothing left resets it.
void nouveau_debit(Memoire& m, std::uint64_t restant) {
  if (restant == 0) {
    m.debit = 0;
  } else if (m.restant_precedent) {
    const auto avant = *m.restant_precedent;
    if (avant == restant) {
      m.debit *= 0.7;
    } else if (avant > restant) {
      const double echantillon = static_cast<double>(avant - restant) / 5.0;
      m.debit = m.debit == 0 ? echantillon : 0.7 * m.debit + 0.3 * echantillon;
    }
  }
  m.restant_precedent = restant;
}

// The display kept for each application.
struct Affichages {
  // Shared, so that `tache` can take it out of the state and call it once `avec` has returned.
  std::shared_ptr<const Affichage> affichage;
};

}  // namespace

std::string go_dixiemes(std::uint64_t octets) {
  constexpr std::uint64_t DIXIEME = GO / 10;
  // Rounds by looking at the remainder, since adding half a tenth first could overflow near the
  // largest value. 1,550,000,000 is 15 tenths and a remainder of exactly half, hence "1,6".
  const std::uint64_t dixiemes = octets / DIXIEME + (octets % DIXIEME >= DIXIEME / 2 ? 1 : 0);
  return fmt::format("{},{}", dixiemes / 10, dixiemes % 10);
}

std::string taille_lisible(std::uint64_t octets) {
  // Kilobytes round up, so 1 byte left does not read as 0, while megabytes round down. Just under
  // the limit, 999,999 bytes give "1000 ko".
  if (octets < 1'000'000) return fmt::format("{} ko", octets / 1000 + (octets % 1000 != 0 ? 1 : 0));
  if (octets < GO) return fmt::format("{} Mo", octets / 1'000'000);
  return fmt::format("{} Go", go_dixiemes(octets));
}

std::uint64_t en_entier(double valeur) {
  if (!(valeur > 0)) return 0;
  // The largest integer becomes 2^64 as a double. Converting that or more would be undefined, so
  // it is caught before the cast.
  if (valeur >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(valeur);
}

Tic calculer(const Entrees& e, Memoire& m, plateforme::Horloge::instant_t maintenant) {
  Tic t;
  t.synchro = texte_synchro(e);

  std::size_t en_attente = 0;
  std::size_t echecs = 0;
  std::uint64_t restant = 0;
  for (const auto& tache : e.taches) {
    if (tache.etat == "attente" || tache.etat == "encours") {
      ++en_attente;
      // The sizes are unsigned: a task that sent more than its size counts as 0 instead of
      // wrapping to a huge number.
      restant += tache.taille > tache.envoye ? tache.taille - tache.envoye : 0;
    } else if (tache.etat == "echec") {
      ++echecs;
    }
  }

  // Must come before the line is built, because the time left is worked out from the updated rate.
  nouveau_debit(m, restant);
  t.debit = en_entier(m.debit);

  const bool place_basse = e.place_libre < SEUIL_PLACE_BASSE;
  if (place_basse || e.suspendu) {
    t.ligne = t.synchro;
  } else if (en_attente > 0) {
    t.ligne = fmt::format("Envoi : {} fichier{}, {} restants", en_attente, en_attente >= 2 ? "s" : "",
                          taille_lisible(restant));
    if (auto duree = texte_duree(restant, m.debit)) t.ligne += " · " + *duree;
    if (echecs > 0) t.ligne += " · " + texte_echecs(echecs);
  } else if (echecs > 0) {
    t.ligne = texte_echecs(echecs);
  } else {
    t.ligne = e.ligne_maj.value_or(t.synchro);
  }

  // Low space leaves the counter in place; suspension removes it.
  if (!e.suspendu && en_attente > 0) t.compteur = fmt::format("↑ {}", en_attente);

  // Strictly more than the interval, so a tick at exactly 43,200 s stays silent. The date is kept
  // when space returns, so a quick relapse does not bring a second banner.
  if (place_basse && (!m.dernier_bandeau || maintenant - *m.dernier_bandeau > INTERVALLE_BANDEAU)) {
    m.dernier_bandeau = maintenant;
    const auto go = e.place_libre / GO;
    t.bandeau = Bandeau{
        .titre = fmt::format("Place basse sur {}", CE_MAC),
        .corps = fmt::format("{} Go libres : VRIX ne télécharge plus rien. Libère de la place pour qu'il reprenne.", go),
        .ligne_journal = fmt::format("place basse : {} Go libres, notification posée", go),
    };
  }

  // Compared before the new texts are stored. The first tick displays even when its texts are
  // empty.
  t.afficher = !m.affiche || m.synchro != t.synchro || m.ligne != t.ligne || m.compteur != t.compteur;
  m.affiche = true;
  m.synchro = t.synchro;
  m.ligne = t.ligne;
  m.compteur = t.compteur;
  return t;
}

Entrees lire_entrees(Appli& app) {
  Entrees e;
  e.place_libre = stockage::place_libre(app);
  e.suspendu = envois::suspendu.load();
  for (const auto& etat : miroir::etats(app)) {
    e.etats.push_back({.arrete = etat.arrete,
                       .fichiers_total = etat.fichiers_total,
                       .fichiers_faits = etat.fichiers_faits,
                       .actif = etat.actif});
  }
  if (auto config = studio::lire_config(app)) {
    e.studio = StudioVu{.actif = config->actif, .octets_montes = config->octets_montes};
  }
  // The queue is asked for its tasks only once its state is registered; until then the list stays
  // empty.
  if (app.essayer_etat<envois::File>() != nullptr) {
    for (const auto& t : envois::taches_et_directs(app)) {
      e.taches.push_back({.etat = std::string(envois::nom_etat(t.etat)), .taille = t.taille, .envoye = t.envoye});
    }
  }
  e.ligne_maj = maj::LIGNE_ETAT.lire();
  return e;
}

void brancher(Appli& app, Affichage affichage) {
  auto nouvel = std::make_shared<const Affichage>(std::move(affichage));
  app.etat_ou_nouveau<Affichages>().avec([&](Affichages& a) {
    if (!a.affichage) a.affichage = std::move(nouvel);
  });
}

void tache(Appli& app, Memoire& memoire, const Lecteur& lire) {
  const auto entrees = lire(app);
  const auto t = calculer(entrees, memoire, app.horloge().instant());
  // The rate and the banner come before the early return, as both can change while the texts do
  // not.
  debit.store(t.debit);
  if (t.bandeau) {
    bannieres::poser(app, t.bandeau->titre, t.bandeau->corps);
    journal::ecrire(app, t.bandeau->ligne_journal);
  }
  if (!t.afficher) return;
  auto affichage = app.etat_ou_nouveau<Affichages>().avec([](const Affichages& a) { return a.affichage; });
  if (affichage) (*affichage)(t.synchro, t.ligne, t.compteur);
}

void lancer(Appli& app) { main::lancer_rangees(app, 31, 31); }

// Only the line, the counter and the title show.
void afficher_etat(Appli& app, plateforme::Menu& menu, const std::string& /*synchro*/, const std::string& ligne,
                   const std::optional<std::string>& compteur) {
  (void)menu.poser_texte("etat-synchro", ligne);
  // bureau() throws when the application has none, so this check must come first.
  if (!app.a_un_bureau()) return;
  auto& bureau = app.bureau();
  // The texts are captured by copy because the main thread may run this after the caller's strings
  // are gone.
  bureau.sur_principal([&bureau, ligne, compteur] {
    auto icone = bureau.icone("vrix");
    if (!icone) return;
    icone->poser_etiquette(compteur);
    icone->poser_titre(ligne.empty() ? std::string("VRIX") : ligne);
  });
}

}  // namespace vrix::barre

namespace vrix::main {

std::string texte_place(std::uint64_t liberes, std::uint64_t libres) {
  return fmt::format("{} Go libérés, {} Go libres", barre::go_dixiemes(liberes), barre::go_dixiemes(libres));
}

}  // namespace vrix::main
