// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fichiers/extension/extension.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "fichiers/extension/contenu.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/enumerateurs.hpp"
#include "fichiers/extension/session.hpp"
#include "noyau/appli.hpp"
#include "service/client_http.hpp"

namespace vrix::extension {

// One lock for the process, shared by the instances of all domains. A local static is built on
// first use, and the language makes that construction thread-safe.
std::mutex& Extension::verrou() {
  static std::mutex v;
  return v;
}

// Items by identifier. Hold verrou() for as long as the reference is used. The transparent
// comparison lets trouver search with a string_view without building a string.
std::map<std::string, Element, std::less<>>& Extension::connus() {
  static std::map<std::string, Element, std::less<>> c;
  return c;
}

// A newer item replaces the one held under the same identifier. The lock is taken once for the
// whole list, so a reader sees it entire or not at all.
void Extension::garder(const std::vector<Element>& elements) {
  std::lock_guard l(verrou());
  auto& c = connus();
  for (const auto& e : elements) c.insert_or_assign(e.identifiant(), e);
}

// Returns a copy, so the caller keeps nothing that points into the map once the lock is released.
std::optional<Element> Extension::trouver(std::string_view id) {
  std::lock_guard l(verrou());
  auto& c = connus();
  auto it = c.find(id);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

}  // namespace vrix::extension

namespace vrix::extension {

namespace {

using plateforme::ErreurFournisseur;
using plateforme::ProprietesElement;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Bounds the request for the signed address. The transfer of the object sets no limit of its own
// here.
constexpr std::chrono::seconds LIMITE_LECTURE_FICHIER{60};

// Keeps the number and text of the system's error beneath the provider's.
ErreurFournisseur erreur_disque(const std::error_code& ec) { return ErreurFournisseur::de_dessous(ec.value(), ec.message()); }

// Where fetched content is written: the manager's own directory, with its error passed on
// unchanged, or the process's temporary directory when there is no manager.
std::expected<fs::path, ErreurFournisseur> temporaire(const plateforme::GestionnaireFournisseur* g) {
  if (g != nullptr) return g->temporaryDirectory();
  std::error_code ec;
  auto d = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(erreur_disque(ec));
  return d;
}

// What a task needs after the method that started it has returned. It is passed by value so that
// `org` is owned by the coroutine; app, types and the manager are borrowed and must outlive the
// task. The manager may be null.
struct Contexte {
  Appli& app;
  const plateforme::TypesContenu& types;
  std::string org;
  const plateforme::GestionnaireFournisseur* gestionnaire;
};

using Contenu = std::expected<std::pair<fs::path, Element>, ErreurFournisseur>;

// A site file: its signed address from the site, then the object itself,
// over https alone.
asio::awaitable<Contenu> fichier_du_site(Contexte c, std::string id) {
  // The session is read from files, hence on a blocking thread. The lambda may capture by
  // reference because the coroutine stays suspended, its frame intact, until the result is back.
  auto session = co_await c.app.bloquant([&] { return session_du_conteneur(c.app); });
  if (!session) co_return std::unexpected(ErreurFournisseur::element_inconnu());
  main::Requete r;
  r.methode = "POST";
  r.url = session->site + "/api/lire-fichier";
  r.limite = std::chrono::duration_cast<std::chrono::milliseconds>(LIMITE_LECTURE_FICHIER);
  r.entetes = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session->jeton}};
  try {
    // The site knows the bare identifier: "f:X" is sent as "X". Serialising throws when the
    // identifier is not UTF-8, which is why building the body stands inside the try.
    r.corps = json{{"fileId", id.substr(2)}}.dump();
  } catch (const json::exception& e) {
    co_return std::unexpected(ErreurFournisseur::de_dessous(0, e.what()));
  }
  auto adresse = co_await main::client_http(c.app).envoyer(std::move(r));
  if (!adresse) co_return std::unexpected(erreur_plateforme(adresse.error()));
  if (adresse->statut != 200) co_return std::unexpected(ErreurFournisseur::serveur_injoignable());
  json corps;
  try {
    // A body that is not JSON also throws, and becomes an error for the caller instead of leaving
    // the coroutine.
    corps = json::parse(adresse->corps);
  } catch (const json::exception& e) {
    co_return std::unexpected(ErreurFournisseur::de_dessous(0, e.what()));
  }
  // Only https: an answer naming file:// or another scheme must not hand
  // the system a file of this computer.
  std::optional<url::Adresse> objet;
  // An answer that is not an object, or whose url is missing or not a text, leaves `objet` empty
  // and is refused with the other bad addresses below.
  if (corps.is_object() && corps.contains("url") && corps["url"].is_string())
    objet = url::analyser(corps["url"].get<std::string>());
  if (!objet || objet->schema != "https") co_return std::unexpected(ErreurFournisseur::serveur_injoignable());

