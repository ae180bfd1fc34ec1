/*
 * Answers calls that local pages make by name. A static table ties a name to its argument types,
 * its guard, its genre and its body, and the dispatcher looks the name up there. A call is
 * decoded, then guarded, then checked for a fitting body, and the body gets a Contexte to work
 * with. Bodies are mostly thin adapters: they read or change state held by the application and
 * return a JSON value or an error text. That result is written as compact JSON, and error texts
 * are masked before the reply goes out. Direct bodies run inside the dispatching call, the others
 * in a task that owns its own copy of the row.
 */
#include "app/commandes.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "app/commandes_activites.hpp"
#include "app/commandes_import.hpp"
#include "app/commandes_stockage.hpp"
#include "app/commandes_veilles.hpp"
#include "app/fenetre_principale.hpp"
#include "app/commandes_versions.hpp"
#include "app/maj.hpp"
#include "base/texte.hpp"
#include "dossiers/dossier.hpp"
#include "envois/file.hpp"
#include "logiciels/choix_rendus.hpp"
#include "logiciels/file_rendus.hpp"
#include "logiciels/rendus.hpp"
#include "logiciels/routes.hpp"
#include "miroir/canari.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/reglages_lecture.hpp"
#include "miroir/reglages_stockage.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/pages_locales.hpp"
#include "pont/alertes.hpp"
#include "pont/bannieres.hpp"
#include "reglages_construction.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/activites.hpp"
#include "service/ouvertures.hpp"
#include "service/projets.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace vrix::main {

