/*
 * Keeps a local copy of a provider's items and contents, and turns the provider's callback answers
 * into blocking calls. Each request hands over a handler that fills a promise, waits on its
 * future, then applies the answer to the maps under verrou_. That mutex is not recursive and is
 * released while the provider works, so other threads can read the replica meanwhile. Changes to
 * items are mostly followed by a rewrite of replique.json, which the constructor reads back before
 * it makes the provider. Once retire_ is set, that file is no longer written and fetched contents
 * are no longer stored.
 */
#include "plateforme/linux/fournisseur/replique.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "plateforme/linux/fournisseur/arbre.hpp"

namespace vrix::plateforme::fournisseur {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The byte 0xE9 becomes "e9": 0xE9 >> 4 is 14, 0xE9 & 15 is 9. The loop reads unsigned char
// because a signed byte above 127 would give a negative index. A '/' becomes "2f", so the result
// is always a single path component.
std::string hex(std::string_view octets) {
  static constexpr char chiffres[] = "0123456789abcdef";
  std::string r;
  r.reserve(octets.size() * 2);
  for (unsigned char c : octets) {
    r += chiffres[c >> 4];
    r += chiffres[c & 15];
  }
  return r;
}

namespace {

// A kept folder's tree is walked this deep at most: a listing that loops
// never holds the pass for ever.
constexpr int PROFONDEUR_MAX = 64;

// Inverse of hex: "e9" gives 14*16 + 9 = 233. An odd length, an upper-case digit or any other
// character gives nullopt; no partial result is returned.
std::optional<std::string> depuis_hex(std::string_view texte) {
  if (texte.size() % 2 != 0) return std::nullopt;
  auto chiffre = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string r;
  for (std::size_t i = 0; i < texte.size(); i += 2) {
    const int h = chiffre(texte[i]), b = chiffre(texte[i + 1]);
    if (h < 0 || b < 0) return std::nullopt;
    r += static_cast<char>(h * 16 + b);
  }
  return r;
}

bool est_fichier(const ProprietesElement& e) { return !est_dossier(e) && !est_lien(e); }

// The versions are arbitrary bytes and JSON strings must be valid UTF-8, so they are written in
// hexadecimal. Size, link target and decorations are left out when absent, which depuis_json reads
// back as absent.
json en_json(const ProprietesElement& e) {
  json j{{"identifiant", e.identifiant},
         {"parent", e.parent},
         {"nom", e.nom},
         {"type", e.type_contenu},
         {"capacites", e.capacites},
         {"modifie", std::chrono::duration_cast<std::chrono::nanoseconds>(e.modifie.time_since_epoch()).count()},
         {"version_contenu", hex(e.version_contenu)},
         {"version_metadonnees", hex(e.version_metadonnees)},
         {"politique", static_cast<int>(e.politique)}};
  if (e.taille) j["taille"] = *e.taille;
  if (e.cible_lien) j["lien"] = *e.cible_lien;
  if (e.decorations) j["decorations"] = *e.decorations;
  return j;
}

// Throws json::exception when a required key is missing or has the wrong type; charger catches it
// and drops the whole state. A version that is not valid hexadecimal does not throw and is read as
// empty.
ProprietesElement depuis_json(const json& j) {
  ProprietesElement e;
  e.identifiant = j.at("identifiant").get<std::string>();
  e.parent = j.at("parent").get<std::string>();
  e.nom = j.at("nom").get<std::string>();
  e.type_contenu = j.at("type").get<std::string>();
  e.capacites = j.at("capacites").get<std::uint32_t>();
  e.modifie = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(j.at("modifie").get<std::int64_t>())));
  e.version_contenu = depuis_hex(j.at("version_contenu").get<std::string>()).value_or("");
  e.version_metadonnees = depuis_hex(j.at("version_metadonnees").get<std::string>()).value_or("");
  // A stored number other than that of TelechargerEtGarder is read as Heritee, so an unknown value
  // never forms an invalid enumerator.
  e.politique = j.at("politique").get<int>() == static_cast<int>(PolitiqueContenu::TelechargerEtGarder)
                    ? PolitiqueContenu::TelechargerEtGarder
                    : PolitiqueContenu::Heritee;
  if (j.contains("taille")) e.taille = j["taille"].get<std::int64_t>();
  if (j.contains("lien")) e.cible_lien = j["lien"].get<std::string>();
  if (j.contains("decorations")) e.decorations = j["decorations"].get<std::vector<std::string>>();
  return e;
}