  auto dossier = temporaire(c.gestionnaire);
  if (!dossier) co_return std::unexpected(dossier.error());
  // A fresh name for each fetch, so two fetches of the same file do not write over each other.
  const std::string nom = nouvel_identifiant();
  const fs::path partiel = *dossier / ("." + nom + ".partiel");
  main::Requete t;
  // This request carries no session token: the address is signed, and the object's host need not
  // receive the user's credentials.
  t.url = objet->texte();
  t.fichier_reponse = partiel;
  t.https_seul = true;
  auto recu = co_await main::client_http(c.app).envoyer(std::move(t));
  // A status other than 200 may have left an error page in the partial file, so it is removed
  // before the failure is reported. A failed removal is ignored, as the first error is the useful
  // one.
  if (!recu || recu->statut != 200) {
    co_await c.app.bloquant([&] {
      std::error_code ignore;
      fs::remove(partiel, ignore);
    });
    if (!recu) co_return std::unexpected(erreur_plateforme(recu.error()));
    co_return std::unexpected(ErreurFournisseur::serveur_injoignable());
  }
  const fs::path destination = *dossier / nom;
  auto deplace = co_await c.app.bloquant([&] {
    std::error_code ec;
    // An empty object writes nothing: the file is made here.
    if (!fs::exists(partiel, ec)) std::ofstream(partiel, std::ios::binary).close();
    // Both names are in one directory, so the rename is a single step and the final name does not
    // appear over half-written bytes.
    fs::rename(partiel, destination, ec);
    return ec;
  });
  if (deplace) co_return std::unexpected(erreur_disque(deplace));
  // The reply needs the item along with its content. The cache usually spares a request; an item
  // not listed in this process is read again from the site.
  auto element = Extension::trouver(id);
  if (!element) {
    auto relu = co_await relire(c.app, id, c.org);
    if (!relu) co_return std::unexpected(erreur_plateforme(relu.error()));
    element = std::move(*relu);
  }
  co_return std::pair{destination, std::move(*element)};
}

// The content of a linked project is a symbolic link to its folder. The item is read again without
// a look in the cache here, because its target may have changed since it was listed.
asio::awaitable<Contenu> lien_de_projet(Contexte c, std::string id) {
  auto relu = co_await relire(c.app, id, c.org);
  if (!relu) co_return std::unexpected(erreur_plateforme(relu.error()));
  auto dossier = temporaire(c.gestionnaire);
  if (!dossier) co_return std::unexpected(dossier.error());
  const fs::path destination = *dossier / nouvel_identifiant();
  // Without a link the target is empty, which the system refuses, so the disk error below answers.
  // A target that does not exist is accepted, since making a link does not follow it.
  const std::string cible = relu->lien().value_or("");
  auto ec = co_await c.app.bloquant([&] {
    std::error_code e;
    fs::create_symlink(cible, destination, e);
    return e;
  });
  if (ec) co_return std::unexpected(erreur_disque(ec));
  co_return std::pair{destination, std::move(*relu)};
}

// A copy of the deposit's content: the deposit stays as it is.
Contenu copie_de_depot(Contexte c, const std::string& id) {
  // Files in the deposit directory bear the bare identifier, without the two characters of the
  // "n:" prefix. The work here is plain blocking disk access, so chercher runs it on a blocking
  // thread.
  const std::string depot_id = id.substr(2);
  auto dossier_depot = depot(c.app, c.org);
  auto element = element_pose(c.app, depot_id, c.org);
  if (!dossier_depot || !element) return std::unexpected(ErreurFournisseur::element_inconnu());
  auto dossier = temporaire(c.gestionnaire);
  if (!dossier) return std::unexpected(dossier.error());
  const fs::path destination = *dossier / nouvel_identifiant();
  std::error_code ec;
  fs::copy_file(*dossier_depot / depot_id, destination, ec);
  if (ec) return std::unexpected(erreur_disque(ec));
  return std::pair{destination, std::move(*element)};
}

// Picks the source by the kind of identifier and answers through `fin` once, with either a path
// and an item or an error.
asio::awaitable<void> chercher(Contexte c, std::string id, std::shared_ptr<plateforme::Progression> p,
                               plateforme::RappelContenu fin) {
  // The starting value serves the kinds that have no content to fetch, such as a section: they
  // match no branch and are reported as unknown.
  Contenu r = std::unexpected(ErreurFournisseur::element_inconnu());
  const auto sorte = lire_identifiant(id).sorte;
  if (sorte == Sorte::Fichier) {
    r = co_await fichier_du_site(c, id);
  } else if (sorte == Sorte::Lien) {
    r = co_await lien_de_projet(c, id);
  } else if (sorte == Sorte::Depot) {
    r = co_await c.app.bloquant([&] { return copie_de_depot(c, id); });
  }
  if (!r) {
    fin(std::nullopt, std::nullopt, r.error());
    co_return;
  }
  auto props = r->second.proprietes(c.types);
  // The count reaches its total of 100 before `fin` runs, so a caller that looks at the progress
  // from its callback finds it complete.
  p->completedUnitCount = 100;
  fin(r->first, std::move(props), std::nullopt);
}

asio::awaitable<void> relire_pour(Contexte c, std::string id, plateforme::RappelElement fin) {
  auto relu = co_await relire(c.app, id, c.org);
  if (!relu) {
    fin(std::nullopt, erreur_plateforme(relu.error()));
    co_return;
  }
  fin(relu->proprietes(c.types), std::nullopt);
}

// Success and refusal share one callback: here the item is given and the error left empty, and
// refuser does the reverse.
void repondre(const plateforme::RappelEcriture& fin, std::optional<ProprietesElement> e) {
  fin(std::move(e), 0, false, std::nullopt);
}
void refuser(const plateforme::RappelEcriture& fin, ErreurFournisseur e) { fin(std::nullopt, 0, false, std::move(e)); }

// The record written whole, then the deposit's item as a reader finds it.
void enregistrer(const Contexte& c, const std::string& id, const Pose& pose, const plateforme::RappelEcriture& fin) {
  // Blocking, and run on the caller's thread. The item is read back from disk so that the reply
  // shows what was really stored; a record that cannot be read back is reported as a failed write.
  if (auto ecrit = ecrire_pose(c.app, id, c.org, pose); !ecrit) {
    refuser(fin, ecrit.error());
    return;
  }
  auto element = element_pose(c.app, id, c.org);
  if (!element) {
    refuser(fin, ErreurFournisseur::ecriture_inconnue());
    return;
  }
  repondre(fin, element->proprietes(c.types));
}

// Answers a creation whose item may already exist by looking for its name among the children of
// the parent. Nothing is written: a match is returned as it stands, and a failed listing gets the
// same refusal as no match.
asio::awaitable<void> deja_la(Contexte c, plateforme::ModeleElement modele, plateforme::RappelEcriture fin) {
  std::string nom = modele.nom;
  // A slash cannot stand in a file name, so "A/B" is looked up as "A:B". Composing both sides then
  // makes an accented name match whichever way its accents were encoded.
  std::replace(nom.begin(), nom.end(), '/', ':');
  const std::string forme = texte::composee(nom);
  auto liste = co_await enfants(c.app, modele.parent, c.org);
  if (liste) {
    for (const auto& e : *liste) {
      if (texte::composee(e.nom()) != forme) continue;
      // Cached so that a lookup which follows finds the item without a request.
      Extension::garder({e});
      repondre(fin, e.proprietes(c.types));
      co_return;
    }
  }
  refuser(fin, ErreurFournisseur::non_pris_en_charge());
}

// Items of the site are not changed from here. New content is refused, while a change of name or
// parent is answered with the item as the site has it, so the caller learns that its change was
// not applied.
asio::awaitable<void> modifier_du_site(Contexte c, std::string id, bool contenu, plateforme::RappelEcriture fin) {
  if (contenu) {
    refuser(fin, ErreurFournisseur::non_pris_en_charge());
    co_return;
  }
  auto relu = co_await relire(c.app, id, c.org);
  if (!relu) {
    refuser(fin, ErreurFournisseur::non_pris_en_charge());
    co_return;
  }
  repondre(fin, relu->proprietes(c.types));
}

}  // namespace