namespace {

// ---- Bodies that are one line over what exists.

Resultat<Valeur> version(Contexte&) { return Valeur(construction::version); }

Resultat<Valeur> etat_reseau(Contexte& c) { return reseau::en_json(reseau::etat(c.app)); }

Resultat<Valeur> maj_disponible(Contexte& c) {
  // The lambda returns the version by value, so nothing points into the shared state once avec is
  // done. An empty version becomes null in the reply.
  auto v = c.app.etat<maj::Maj>().avec([](const maj::Maj& m) { return m.version; });
  return v ? Valeur(*v) : Valeur(nullptr);
}

// Checks, downloads and installs in one go; answers only when it fails.
asio::awaitable<Resultat<Valeur>> maj_installer(Contexte& c) {
  Appli& app = c.app;
  // Asked before anything is fetched, because a successful run ends in a relaunch of the program.
  if (maj::envois_en_cours(app)) co_return Erreur("Des envois sont en cours. Laisse-les finir, puis réessaie.");
  auto majeur = maj::Majeur::construire(app);
  if (!majeur) co_return Erreur(maj::message_echec(app, majeur.error()));
  // Three outcomes are told apart here: an error, a success holding nothing (no newer version),
  // and a success holding the release. The double dereference further down relies on both checks
  // having passed.
  auto issue = co_await majeur->chercher();
  if (!issue) co_return Erreur(maj::message_echec(app, issue.error()));
  if (!*issue) co_return Erreur("Cette version est déjà la dernière.");
  journal::ecrire(app, fmt::format("mise à jour : installation de {}", (*issue)->version));
  auto octets = co_await majeur->telecharger(**issue);
  // Starts out as the download's error, so a failed download skips the next two branches and lands
  // in the shared refusal below. When the download worked, the empty text is a mere placeholder:
  // one of those two branches replaces it, depending on whether the program was found.
  Resultat<void> installe = Erreur(octets ? std::string() : octets.error());
  // The hook may be unset; that counts the same as a program that cannot be found.
  auto programme = maj::programme_courant ? maj::programme_courant() : std::nullopt;
  if (octets && !programme) installe = Erreur("programme introuvable");
  if (octets && programme) {
    // Captures by reference hold because this coroutine stays suspended, with its locals alive,
    // until the blocking step is over.
    installe = co_await app.bloquant([&] { return maj::installer_paquet(*octets, *programme); });
  }
  // The detailed reason goes to the journal, while the page gets one general sentence.
  if (!installe) {
    journal::ecrire(app, fmt::format("mise à jour REFUSÉE : {}", installe.error()));
    co_return Erreur("La mise à jour n'a pas pu s'installer. Rien n'a été remplacé.");
  }
  journal::ecrire(app, "mise à jour installée, relance");
  // Awaited before the relaunch, so the registry step is over by the time the program is started
  // again.
  co_await app.bloquant([&app] { registre::vider(app); });
  // The dereference is sound: installe can be a success only through the branch that required
  // programme to hold a value.
  if (maj::relancer) maj::relancer(*programme);
  co_return Valeur(nullptr);
}

// The panel's own errors, cut to 500 characters.
Resultat<Valeur> erreur_panneau(Contexte& c) {
  const std::string texte = c.arguments.texte("texte");
  journal::ecrire(c.app, "erreur du panneau : " + std::string(texte::debut(texte, 500)));
  return Valeur(nullptr);
}

// The first stopped folder says why; else the sums over the folders still at work.
Resultat<Valeur> miroir_etat(Contexte& c) {
  const auto etats = miroir::etats(c.app);
  // This loop comes before the sums, so one stopped folder hides the progress of the others: the
  // reply is then an object with a phrase and no counts.
  for (const auto& e : etats) {
    if (e.arrete) {
      return Valeur{{"phrase", fmt::format("Envoi du dossier vers Vrix arrêté : {}. Il reprendra au prochain lancement.",
                                           *e.arrete)}};
    }
  }
  bool aucun = true;
  std::uint64_t fait = 0, total = 0, octets = 0, octets_total = 0;
  for (const auto& e : etats) {
    // Skips a folder that is both idle and complete. With one active at 10/10, one idle at 4/10
    // and one idle at 7/7, the third is left out and the reply says 14 of 20. Dropping the test on
    // actif would hide a folder that is still active with its files all counted.
    if (!e.actif && e.fichiers_faits >= e.fichiers_total) continue;
    aucun = false;
    fait += e.fichiers_faits;
    total += e.fichiers_total;
    octets += e.octets_faits;
    octets_total += e.octets_total;
  }
  // Null means no folder is at work, which the page can tell apart from an object whose counts are
  // zero.
  if (aucun) return Valeur(nullptr);
  Valeur v = Valeur::object();
  v["faits"] = fait;
  v["total"] = total;
  v["octets"] = octets;
  v["octets_total"] = octets_total;
  return v;
}

// Free space and what the place pass handed back so far, with the panel's sentence.
Resultat<Valeur> place_etat(Contexte& c) {
  const std::uint64_t libres = stockage::place_libre(c.app);
  // A freed amount that cannot be had counts as 0, so the sentence can still be built.
  const std::uint64_t liberes = miroir::place_liberee(c.app).value_or(0);
  Valeur v = Valeur::object();
  v["libres"] = libres;
  v["liberes"] = liberes;
  v["phrase"] = main::texte_place(liberes, libres);
  return v;
}

// The sentence of the last disk-versus-site check; null before the first one.
Resultat<Valeur> canari_phrase(Contexte& c) {
  auto bilan = canari::lire_bilan(c.app);
  return bilan ? Valeur(canari::phrase(*bilan)) : Valeur(nullptr);
}

// The kept list is copied under its lock and written after.
Resultat<Valeur> nouvelles(Contexte& c) { return alertes::en_json(alertes::liste(c.app)); }

// A test of the desktop's notifications: posted whatever the permission says.
Resultat<Valeur> essayer_notification(Contexte& c) {
  alertes::autoriser_bannieres(c.app);
  bannieres::notifier_simple(c.app, "VRIX", "Les notifications fonctionnent. VRIX te préviendra ici.");
  journal::ecrire(c.app, "bannière d'essai posée");
  return Valeur(true);
}

// The session is read from the main window's cookies: off the runtime's workers.
asio::awaitable<Resultat<Valeur>> etat_session(Contexte& c) {
  Appli& app = c.app;
  co_return session::en_json(co_await app.bloquant([&app] { return session::etat(app); }));
}

// The project's folder tree made where missing, then the folder shown.
asio::awaitable<Resultat<Valeur>> dossier_ouvrir(Contexte& c) {
  // The awaited result holds something only on failure; its second member is the text for the
  // page.
  if (auto echec = co_await pont::montrer_dossier(c.app, c.arguments.texte("projet")))
    co_return Erreur(std::move(echec->second));
  co_return Valeur(nullptr);
}

// ---- Settings, welcome and navigation.

inline constexpr std::string_view TEXTE_ACCUEIL = "par l'icône VRIX en haut de l'écran, à côté de l'horloge";
inline constexpr std::string_view TEXTE_SANS_DOSSIER_SUIVI = "Cette activité n'a pas de dossier suivi sur ce poste.";

// A question the system cannot answer counts as off.
Resultat<Valeur> demarrage_actif(Contexte& c) { return Valeur(c.app.lancement_session().actif().value_or(false)); }

Resultat<Valeur> demarrage_automatique(Contexte& c) {
  auto& lancement = c.app.lancement_session();
  // Both directions share one path: the argument picks the call, and a failure of either is turned
  // into the page's text by noter_refus_demarrage.
  const auto fait = c.arguments.booleen("actif") ? lancement.activer() : lancement.desactiver();
  if (!fait) return Erreur(noter_refus_demarrage(c.app, fait.error()));
  // The state is asked of the system again instead of echoing the request, so the journal and the
  // reply show what really holds. An unanswered question counts as off here too.
  const bool actif = lancement.actif().value_or(false);
  journal::ecrire(c.app, fmt::format("lancement à l'ouverture de session : {}", actif ? "oui" : "non"));
  return Valeur(actif);
}

// Null tells the page there is no hint to show.
Resultat<Valeur> accueil(Contexte& c) {
  return accueil_a_montrer(c.app) ? Valeur(TEXTE_ACCUEIL) : Valeur(nullptr);
}

// Never fails: a folder or marker that cannot be written only shows the hint again.
Resultat<Valeur> accueil_vu(Contexte& c) {
  auto dossier = c.app.dossier_donnees();
  if (!dossier) return Valeur(nullptr);
  std::error_code ec;
  // The overload taking an error code does not throw on a file system error; ec is left unread
  // because the marker is optional.
  std::filesystem::create_directories(*dossier, ec);
  // The unnamed stream creates the marker, or empties it, and closes it at the end of the
  // statement. Nothing is written into it, and a stream that fails to open does not throw by
  // default.
  std::ofstream(*dossier / MARQUEUR_ACCUEIL_VU, std::ios::binary | std::ios::trunc);
  journal::ecrire(c.app, "accueil du premier lancement lu");
  return Valeur(nullptr);
}

// The reply is null whatever becomes of the link.
Resultat<Valeur> ouvrir_lien(Contexte& c) {
  ouvrir_sur_site(c.app, c.arguments.texte("lien"));
  return Valeur(nullptr);
}

// Two refusals are possible: a fixed sentence when no folder is known for this org, and the text
// made by echec_finder when the folder is known but does not open.
Resultat<Valeur> activite_finder(Contexte& c) {
  auto dossier = activite::dossier_de(c.app, c.arguments.texte("org"));
  if (!dossier) return Erreur(std::string(TEXTE_SANS_DOSSIER_SUIVI));
  auto ouvert = c.app.ouvreur().ouvrir_chemin(*dossier);
  if (!ouvert) return Erreur(ouvrir::echec_finder(c.app, ouvert.error()));
  return Valeur(nullptr);
}

asio::awaitable<Resultat<Valeur>> liste_projets(Contexte& c) {
  auto projets = co_await lister_projets(c.app);
  if (!projets) co_return Erreur(std::move(projets.error()));
  Valeur liste = Valeur::array();
  // Keeps the order in which lister_projets gave the projects; no project gives an empty array,
  // not null.
  for (const auto& p : *projets) liste.push_back(en_json(p));
  co_return liste;
}

// ---- The upload queue.

// The whole list as envois.json holds it, without the direct uploads.
Resultat<Valeur> file(Contexte& c) { return envois::en_json(c.app.etat<envois::File>().copie().taches); }

// The outcome of the retry is dropped on purpose by the cast, so the page gets null whether or not
// it took effect.
Resultat<Valeur> relancer(Contexte& c) {
  (void)envois::reessayer(c.app, c.arguments.texte("id"));
  return Valeur(nullptr);
}

Resultat<Valeur> retirer(Contexte& c) {
  const auto id = c.arguments.texte("id");
  // Removes the tasks whose id matches. An unknown id removes nothing, and the queue is still
  // saved and null returned, so repeating the call does no harm.
  c.app.etat<envois::File>().avec(
      [&](envois::File& f) { std::erase_if(f.taches, [&](const envois::Tache& t) { return t.id == id; }); });
  // Called after avec has returned, so the saving is not nested inside the access to the queue.
  // The other bodies that change the queue keep the same order.
  envois::enregistrer(c.app);
  return Valeur(nullptr);
}

Resultat<Valeur> nettoyer(Contexte& c) {
  c.app.etat<envois::File>().avec([](envois::File& f) {
    // Only finished tasks go; those waiting, spotted or in another state stay in the queue.
    std::erase_if(f.taches, [](const envois::Tache& t) { return t.etat == envois::EtatTache::fait; });
  });
  envois::enregistrer(c.app);
  return Valeur(nullptr);
}

// Turns spotted files into waiting ones and replies with how many changed. With two tasks in
// repere, one in attente and one in fait, the reply is 2 and the last two are untouched. Its row
// uses Garde::Zero, so a guarded window also receives a number.
Resultat<Valeur> envoyer_reperes(Contexte& c) {
  const auto n = c.app.etat<envois::File>().avec([](envois::File& f) {
    std::uint64_t mis = 0;
    for (auto& t : f.taches) {
      if (t.etat != envois::EtatTache::repere) continue;
      t.etat = envois::EtatTache::attente;
      // The count of tries starts over, so earlier attempts do not weigh on the new sending.
      t.essais = 0;
      ++mis;
    }
    // The count leaves avec as its return value and serves both the journal line and the reply.
    return mis;
  });
  envois::enregistrer(c.app);
  journal::ecrire(c.app, fmt::format("{} fichier(s) repéré(s) mis en envoi", n));
  return Valeur(n);
}

// The settings read again, then project id → automatic import.
asio::awaitable<Resultat<Valeur>> reglages_import(Contexte& c) {
  co_return Valeur(co_await reglages::commande_import(c.app));
}

// ---- Renders: their state, the user's choices, the late sessions.

Resultat<Valeur> sans_valeur(const Resultat<void>& r) {
  // Adapts a result that carries no value: success becomes null, and the error text passes through
  // unchanged.
  if (!r) return Erreur(r.error());
  return Valeur(nullptr);
}

Resultat<Valeur> rendus_etat(Contexte& c) { return rendu::etat_pour_le_panneau(c.app); }

Resultat<Valeur> rendus_feu_vert(Contexte& c) {
  rendu::allumer_feu_vert(c.app, c.arguments.booleen("oui"));
  return Valeur(nullptr);
}

// The same act as rendus_feu_vert with "oui" at false, but without an argument to decode.
Resultat<Valeur> rendus_stop(Contexte& c) {
  rendu::allumer_feu_vert(c.app, false);
  return Valeur(nullptr);
}

Resultat<Valeur> rendus_essai(Contexte& c) { return sans_valeur(rendu::essayer(c.app)); }

Resultat<Valeur> rendus_en_retard(Contexte& c) { return rendu::en_retard(c.app); }

asio::awaitable<Resultat<Valeur>> rendus_file(Contexte& c) {
  Appli& app = c.app;
  co_return Valeur(co_await app.bloquant([&app] { return rendu::file_des_rendus(app); }));
}

// Refuses every call that reaches it. Its arguments are still decoded first, so a call lacking
// "als" gets the argument error instead of this text.
Resultat<Valeur> rendus_ajouter(Contexte&) { return Erreur(rendu::refus_mis_de_cote()); }

Resultat<Valeur> rendus_choisir(Contexte& c) {
  const auto genre = c.arguments.texte("genre");
  const auto cle = c.arguments.texte("cle");
  const bool rendre = c.arguments.booleen("rendre");
  auto fait = choix::choisir(c.app, genre, cle, rendre);
  // Written only once the choice has been accepted, so the journal does not list refused ones.
  if (fait) rendu::journal(c.app, choix::ligne_de_choix(genre, cle, rendre));
  return sans_valeur(fait);
}

Resultat<Valeur> rendus_live(Contexte& c) {
  // Read, change one field, save the whole: the other choices are written back as they were read.
  // Building a fresh record here would lose them.
  auto retenus = choix::lire(c.app);
  retenus.rendre_live = c.arguments.booleen("oui");
  return sans_valeur(choix::enregistrer(c.app, retenus));
}

Resultat<Valeur> rendus_reessayer(Contexte& c) { return sans_valeur(rendu::reessayer(c.app, c.arguments.texte("id"))); }

// Names the variant's alternative explicitly. A row must pair direct() with Genre::Direct and
// tache() with the two task genres; ouvrir answers a mismatched row as unavailable.
Corps direct(Resultat<Valeur> (*f)(Contexte&)) { return CorpsDirect(f); }
Corps tache(asio::awaitable<Resultat<Valeur>> (*f)(Contexte&)) { return CorpsTache(f); }

// ---- Dispatch.

// Where a call ends before its body: the reply (a value or an error text).
using Fin = Resultat<std::string>;

// Optional types share the text of their required twins, since a value that is present must be of
// the same kind.
std::string_view raison(Type type) {
  switch (type) {
    case Type::Texte:
    case Type::TexteOpt:
      return "texte attendu";
    case Type::Booleen:
    case Type::BooleenOpt:
      return "booléen attendu";
    case Type::Entier:
      return "entier de 0 à 4294967295 attendu";
    case Type::Objet:
      return "struct Reglages attendu";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type is left out.
  return "type inconnu";
}

bool du_type(const nlohmann::json& v, Type type) {
  switch (type) {
    case Type::Texte:
    case Type::TexteOpt:
      return v.is_string();
    case Type::Booleen:
    case Type::BooleenOpt:
      return v.is_boolean();
    case Type::Entier:
      // The parser stores non-negative integers as unsigned, so this is the usual path: 4294967295
      // passes and 4294967296 does not. Testing the range on 64 bits matters, as a narrower read
      // would wrap first.
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
      // Takes the integers stored as signed, such as -1, which is refused. A number written 3.0 is
      // stored as floating point and fails is_number_integer.
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
             v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case Type::Objet:
      return stockage::decoder_reglages(v).has_value();
  }
  return false;
}

// The settings record whole: its reader's own reason, and no key given twice
// (the lenient parse of the call keeps the last one silently).
Resultat<void> verifier_reglages(std::string_view appel, const nlohmann::json& v) {
  // The content is checked first, so a badly formed record gives its precise reason even if a key
  // is also doubled.
  if (auto r = stockage::decoder_reglages(v); !r) return std::unexpected(r.error());
  // The strict read goes over the text of the whole call, because v is already parsed and no
  // longer shows a doubled key.
  if (!commun::lire_json_strict(appel)) return std::unexpected(std::string("struct Reglages attendu : clé en double"));
  return {};
}

bool facultatif(Type type) { return type == Type::TexteOpt || type == Type::BooleenOpt; }

// Decoding and the guard; then the context for the body, or the call's reply.
std::expected<Contexte, Fin> ouvrir(Appli& app, const Commande& c, const plateforme::Appel& appel) {
  // Arguments come before the guard: a guarded window that sends bad arguments gets the argument
  // error, not the guard's answer.
  auto arguments = decoder_arguments(c, appel.arguments);
  // Two layers are nested here. The outer unexpected means the call stops before its body; the Fin
  // inside says whether the page receives a value or an error.
  if (!arguments) return std::unexpected(Fin(std::unexpected(arguments.error())));
  if (c.garde != Garde::Non) {
    if (auto refus = refuser_page_du_site(appel.fenetre); !refus) {
      // A quiet refusal: the outer layer stops the call, yet the page sees a success whose JSON
      // text is null. Garde::Zero does the same with 0, and Garde::Erreur lets the refusal text
      // through.
      if (c.garde == Garde::Nul) return std::unexpected(Fin("null"));
      if (c.garde == Garde::Zero) return std::unexpected(Fin("0"));
      return std::unexpected(Fin(std::unexpected(refus.error())));
    }
  }
  // Direct needs a CorpsDirect, both task genres a CorpsTache. An empty or mismatched body is
  // turned away here, which is what lets repartir call std::get without a bad variant access.
  const bool corps_pret = c.genre == Genre::Direct ? std::holds_alternative<CorpsDirect>(c.corps)
                                                   : std::holds_alternative<CorpsTache>(c.corps);
  if (!corps_pret) return std::unexpected(Fin(std::unexpected(plateforme::commande_indisponible(c.nom))));
  return Contexte{app, appel.fenetre, std::move(*arguments)};
}

// Compact JSON; the writer's message when it cannot write the value.
Fin ecrire(const Resultat<Valeur>& r) {
  if (!r) return std::unexpected(r.error());
  try {
    // dump throws on a string that is not valid UTF-8, for instance; the catch turns that into an
    // error reply.
    return r->dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// No error text leaves with a token or a signed address in it.
void envoyer(const plateforme::RepondreAppel& repondre, Fin fin) {
  // Only the error side is masked; a value is sent as the body made it.
  if (!fin) fin = std::unexpected(journal::masquer_secrets(fin.error()));
  repondre(std::move(fin));
}

}  // namespace

// ---- Arguments.

const nlohmann::json& Arguments::valeur(std::string_view cle) const {
  auto it = valeurs_.find(cle);
  // Decoding stores an entry for each argument of the row, null included, so a missing key means
  // that a body asks for something its row does not declare.
  if (it == valeurs_.end()) throw std::logic_error("argument non décodé : " + std::string(cle));
  return *it;
}

// Decoding has already checked the type, so get does not throw for a required text. An optional
// one may be null and must go through texte_facultatif.
std::string Arguments::texte(std::string_view cle) const { return valeur(cle).get<std::string>(); }

std::optional<std::string> Arguments::texte_facultatif(std::string_view cle) const {
  const auto& v = valeur(cle);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

bool Arguments::booleen(std::string_view cle) const { return valeur(cle).get<bool>(); }

std::optional<bool> Arguments::booleen_facultatif(std::string_view cle) const {
  const auto& v = valeur(cle);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

// The library's conversion does not check the range; du_type did. Without that check, 4294967296
// would read as 0.
std::uint32_t Arguments::entier(std::string_view cle) const { return valeur(cle).get<std::uint32_t>(); }

// The reference points into this object and lasts no longer than it does.
const nlohmann::json& Arguments::objet(std::string_view cle) const { return valeur(cle); }

Resultat<Arguments> decoder_arguments(const Commande& c, std::string_view json) {
  // With exceptions turned off, malformed text yields a discarded value, refused together with
  // JSON that is not an object.
  auto objet = nlohmann::json::parse(json, nullptr, false);
  if (objet.is_discarded() || !objet.is_object()) return std::unexpected(plateforme::arguments_non_objet(c.nom));
  nlohmann::json valeurs = nlohmann::json::object();
  // Follows the row's order, not the call's, so the argument named in an error is predictable when
  // several are wrong.
  for (const auto& a : c.arguments) {
    auto it = objet.find(a.cle);
    // Absent and null are treated alike for optional arguments. For a required one the reason
    // differs: a missing key says "absent", a null gives the type's own text.
    if (it == objet.end() || it->is_null()) {
      if (!facultatif(a.type)) {
        return std::unexpected(plateforme::argument_invalide(c.nom, a.cle, it == objet.end() ? "absent" : raison(a.type)));
      }
      // The null is stored so that the accessors find the key and can read it as none.
      valeurs[a.cle] = nullptr;
      continue;
    }
    // Settings take their own path to give the reader's precise reason; it needs the raw text as
    // well as the parsed value.
    if (a.type == Type::Objet) {
      auto r = verifier_reglages(json, *it);
      if (!r) return std::unexpected(plateforme::argument_invalide(c.nom, a.cle, r.error()));
    } else if (!du_type(*it, a.type)) {
      return std::unexpected(plateforme::argument_invalide(c.nom, a.cle, raison(a.type)));
    }
    // The move leaves null behind in objet, so a row must name a key only once.
    valeurs[a.cle] = std::move(*it);
  }
  return Arguments(std::move(valeurs));
}

const std::vector<Commande>& commandes() {
  // Built on the first call and kept until the program ends, so references to it stay valid. A new
  // command needs its row here, with argument keys spelled exactly as its body reads them.
  static const std::vector<Commande> table = {
      {"file", {}, Garde::Non, Genre::Direct, direct(file)},
      {"relancer", {{"id", Type::Texte}}, Garde::Nul, Genre::Direct, direct(relancer)},
      {"retirer", {{"id", Type::Texte}}, Garde::Nul, Genre::Direct, direct(retirer)},
      {"nettoyer", {}, Garde::Nul, Genre::Direct, direct(nettoyer)},
      {"envoyer_reperes", {}, Garde::Zero, Genre::Direct, direct(envoyer_reperes)},
      {"veilles", {}, Garde::Non, Genre::Direct, direct(veilles)},
      {"veiller", {{"dossier", Type::Texte}, {"projet", Type::Texte}, {"titre", Type::Texte}}, Garde::Erreur, Genre::Direct, direct(veiller)},
      {"cesser_veille", {{"id", Type::Texte}}, Garde::Nul, Genre::Direct, direct(cesser_veille)},
      {"surveiller_import", {{"dossier", Type::Texte}, {"projet", Type::Texte}, {"titre", Type::Texte}}, Garde::Erreur, Genre::Direct, direct(surveiller_import)},
      {"import_plan", {}, Garde::Non, Genre::Direct, direct(import_plan)},
      {"import_ajuster", {{"lot", Type::Texte}, {"retenu", Type::BooleenOpt}, {"projet", Type::TexteOpt}, {"projetTitre", Type::TexteOpt}, {"creer", Type::BooleenOpt}}, Garde::Non, Genre::Direct, direct(import_ajuster)},
      {"regler_import", {{"projet", Type::Texte}, {"oui", Type::Booleen}}, Garde::Erreur, Genre::Tache, tache(regler_import)},
      {"versions_choisir", {}, Garde::Non, Genre::TacheBloquante, tache(versions_choisir)},
      {"version_restaurer", {{"chemin", Type::Texte}, {"no", Type::Entier}}, Garde::Non, Genre::Tache, tache(version_restaurer)},
      {"version", {}, Garde::Non, Genre::Direct, direct(version)},
      {"nouvelles", {}, Garde::Non, Genre::Direct, direct(nouvelles)},
      {"etat_reseau", {}, Garde::Non, Genre::Direct, direct(etat_reseau)},
      {"place_etat", {}, Garde::Non, Genre::Direct, direct(place_etat)},
      {"miroir_etat", {}, Garde::Non, Genre::Direct, direct(miroir_etat)},
      {"canari_phrase", {}, Garde::Non, Genre::Direct, direct(canari_phrase)},
      {"maj_disponible", {}, Garde::Non, Genre::Direct, direct(maj_disponible)},
      {"erreur_panneau", {{"texte", Type::Texte}}, Garde::Non, Genre::Direct, direct(erreur_panneau)},
      {"stockage_regler", {{"reglages", Type::Objet}}, Garde::Erreur, Genre::Direct, direct(stockage_regler)},
      {"demarrage_actif", {}, Garde::Non, Genre::Direct, direct(demarrage_actif)},
      {"demarrage_automatique", {{"actif", Type::Booleen}}, Garde::Erreur, Genre::Direct, direct(demarrage_automatique)},
      {"essayer_notification", {}, Garde::Non, Genre::Direct, direct(essayer_notification)},
      {"accueil", {}, Garde::Non, Genre::Direct, direct(accueil)},
      {"accueil_vu", {}, Garde::Non, Genre::Direct, direct(accueil_vu)},
      {"ouvrir_lien", {{"lien", Type::Texte}}, Garde::Non, Genre::Direct, direct(ouvrir_lien)},
      {"activite_finder", {{"org", Type::Texte}}, Garde::Erreur, Genre::Direct, direct(activite_finder)},
      {"garder_sur_le_mac", {{"projet", Type::Texte}, {"oui", Type::Booleen}}, Garde::Erreur, Genre::TacheBloquante, tache(garder_sur_le_mac)},
      {"import_choisir", {}, Garde::Non, Genre::TacheBloquante, tache(import_choisir)},
      {"import_lire", {{"racine", Type::Texte}}, Garde::Non, Genre::TacheBloquante, tache(import_lire)},
      {"import_valider", {}, Garde::Erreur, Genre::Tache, tache(import_valider)},
      {"choisir_dossier", {}, Garde::Non, Genre::TacheBloquante, tache(choisir_dossier)},
      {"activites", {}, Garde::Non, Genre::Tache, tache(activites)},
      {"activite_choisir", {{"org", Type::Texte}}, Garde::Erreur, Genre::TacheBloquante, tache(activite_choisir)},
      {"activite_oublier", {{"org", Type::Texte}}, Garde::Erreur, Genre::TacheBloquante, tache(activite_oublier)},
      {"activite_monter", {{"org", Type::Texte}, {"projet", Type::Texte}}, Garde::Erreur, Genre::Tache, tache(activite_monter)},
      {"liste_projets", {}, Garde::Non, Genre::Tache, tache(liste_projets)},
      {"stockage_etat", {}, Garde::Non, Genre::TacheBloquante, tache(stockage_etat)},
      {"stockage_passer", {}, Garde::Erreur, Genre::Tache, tache(stockage_passer)},
      {"rendus_file", {}, Garde::Erreur, Genre::TacheBloquante, tache(rendus_file)},
      {"etat_session", {}, Garde::Non, Genre::Tache, tache(etat_session)},
      {"dossier_ouvrir", {{"projet", Type::Texte}}, Garde::Non, Genre::Tache, tache(dossier_ouvrir)},
      {"maj_installer", {}, Garde::Erreur, Genre::Tache, tache(maj_installer)},
      {"reglages_import", {}, Garde::Erreur, Genre::Tache, tache(reglages_import)},
      {"activite_arbre", {{"org", Type::Texte}, {"recherche", Type::TexteOpt}}, Garde::Non, Genre::Tache, tache(activite_arbre)},
      {"activite_descendre", {{"org", Type::Texte}, {"projet", Type::Texte}}, Garde::Erreur, Genre::Tache, tache(activite_descendre)},
      {"activite_etat", {{"projet", Type::Texte}}, Garde::Non, Genre::Tache, tache(activite_etat)},
      {"rendus_etat", {}, Garde::Erreur, Genre::Direct, direct(rendus_etat)},
      {"rendus_feu_vert", {{"oui", Type::Booleen}}, Garde::Erreur, Genre::Direct, direct(rendus_feu_vert)},
      {"rendus_stop", {}, Garde::Erreur, Genre::Direct, direct(rendus_stop)},
      {"rendus_essai", {}, Garde::Erreur, Genre::Direct, direct(rendus_essai)},
      {"rendus_en_retard", {}, Garde::Erreur, Genre::Direct, direct(rendus_en_retard)},
      {"rendus_ajouter", {{"als", Type::Texte}, {"projet", Type::TexteOpt}, {"stems", Type::Booleen}}, Garde::Erreur, Genre::Direct, direct(rendus_ajouter)},
      {"rendus_choisir", {{"genre", Type::Texte}, {"cle", Type::Texte}, {"rendre", Type::Booleen}}, Garde::Erreur, Genre::Direct, direct(rendus_choisir)},
      {"rendus_live", {{"oui", Type::Booleen}}, Garde::Erreur, Genre::Direct, direct(rendus_live)},
      {"rendus_reessayer", {{"id", Type::Texte}}, Garde::Erreur, Genre::Direct, direct(rendus_reessayer)},
  };
  return table;
}

// True means the call was taken, not that it succeeded: the reply may be an error, or may come
// later from a task. The call and the reply function are taken by value so that they can move into
// that task.
bool repartir(Appli& app, plateforme::Appel appel, plateforme::RepondreAppel repondre,
              const std::vector<Commande>& table) {
  // A linear search by name; if two rows shared a name, the first would win.
  auto it = std::ranges::find(table, appel.nom, &Commande::nom);
  // Nothing has been moved or answered at this point.
  if (it == table.end()) return false;
  if (it->genre == Genre::Direct) {
    auto contexte = ouvrir(app, *it, appel);
    if (!contexte) {
      envoyer(repondre, std::move(contexte.error()));
      return true;
    }
    try {
      envoyer(repondre, ecrire(std::get<CorpsDirect>(it->corps)(*contexte)));
    } catch (...) {
      // A panic ends this call alone: its page gets the layer's own failure.
      app.panique("commande " + it->nom, std::current_exception());
    }
    return true;
  }
  // Both task genres start the same way; a body sends its slow step to the blocking pool itself.
  // The row is copied, as the table is the caller's and may go before the task ends, while app is
  // held by reference and must outlive it. The captures live in the closure, not in the
  // coroutine's frame, so the closure has to be kept until the coroutine finishes.
  app.lancer("commande " + it->nom,
             [&app, c = *it, appel = std::move(appel), repondre = std::move(repondre)]() -> asio::awaitable<void> {
               // Decoding and the guard run inside the task here, so even their refusals are sent
               // from it.
               auto contexte = ouvrir(app, c, appel);
               if (!contexte) {
                 envoyer(repondre, std::move(contexte.error()));
                 co_return;
               }
               envoyer(repondre, ecrire(co_await std::get<CorpsTache>(c.corps)(*contexte)));
             });
  return true;
}

// Ties the dispatcher to the real table; repartir itself works with whatever rows it is given.
bool repartir_commande(Appli& app, plateforme::Appel appel, plateforme::RepondreAppel repondre) {
  return repartir(app, std::move(appel), std::move(repondre), commandes());
}

}  // namespace vrix::main