// Collects one page of changes; the pass waits on its end.
class Changements final : public ObservateurChangements {
 public:
  struct Page {
    std::vector<std::string> supprimes;
    std::vector<ProprietesElement> mis_a_jour;
    Ancre ancre;
    bool encore = false;
  };
  // fin_ holds a bare this, so the observer must live until the end is announced; passe keeps it
  // in a shared_ptr across the wait. Going through une_fois matters because a second set_value on
  // the same promise would throw.
  explicit Changements(Journal journal)
      : fin_(une_fois<Ancre, bool>(
            [this](Ancre a, bool encore) {
              page_.ancre = std::move(a);
              page_.encore = encore;
              promesse_.set_value(std::move(page_));
            },
            "la fin d'une passe de l'ensemble de travail", std::move(journal))) {}
  void didDeleteItemsWithIdentifiers(std::vector<std::string> ids) override {
    std::lock_guard l(verrou_);
    for (auto& id : ids) page_.supprimes.push_back(std::move(id));
  }
  void didUpdateItems(std::vector<ProprietesElement> elements) override {
    std::lock_guard l(verrou_);
    for (auto& e : elements) page_.mis_a_jour.push_back(std::move(e));
  }
  // The lock is held while the page is moved into the promise, so a batch being added on another
  // thread is either wholly in the page or wholly out of it.
  void finishEnumeratingChangesUpToSyncAnchor(Ancre ancre, bool encore) override {
    std::lock_guard l(verrou_);
    fin_(std::move(ancre), encore);
  }
  std::future<Page> page() { return promesse_.get_future(); }

 private:
  std::mutex verrou_;
  Page page_;
  std::promise<Page> promesse_;
  std::function<void(Ancre, bool)> fin_;
};

// Collects a container's items up to the last page.
class Elements final : public ObservateurElements {
 public:
  using Issue = std::expected<std::vector<ProprietesElement>, ErreurFournisseur>;
  Elements(std::string conteneur, Journal journal)
      : fin_(une_fois<Issue>([this](Issue i) { promesse_.set_value(std::move(i)); },
                             "la liste de " + conteneur, std::move(journal))) {}
  void didEnumerateItems(std::vector<ProprietesElement> elements) override {
    std::lock_guard l(verrou_);
    for (auto& e : elements) recus_.push_back(std::move(e));
  }
  // The provider lists a container in one page: a page marker ends it too.
  void finishEnumeratingUpToPage(std::optional<PageEnumeration>) override {
    std::lock_guard l(verrou_);
    // Only the first end delivers the list. An end or an error that comes later is stopped by
    // une_fois before it reaches the promise.
    fin_(std::move(recus_));
  }
  void finishEnumeratingWithError(ErreurFournisseur erreur) override {
    std::lock_guard l(verrou_);
    fin_(std::unexpected(std::move(erreur)));
  }
  std::future<Issue> issue() { return promesse_.get_future(); }

 private:
  std::mutex verrou_;
  std::vector<ProprietesElement> recus_;
  std::promise<Issue> promesse_;
  std::function<void(Issue)> fin_;
};

}  // namespace

std::expected<fs::path, ErreurFournisseur> GestionnaireHote::temporaryDirectory() const {
  std::error_code ec;
  fs::create_directories(temporaire_, ec);
  if (ec) return std::unexpected(ErreurFournisseur::de_dessous(ec.value(), ec.message()));
  return temporaire_;
}

// The callback is optional and runs before the answer. The provider is always told that there was
// no refusal.
void GestionnaireHote::signaler_ensemble_de_travail(RappelRefus fin) {
  if (signaler_) signaler_();
  fin(std::nullopt);
}

// The stored state is loaded before the provider exists, so a provider that calls back at once
// finds the items in place. extension_ is declared after gestionnaire_ and is therefore destroyed
// first: the manager it was given outlives it.
Replique::Replique(DomaineFournisseur domaine, fs::path dossier, const Fabrique& fabrique, Horloge& horloge,
                   Journal journal, std::function<void()> signaler)
    : domaine_(std::move(domaine)),
      dossier_(std::move(dossier)),
      horloge_(horloge),
      journal_(std::move(journal)),
      gestionnaire_(std::make_unique<GestionnaireHote>(dossier_ / "temporaire", std::move(signaler))) {
  std::error_code ec;
  fs::create_directories(dossier_ / "cache", ec);
  charger();
  extension_ = fabrique(domaine_, *gestionnaire_);
}