// Keeps references to `app` and `types` and a bare pointer to the manager, so they must outlive
// this object and the tasks it starts.
Extension::Extension(Appli& app, const plateforme::TypesContenu& types, std::string domaine,
                     const plateforme::GestionnaireFournisseur* gestionnaire)
    : app_(app), types_(types), domaine_(std::move(domaine)), gestionnaire_(gestionnaire) {}

// The root and cached items are answered before the method returns, the others later from a task,
// so a caller must accept `fin` in both ways.
std::shared_ptr<plateforme::Progression> Extension::itemForIdentifier(std::string id, plateforme::RappelElement fin) {
  auto p = std::make_shared<plateforme::Progression>();
  if (id == RACINE) {
    const std::string r(RACINE);
    // The root is built on the spot, with itself as parent, and needs neither session nor cache.
    fin(Element(app_, r, r, "VRIX", true, 0, 1, Date{}).proprietes(types_), std::nullopt);
    return p;
  }
  // A deposit is always read from disk: the cache may hold an older item.
  if (lire_identifiant(id).sorte != Sorte::Depot) {
    if (auto e = trouver(id)) {
      fin(e->proprietes(types_), std::nullopt);
      return p;
    }
  }
  asio::co_spawn(app_.executeur(), relire_pour(Contexte{app_, types_, domaine_, gestionnaire_}, std::move(id), std::move(fin)),
                 asio::detached);
  return p;
}