Replique::~Replique() = default;

// Taking verrou_ waits for a state write in progress, since enregistrer runs under the same lock.
// When this returns, no write of replique.json is running and none will start. Requests already
// handed to the provider are not cancelled.
void Replique::retirer() {
  std::lock_guard l(verrou_);
  retire_ = true;
}

// Runs from the constructor, before the replica is shared, hence without the lock. A missing file
// or one that does not parse to an object leaves everything empty, and the next pass starts from
// an empty anchor. Listing times are not stored, so each container is listed afresh after a
// restart.
void Replique::charger() {
  auto octets = fichiers::lire_tout(dossier_ / "replique.json");
  if (!octets) return;
  auto j = json::parse(*octets, nullptr, false);
  if (!j.is_object()) return;
  try {
    auto ancre = depuis_hex(j.at("ancre").get<std::string>());
    // Filled apart and moved into the members only after every item has been read, so that an
    // exception halfway leaves no partial set behind.
    std::map<std::string, ProprietesElement> elements;
    for (const auto& e : j.at("elements")) {
      auto p = depuis_json(e);
      elements.insert_or_assign(p.identifiant, std::move(p));
    }
    // Without its items the anchor would tell the provider that they are here.
    ancre_ = ancre.value_or("");
    elements_ = std::move(elements);
    for (const auto& [id, e] : elements_) ajouter_enfant(e.parent, id);
  } catch (const json::exception& e) {
    if (journal_) journal_("fournisseur : état illisible pour " + domaine_.identifiant + " (" + e.what() + ")");
  }
}

// The caller holds verrou_. The generation grows even when the file is not written, because the
// maps in memory may have changed all the same. The anchor and the items go out in one atomic
// write, so the file never pairs an anchor with the items of another pass.
void Replique::enregistrer() {
  ++generation_;
  json elements = json::array();
  for (const auto& [id, e] : elements_) elements.push_back(en_json(e));
  const json j{{"ancre", hex(ancre_)}, {"elements", std::move(elements)}};
  if (retire_) return;
  if (auto r = fichiers::ecrire_atomique(dossier_ / "replique.json", j.dump()); !r && journal_)
    journal_("fournisseur : état non écrit pour " + domaine_.identifiant + " (" + r.error().message() + ")");
}

// The caller holds verrou_. An identifier already listed is not added twice, so the same update
// can be applied again without harm.
void Replique::ajouter_enfant(const std::string& parent, const std::string& id) {
  if (parent == id) return;  // the root is its own parent
  auto& liste = enfants_[parent].ids;
  if (std::find(liste.begin(), liste.end(), id) == liste.end()) liste.push_back(id);
}

fs::path Replique::cache_de(const std::string& id) const { return dossier_ / "cache" / hex(id); }

// Drops the item, its place in its parent's list, its own list of children and its cached bytes.
// The caller holds verrou_ and calls enregistrer afterwards: nothing is saved here. An unknown
// identifier is harmless.
void Replique::oublier(const std::string& id) {
  auto it = elements_.find(id);
  if (it != elements_.end()) {
    auto e = enfants_.find(it->second.parent);
    if (e != enfants_.end()) std::erase(e->second.ids, id);
    elements_.erase(it);
  }
  enfants_.erase(id);
  std::error_code ec;
  fs::remove_all(cache_de(id), ec);
}

// verrou_passe_ is held throughout, verrou_ only to read the anchor and to apply a page. Each page
// is saved with its own anchor before the next is asked for, so a pass that is cut short resumes
// after the last page applied.
void Replique::passe() {
  std::lock_guard passe(verrou_passe_);
  for (;;) {
    Ancre depuis;
    {
      std::lock_guard l(verrou_);
      if (retire_) return;
      depuis = ancre_;
    }
    auto observateur = std::make_shared<Changements>(journal_);
    auto page = observateur->page();
    auto enumerateur = extension_->enumeratorForContainerItemIdentifier(std::string(CONTENEUR_ENSEMBLE_DE_TRAVAIL));
    enumerateur->enumerer_changements(observateur, depuis);
    // Blocks until the provider announces the end of the page; there is no timeout.
    auto p = page.get();
    {
      std::lock_guard l(verrou_);
      // Deletions come before updates: an identifier present in both lists of a page ends up kept,
      // with its new properties.
      for (const auto& id : p.supprimes) oublier(id);
      for (auto& e : p.mis_a_jour) {
        auto ancien = elements_.find(e.identifiant);
        // A moved item must leave its old parent's list before it is replaced, as the old parent
        // is known only from the stored item. Without this it would show in both folders.
        if (ancien != elements_.end() && ancien->second.parent != e.parent) {
          auto liste = enfants_.find(ancien->second.parent);
          if (liste != enfants_.end()) std::erase(liste->second.ids, e.identifiant);
        }
        ajouter_enfant(e.parent, e.identifiant);
        const std::string id = e.identifiant;
        elements_.insert_or_assign(id, std::move(e));
      }
      ancre_ = std::move(p.ancre);
      enregistrer();
    }
    if (!p.encore) break;
  }
  // The identifiers are copied out because garder_sous calls lister and lire, which take verrou_
  // themselves and would deadlock if it were still held here.
  std::vector<std::string> gardes;
  {
    std::lock_guard l(verrou_);
    for (const auto& [id, e] : elements_)
      if (est_dossier(e) && e.politique == PolitiqueContenu::TelechargerEtGarder) gardes.push_back(id);
  }
  for (const auto& id : gardes) garder_sous(id, 0);
}

// The kept folder is depth 0 and folders down to depth 64 are listed; one at depth 65 is left
// alone. A folder that cannot be listed is skipped, and a file that cannot be fetched is logged
// without stopping the walk. Links are neither followed nor fetched.
void Replique::garder_sous(const std::string& id, int profondeur) {
  if (profondeur > PROFONDEUR_MAX) return;
  auto enfants = lister(id);
  if (!enfants) return;
  for (const auto& e : *enfants) {
    if (est_dossier(e)) {
      garder_sous(e.identifiant, profondeur + 1);
    } else if (est_fichier(e)) {
      if (auto r = lire(e.identifiant); !r && journal_)
        journal_("fournisseur : " + e.identifiant + " non gardé (" + std::to_string(r.error().code) + ")");
    }
  }
}

std::optional<ProprietesElement> Replique::element(const std::string& id) const {
  std::lock_guard l(verrou_);
  auto it = elements_.find(id);
  if (it == elements_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<ProprietesElement>, ErreurFournisseur> Replique::lister(const std::string& conteneur) {
  {
    std::lock_guard l(verrou_);
    auto it = enfants_.find(conteneur);
    // A listing exactly 300 seconds old still serves; at 301 it is asked for again. Children
    // learnt from the working set alone leave liste_a unset, so they never pass for a full
    // listing.
    if (it != enfants_.end() && it->second.liste_a && horloge_.instant() - *it->second.liste_a <= AGE_LISTE) {
      std::vector<ProprietesElement> r;
      for (const auto& id : it->second.ids)
        if (auto e = elements_.find(id); e != elements_.end()) r.push_back(e->second);
      return r;
    }
  }
  auto observateur = std::make_shared<Elements>(conteneur, journal_);
  auto issue = observateur->issue();
  auto enumerateur = extension_->enumeratorForContainerItemIdentifier(conteneur);
  enumerateur->enumerer_elements(observateur, {});
  auto r = issue.get();
  // On an error the earlier listing and its time stay as they were, so the next call asks the
  // provider again.
  if (!r) return r;
  std::lock_guard l(verrou_);
  auto& liste = enfants_[conteneur];
  // The old identifiers are compared with the new listing before the list is cleared, as they are
  // the only trace of what has vanished.
  for (const auto& id : liste.ids) {
    // Gone from the listing: gone from the replica, its bytes too.
    const bool reste = std::any_of(r->begin(), r->end(), [&](const auto& e) { return e.identifiant == id; });
    if (!reste) {
      elements_.erase(id);
      std::error_code ec;
      fs::remove_all(cache_de(id), ec);
    }
  }
  liste.ids.clear();
  for (const auto& e : *r) {
    liste.ids.push_back(e.identifiant);
    elements_.insert_or_assign(e.identifiant, e);
  }
  liste.liste_a = horloge_.instant();
  enregistrer();
  return r;
}

bool Replique::liste_fraiche(const std::string& conteneur) const {
  std::lock_guard l(verrou_);
  auto it = enfants_.find(conteneur);
  return it != enfants_.end() && it->second.liste_a && horloge_.instant() - *it->second.liste_a <= AGE_LISTE;
}

// Contents lie at cache/<hex of identifier>/<hex of version>. When an item takes a new version the
// path changes with it, so older bytes are no longer found. symlink_status does not follow links:
// a cached link counts as present even if its target is missing.
std::optional<fs::path> Replique::en_cache(const std::string& id) const {
  std::lock_guard l(verrou_);
  auto it = elements_.find(id);
  if (it == elements_.end()) return std::nullopt;
  const fs::path chemin = cache_de(id) / hex(it->second.version_contenu);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(chemin, ec))) return std::nullopt;
  return chemin;
}