std::shared_ptr<plateforme::Progression> Extension::fetchContentsForItemWithIdentifier(std::string id,
                                                                                       plateforme::RappelContenu fin) {
  auto p = std::make_shared<plateforme::Progression>(100);
  // The task shares ownership of the progress, which therefore stays alive even if the caller
  // drops its copy.
  asio::co_spawn(app_.executeur(), chercher(Contexte{app_, types_, domaine_, gestionnaire_}, std::move(id), p, std::move(fin)),
                 asio::detached);
  return p;
}

std::shared_ptr<plateforme::Progression> Extension::createItemBasedOnTemplate(plateforme::ModeleElement modele,
                                                                              std::uint32_t,
                                                                              std::optional<fs::path> contenu,
                                                                              std::uint32_t options,
                                                                              plateforme::RappelEcriture fin) {
  auto p = std::make_shared<plateforme::Progression>();
  // Tested before the checks on the parent: matching an existing item writes nothing, so it is
  // allowed in containers that take no deposit.
  if ((options & plateforme::option_creation::PEUT_EXISTER_DEJA) != 0) {
    asio::co_spawn(app_.executeur(), deja_la(Contexte{app_, types_, domaine_, gestionnaire_}, std::move(modele), std::move(fin)),
                   asio::detached);
    return p;
  }
  if (!ecrivable(modele.parent)) {
    refuser(fin, ErreurFournisseur::non_pris_en_charge());
    return p;
  }
  auto dossier = depot(app_, domaine_);
  if (!dossier) {
    refuser(fin, ErreurFournisseur::non_pris_en_charge());
    return p;
  }
  // An item without content is accepted as a folder alone. A file that comes without its bytes is
  // refused, since the deposit would have nothing to hold.
  const bool est_dossier = !contenu && modele.type_contenu == plateforme::TYPE_DOSSIER;
  if (!contenu && !est_dossier) {
    refuser(fin, ErreurFournisseur::non_pris_en_charge());
    return p;
  }
  const std::string id = nouvel_identifiant();
  if (contenu) {
    std::error_code ec;
    // The bytes are copied before the record is written: if the copy fails, no record names a
    // deposit without content.
    fs::copy_file(*contenu, *dossier / id, ec);
    if (ec) {
      refuser(fin, erreur_disque(ec));
      return p;
    }
  }
  enregistrer(Contexte{app_, types_, domaine_, gestionnaire_}, id, Pose{modele.parent, modele.nom, est_dossier}, fin);
  return p;
}

std::shared_ptr<plateforme::Progression> Extension::modifyItem(plateforme::ModeleElement element, std::string,
                                                               std::uint32_t champs, std::optional<fs::path> contenu,
                                                               plateforme::RappelEcriture fin) {
  auto p = std::make_shared<plateforme::Progression>();
  // Only deposits are changed on disk. The other kinds go to modifier_du_site, which is told
  // whether new content came with the request.
  if (lire_identifiant(element.identifiant).sorte != Sorte::Depot) {
    asio::co_spawn(app_.executeur(),
                   modifier_du_site(Contexte{app_, types_, domaine_, gestionnaire_}, std::move(element.identifiant),
                                    contenu.has_value(), std::move(fin)),
                   asio::detached);
    return p;
  }
  const std::string id = element.identifiant.substr(2);
  auto dossier = depot(app_, domaine_);
  // No deposit directory and no record come to the same thing: there is nothing to modify.
  auto pose = dossier ? lire_pose(app_, id, domaine_) : std::nullopt;
  if (!pose) {
    refuser(fin, ErreurFournisseur::element_inconnu());
    return p;
  }
  // The changes gather in `pose`, in memory, until enregistrer writes them. A refused parent
  // therefore leaves the stored name untouched as well.
  if ((champs & plateforme::champ::NOM) != 0) pose->nom = element.nom;
  if ((champs & plateforme::champ::PARENT) != 0) {
    if (!ecrivable(element.parent)) {
      refuser(fin, ErreurFournisseur::non_pris_en_charge());
      return p;
    }
    pose->parent = element.parent;
  }
  if ((champs & plateforme::champ::CONTENU) != 0 && contenu && !pose->dossier) {
    // The new bytes go beside the old, then take their place in one step.
    const fs::path neuf = *dossier / (id + std::string(SUFFIXE_NEUF));
    std::error_code ec;
    // A leftover from an interrupted change would make copy_file fail, as it does not overwrite by
    // default. The outcome of the removal is cleared, since a missing file is the normal case.
    fs::remove(neuf, ec);
    ec.clear();
    fs::copy_file(*contenu, neuf, ec);
    // The rename replaces the old file in one step and happens only after a full copy, so a reader
    // finds either the old bytes or the new ones.
    if (!ec) fs::rename(neuf, *dossier / id, ec);
    if (ec) {
      refuser(fin, erreur_disque(ec));
      return p;
    }
  }
  // The record comes last: when the content could not be replaced, the name and parent keep their
  // stored values too.
  enregistrer(Contexte{app_, types_, domaine_, gestionnaire_}, id, *pose, fin);
  return p;
}

std::shared_ptr<plateforme::Progression> Extension::deleteItemWithIdentifier(std::string id,
                                                                             plateforme::RappelSuppression fin) {
  auto p = std::make_shared<plateforme::Progression>();
  // Items of the site cannot be deleted from here. A deposit is removed under its bare identifier,
  // without the "n:" prefix.
  if (lire_identifiant(id).sorte != Sorte::Depot) {
    fin(ErreurFournisseur::non_pris_en_charge());
    return p;
  }
  retirer_pose(app_, id.substr(2), domaine_);
  fin(std::nullopt);
  return p;
}

// The working set gets the enumerator that tracks changes; any other identifier is taken as a
// container. Its existence is not checked here, so an unknown one shows when its children are
// asked for.
std::unique_ptr<plateforme::EnumerateurFournisseur> Extension::enumeratorForContainerItemIdentifier(std::string id) {
  if (id == plateforme::CONTENEUR_ENSEMBLE_DE_TRAVAIL) return std::make_unique<Vide>(app_, types_, domaine_);
  return std::make_unique<Enumerateur>(app_, types_, std::move(id), domaine_);
}

}  // namespace vrix::extension