// Two threads may fetch the same file at once, since verrou_ is not held during the fetch; the
// later rename then replaces the file of the earlier one.
std::expected<fs::path, ErreurFournisseur> Replique::lire(const std::string& id) {
  if (auto deja = en_cache(id)) return *deja;
  using Issue = std::pair<fs::path, ProprietesElement>;
  std::promise<std::expected<Issue, ErreurFournisseur>> promesse;
  auto future = promesse.get_future();
  RappelContenu fin = une_fois<std::optional<fs::path>, std::optional<ProprietesElement>,
                               std::optional<ErreurFournisseur>>(
      [&promesse](std::optional<fs::path> f, std::optional<ProprietesElement> e, std::optional<ErreurFournisseur> err) {
        // Success needs both a file and an item. An answer with neither an error nor one of these
        // is turned into element_inconnu.
        if (err || !f || !e) {
          promesse.set_value(std::unexpected(err.value_or(ErreurFournisseur::element_inconnu())));
        } else {
          promesse.set_value(Issue{std::move(*f), std::move(*e)});
        }
      },
      "le contenu de " + id, journal_);
  // The handler outlives this call when the provider answers twice: the
  // second answer never reaches the promise (une_fois).
  (void)extension_->fetchContentsForItemWithIdentifier(id, std::move(fin));
  auto r = future.get();
  if (!r) return std::unexpected(r.error());
  auto& [fichier, element] = *r;
  std::lock_guard l(verrou_);
  // The location's folder is going: nothing is made in it again.
  if (retire_) return std::unexpected(ErreurFournisseur::element_inconnu());
  const fs::path dossier = cache_de(id);
  const fs::path chemin = dossier / hex(element.version_contenu);
  std::error_code ec;
  fs::create_directories(dossier, ec);
  // A rename cannot cross filesystems; the folder given by temporaryDirectory is next to the
  // cache, under dossier_. A failure to create the folder above shows up here as well, since the
  // rename then fails and sets ec.
  fs::rename(fichier, chemin, ec);
  if (ec) return std::unexpected(ErreurFournisseur::de_dessous(ec.value(), ec.message()));
  // A new content version drops the bytes of the old ones.
  for (const auto& autre : fs::directory_iterator(dossier, ec))
    if (autre.path() != chemin) fs::remove_all(autre.path(), ec);
  // The item that came with the bytes replaces the stored one, so that en_cache looks for the very
  // version just stored.
  elements_.insert_or_assign(id, element);
  ++generation_;
  return chemin;
}

namespace {

// Waits for a write's answer: the item, or the error.
using IssueEcriture = std::expected<ProprietesElement, ErreurFournisseur>;
// The handler keeps a bare pointer to this object. Callers hold it in a shared_ptr and capture
// that next to the handler, so the promise lives as long as the provider keeps the callback.
struct AttenteEcriture {
  std::promise<IssueEcriture> promesse;
  RappelEcriture rappel(const std::string& quoi, const Journal& journal) {
    return une_fois<std::optional<ProprietesElement>, std::uint32_t, bool, std::optional<ErreurFournisseur>>(
        [this](std::optional<ProprietesElement> e, std::uint32_t, bool, std::optional<ErreurFournisseur> err) {
          if (err || !e) {
            promesse.set_value(std::unexpected(err.value_or(ErreurFournisseur::ecriture_inconnue())));
          } else {
            promesse.set_value(std::move(*e));
          }
        },
        quoi, journal);
  }
};

}  // namespace

// The promise is shared with the handler, which may outlive this call. An error is not remembered:
// the next call asks again.
std::expected<ProprietesElement, ErreurFournisseur> Replique::racine() {
  const std::string id(CONTENEUR_RACINE);
  if (auto e = element(id)) return *e;
  auto promesse = std::make_shared<std::promise<IssueEcriture>>();
  auto future = promesse->get_future();
  RappelElement fin = une_fois<std::optional<ProprietesElement>, std::optional<ErreurFournisseur>>(
      [promesse](std::optional<ProprietesElement> e, std::optional<ErreurFournisseur> err) {
        if (err || !e) {
          promesse->set_value(std::unexpected(err.value_or(ErreurFournisseur::element_inconnu())));
        } else {
          promesse->set_value(std::move(*e));
        }
      },
      "la racine", journal_);
  (void)extension_->itemForIdentifier(id, std::move(fin));
  auto r = future.get();
  if (!r) return r;
  // The provider may name its root otherwise. charger files items under their identifiant, so
  // without this the root would come back from disk under another key.
  r->identifiant = id;
  std::lock_guard l(verrou_);
  elements_.insert_or_assign(id, *r);
  ++generation_;
  return r;
}

// Files the item a write was answered with; ancien is empty for a creation. After retirer the item
// is still returned, as the provider has made the change, but the maps are left alone.
std::expected<ProprietesElement, ErreurFournisseur> Replique::prendre(const std::string& ancien, ProprietesElement e) {
  std::lock_guard l(verrou_);
  if (retire_) return e;
  // The provider may answer with another identifier: the old one goes.
  if (!ancien.empty() && ancien != e.identifiant) oublier(ancien);
  // Same identifier, other parent: the item was moved, so it leaves the old parent's list before
  // ajouter_enfant puts it in the new one.
  if (auto it = elements_.find(e.identifiant); it != elements_.end() && it->second.parent != e.parent) {
    if (auto liste = enfants_.find(it->second.parent); liste != enfants_.end()) std::erase(liste->second.ids, e.identifiant);
  }
  ajouter_enfant(e.parent, e.identifiant);
  elements_.insert_or_assign(e.identifiant, e);
  enregistrer();
  return e;
}

std::expected<ProprietesElement, ErreurFournisseur> Replique::creer(ModeleElement modele,
                                                                   std::optional<fs::path> contenu) {
  auto attente = std::make_shared<AttenteEcriture>();
  auto future = attente->promesse.get_future();
  // Computed before contenu is moved away below: the content bit is set only when a file is given,
  // so a folder is created with name and parent alone.
  const std::uint32_t champs = champ::NOM | champ::PARENT | (contenu ? champ::CONTENU : 0);
  auto rappel = attente->rappel("la création de " + modele.nom, journal_);
  (void)extension_->createItemBasedOnTemplate(std::move(modele), champs, std::move(contenu), 0,
                                              [attente, rappel](auto... a) { rappel(std::move(a)...); });
  auto r = future.get();
  if (!r) return r;
  return prendre({}, std::move(*r));
}

// The base sent along is the content version the replica holds for the item, or an empty one when
// it does not know the item. The identifier is copied first because modele is moved into the call,
// and prendre needs it to drop the old entry if the answer bears another.
std::expected<ProprietesElement, ErreurFournisseur> Replique::modifier(ModeleElement modele, std::uint32_t champs,
                                                                      std::optional<fs::path> contenu) {
  const std::string id = modele.identifiant;
  std::string base;
  if (auto e = element(id)) base = e->version_contenu;
  auto attente = std::make_shared<AttenteEcriture>();
  auto future = attente->promesse.get_future();
  auto rappel = attente->rappel("la modification de " + id, journal_);
  (void)extension_->modifyItem(std::move(modele), std::move(base), champs, std::move(contenu),
                               [attente, rappel](auto... a) { rappel(std::move(a)...); });
  auto r = future.get();
  if (!r) return r;
  return prendre(id, std::move(*r));
}

// Returns nullopt on success. The replica forgets the item only after the provider has agreed, so
// a refusal leaves the item and its cached bytes in place.
std::optional<ErreurFournisseur> Replique::supprimer(const std::string& id) {
  auto promesse = std::make_shared<std::promise<std::optional<ErreurFournisseur>>>();
  auto future = promesse->get_future();
  RappelSuppression fin = une_fois<std::optional<ErreurFournisseur>>(
      [promesse](std::optional<ErreurFournisseur> err) { promesse->set_value(std::move(err)); },
      "la suppression de " + id, journal_);
  (void)extension_->deleteItemWithIdentifier(id, std::move(fin));
  auto err = future.get();
  if (err) return err;
  std::lock_guard l(verrou_);
  if (!retire_) {
    oublier(id);
    enregistrer();
  }
  return std::nullopt;
}

}  // namespace vrix::plateforme::fournisseur
