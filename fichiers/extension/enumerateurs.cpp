/*
 * Answers the system's enumerations: the listing of one container, and the changes over a whole
 * activity. Enumerateur lists its container afresh each time and reports no changes, only an
 * anchor that moves with the clock. Vide lists nothing; its anchor is a digest of the state, and a
 * differing one starts a pass. enumerer_changements reads that state, then passe delivers one
 * batch of deletions and updates. An unfinished pass puts its position into the anchor, and the
 * next call resumes there, reusing the deletions kept in departs so that positions keep their
 * meaning.
 */
#include "fichiers/extension/enumerateurs.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/asio.hpp"
#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "fichiers/extension/bibliotheque.hpp"
#include "fichiers/extension/contenu.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "noyau/appli.hpp"

namespace vrix::extension {

namespace {

using plateforme::Ancre;
using plateforme::ErreurFournisseur;
using json = nlohmann::json;

std::vector<plateforme::ProprietesElement> proprietes(const std::vector<Element>& elements,
                                                      const plateforme::TypesContenu& types) {
  std::vector<plateforme::ProprietesElement> p;
  p.reserve(elements.size());
  for (const auto& e : elements) p.push_back(e.proprietes(types));
  return p;
}

// The anchor is the 32 raw bytes of the digest, not hex text, so it may itself contain a "#". That
// is why debut compares prefixes by length instead of searching for the mark.
Ancre sha256(std::string_view texte) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> condensat{};
  unsigned int n = 0;
  if (EVP_Digest(texte.data(), texte.size(), condensat.data(), &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 : échec du calcul");
  }
  return Ancre(reinterpret_cast<const char*>(condensat.data()), n);
}

// Composed form to the identifier as first given.
using ParForme = std::map<std::string, std::string>;

std::string joindre(const std::vector<std::string>& parts, std::string_view sep) {
  std::string t;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) t += sep;
    t += parts[i];
  }
  return t;
}

// try_emplace leaves an existing entry alone: a second spelling with the same composed form does
// not replace the first.
void ajouter(ParForme& ids, const std::string& id) { ids.try_emplace(texte::composee(id), id); }

std::vector<std::string> valeurs(const ParForme& ids) {
  std::vector<std::string> v;
  v.reserve(ids.size());
  for (const auto& [_, id] : ids) v.push_back(id);
  return v;
}

// The org becomes part of a file name, so one that org_de_depot refuses gets no path, and the seen
// list is then neither read nor written.
std::optional<std::filesystem::path> fichier_vus(Appli& app, const std::string& org) {
  if (!org_de_depot(org)) return std::nullopt;
  auto c = conteneur(app);
  if (!c) return std::nullopt;
  return *c / ("vu-" + org + ".json");
}

// What the first half of a pass read, handed to its task.
struct Lecture {
  Ancre ancre;
  // Taken from the anchor as it came; passe clamps it once the number of steps is known.
  std::int64_t debut = 0;
  std::int64_t lot = LOT_PAR_DEFAUT;
  // What the last complete pass recorded as present; empty when there is no readable record.
  std::vector<std::string> vus;
  std::vector<Element> presents;
  std::vector<std::string> remis;
  std::vector<std::string> obsoletes;
  std::vector<std::string> lies_vus;  // projects now linked whose folder item was seen
};

// The strings and the observer are taken by value because the detached task outlives the call that
// starts it. Each path ends with exactly one finish call, and the whole listing goes out as a
// single page.
asio::awaitable<void> lister(Appli& app, const plateforme::TypesContenu& types, std::string de, std::string org,
                             std::shared_ptr<plateforme::ObservateurElements> o) {
  auto r = co_await enfants(app, std::move(de), std::move(org));
  if (!r) {
    o->finishEnumeratingWithError(erreur_plateforme(r.error()));
    co_return;
  }
  Extension::garder(*r);
  o->didEnumerateItems(proprietes(*r, types));
  o->finishEnumeratingUpToPage(std::nullopt);
}

asio::awaitable<void> passe(Appli& app, const plateforme::TypesContenu& types, std::string org, Lecture l,
                            std::shared_ptr<plateforme::ObservateurChangements> o) {
  std::optional<Suppressions> s;
  {
    std::lock_guard v(Vide::verrouDeparts());
    const auto& d = Vide::departs();
    // Reused only for the same org and the same anchor. There is one slot for the whole process,
    // so a pass for another org replaces it and the first then computes its deletions again.
    if (d && d->org == org && d->ancre == l.ancre) s = Suppressions{d->repris, d->rest};
  }
  std::vector<std::string> presents;
  presents.reserve(l.presents.size());
  for (const auto& e : l.presents) presents.push_back(e.identifiant());
  if (!s) {
    std::vector<std::string> site;
    for (const auto& id : l.lies_vus) {
      // The lock is not held here: a std::mutex must be released by the thread that took it, and a
      // coroutine may resume on another. Two passes may thus both compute, and the last to store
      // wins.
      auto ids = co_await contenu_du_site(app, id);
      site.insert(site.end(), ids.begin(), ids.end());
    }
    s = suppressions(l.vus, presents, l.obsoletes, site, l.remis);
    std::lock_guard v(Vide::verrouDeparts());
    Vide::departs() = Vide::Departs{org, l.ancre, s->repris, s->rest};
  }

  std::vector<Pas> pas;
  pas.reserve(s->repris.size() + l.presents.size() + s->rest.size());
  // The order of the steps is fixed, as positions from an earlier batch point into it. With 2 in
  // repris, 5 present and 1 in rest, the deletions are steps 0-1 and 7, and the updates are steps
  // 2-6.
  for (const auto& id : s->repris) pas.push_back({Pas::Sorte::sup, id, std::nullopt});
  for (const auto& e : l.presents) pas.push_back({Pas::Sorte::maj, {}, e});
  for (const auto& id : s->rest) pas.push_back({Pas::Sorte::sup, id, std::nullopt});

  const auto n = static_cast<std::int64_t>(pas.size());
  // The position comes from the system's anchor and may be negative or past the end; past the end,
  // it gives an empty last batch.
  const std::int64_t debut = std::clamp<std::int64_t>(l.debut, 0, n);
  // Comparing with what remains avoids adding first, which could overflow for a huge batch size.
  // With 8 steps and batches of 3, the ranges are 0-3, 3-6 and 6-8, the last complete since 3 >=
  // 2.
  const bool complet = l.lot >= n - debut;
  const std::int64_t fin = complet ? n : debut + l.lot;
  std::vector<std::string> sup;
  std::vector<plateforme::ProprietesElement> maj;
  for (auto i = debut; i < fin; ++i) {
    const auto& p = pas[static_cast<std::size_t>(i)];
    if (p.sorte == Pas::Sorte::sup) {
      sup.push_back(p.id);
    } else {
      maj.push_back(p.element->proprietes(types));
    }
  }
  if (!sup.empty()) o->didDeleteItemsWithIdentifiers(std::move(sup));
  if (!maj.empty()) o->didUpdateItems(std::move(maj));

  if (!complet) {
    // The anchor carries the next position, and true announces that more is to come. The seen list
    // is not written yet, because the system has received only part of the pass.
    o->finishEnumeratingChangesUpToSyncAnchor(l.ancre + "#" + std::to_string(fin), true);
    co_return;
  }
  // A failed write is left to the next complete pass.
  co_await app.bloquant([&] {
    // The items present now become the next pass's seen list, and one missing then is reported as
    // deleted. Capturing by reference works because the awaiting coroutine keeps its locals alive
    // until the write ends.
    auto chemin = fichier_vus(app, org);
    auto doc = document_vus(presents);
    if (chemin && doc) (void)fichiers::ecrire_atomique(*chemin, *doc);
  });
  o->finishEnumeratingChangesUpToSyncAnchor(l.ancre, false);
}

}  // namespace

// The quotient is cut to a whole number, so the anchor stays the same within a period and changes
// at its edge. If the period were 10 seconds, 1000 and 1009 would both give "100", and 1010 "101".
Ancre ancre_de_conteneur(std::chrono::system_clock::time_point maintenant) {
  const double secondes = std::chrono::duration<double>(maintenant.time_since_epoch()).count();
  return std::to_string(static_cast<std::int64_t>(std::trunc(secondes / PERIODE_ANCRE)));
}

std::vector<std::string> tries(std::vector<std::string> ids) {
  ParForme p;
  for (const auto& id : ids) ajouter(p, id);
  return valeurs(p);
}

// A broken list counts as nothing seen, so the pass draws no deletion from it.
std::vector<std::string> vus_du_document(std::string_view octets) {
  const auto j = json::parse(octets, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

std::optional<std::string> document_vus(const std::vector<std::string>& ids) {
  // dump throws on invalid UTF-8 by default, so such a list is refused beforehand and the caller
  // leaves the file as it was.
  if (!std::ranges::all_of(ids, [](const std::string& id) { return texte::utf8_valide(id); })) return std::nullopt;
  return json(tries(ids)).dump();
}

// Gathers the candidates from four lists, drops those still present and sends the ones also in
// remis to repris, the others to rest. With vus {p:A, f:1}, presents {p:A} and remis {n:2}, repris
// is {n:2} and rest is {f:1}. Comparison is by composed form, so another spelling of a present
// item does not delete it.
Suppressions suppressions(const std::vector<std::string>& vus, const std::vector<std::string>& presents,
                          const std::vector<std::string>& obsoletes, const std::vector<std::string>& site,
                          const std::vector<std::string>& remis) {
  std::set<std::string> present;
  for (const auto& id : presents) present.insert(texte::composee(id));
  std::set<std::string> repris_possibles;
  for (const auto& id : remis) repris_possibles.insert(texte::composee(id));
  ParForme repris;
  ParForme rest;
  for (const auto* liste : {&vus, &obsoletes, &site, &remis}) {
    for (const auto& id : *liste) {
      auto forme = texte::composee(id);
      if (present.contains(forme)) continue;
      auto& cible = repris_possibles.contains(forme) ? repris : rest;
      cible.try_emplace(std::move(forme), id);
    }
  }
  return {valeurs(repris), valeurs(rest)};
}

Enumerateur::Enumerateur(Appli& app, const plateforme::TypesContenu& types, std::string conteneur, std::string org)
    : app_(app), types_(types), conteneur_(std::move(conteneur)), org_(std::move(org)) {}

void Enumerateur::enumerer_elements(std::shared_ptr<plateforme::ObservateurElements> observateur,
                                    plateforme::PageEnumeration) {
  asio::co_spawn(app_.executeur(), lister(app_, types_, conteneur_, org_, std::move(observateur)), asio::detached);
}

void Enumerateur::enumerer_changements(std::shared_ptr<plateforme::ObservateurChangements> observateur,
                                       plateforme::Ancre depuis) {
  observateur->finishEnumeratingChangesUpToSyncAnchor(std::move(depuis), false);
}

void Enumerateur::ancre_courante(std::function<void(plateforme::Ancre)> reponse) {
  reponse(ancre_de_conteneur(app_.horloge().maintenant()));
}

Vide::Vide(Appli& app, const plateforme::TypesContenu& types, std::string org)
    : app_(app), types_(types), org_(std::move(org)) {}

// Shared by each Vide of the process; hold it for as long as the reference from departs() is in
// use.
std::mutex& Vide::verrouDeparts() {
  static std::mutex v;
  return v;
}

std::optional<Vide::Departs>& Vide::departs() {
  static std::optional<Departs> d;
  return d;
}

void Vide::enumerer_elements(std::shared_ptr<plateforme::ObservateurElements> observateur,
                             plateforme::PageEnumeration) {
  observateur->finishEnumeratingUpToPage(std::nullopt);
}

void Vide::ancre_courante(std::function<void(plateforme::Ancre)> reponse) { reponse(ancre()); }

// Equal anchors end a pass before it starts, so a change in anything left out of this digest would
// go unreported.
Ancre Vide::ancre() const {
  std::vector<std::string> lignes;
  if (auto a = activite(app_, org_)) {
    std::vector<std::string> projets;
    for (const auto& p : a->projets) {
      projets.push_back(
          texte::composee(p.id + "|" + p.titre + "|" + joindre(p.place, SEP) + "|" + p.lien.value_or("")));
    }
    // Sorting keeps a mere change of order among the projects from making a new anchor.
    std::ranges::sort(projets);
    lignes.insert(lignes.end(), projets.begin(), projets.end());
  }
  std::vector<std::string> gardes_tries;
  for (const auto& id : gardes(app_)) gardes_tries.push_back(texte::composee(id));
  // The set is ordered by the identifiers as written, which may differ from the order of their
  // composed forms.
  std::ranges::sort(gardes_tries);
  lignes.insert(lignes.end(), gardes_tries.begin(), gardes_tries.end());
  for (const auto& e : poses(app_, org_)) lignes.push_back(e.identifiant() + "|" + e.nom() + "|" + e.parent());
  for (const auto& id : remis(app_, org_)) lignes.push_back(id);
  // A new generation alters the digest even when nothing else has changed.
  lignes.emplace_back(FORME);

  return sha256(texte::composee(joindre(lignes, ",")));
}

// Reads the position behind the current digest; anything else restarts the pass at 0. With digest
// A, "A#12" and "A#+12" give 12, while "A#", "A#++1", "A#12x", a number too large and another
// digest give 0.
std::int64_t Vide::debut(std::string_view depuis, std::string_view ancre) {
  // The length test also guarantees that reste is not empty, which front() needs.
  if (depuis.size() <= ancre.size() || depuis.substr(0, ancre.size()) != ancre) return 0;
  const auto reste = depuis.substr(ancre.size());
  if (!texte::utf8_valide(reste) || reste.front() != '#') return 0;
  auto nombre = reste.substr(1);
  // from_chars accepts no plus sign, so a single one is removed by hand.
  if (!nombre.empty() && nombre.front() == '+') nombre.remove_prefix(1);
  if (nombre.empty() || nombre.front() == '+') return 0;
  std::int64_t n = 0;
  const auto [fin, ec] = std::from_chars(nombre.data(), nombre.data() + nombre.size(), n);
  if (ec != std::errc{} || fin != nombre.data() + nombre.size()) return 0;
  return n;
}

void Vide::enumerer_changements(std::shared_ptr<plateforme::ObservateurChangements> observateur,
                                plateforme::Ancre depuis) {
  Lecture l;
  l.ancre = ancre();
  if (l.ancre == depuis) {
    observateur->finishEnumeratingChangesUpToSyncAnchor(l.ancre, false);
    return;
  }
  l.debut = debut(depuis, l.ancre);
  // At least one step per batch, or a suggested size of zero would never move the position
  // forward.
  l.lot = std::max<std::int64_t>(1, observateur->suggestedBatchSize().value_or(LOT_PAR_DEFAUT));
  if (auto chemin = fichier_vus(app_, org_)) {
    if (auto octets = fichiers::lire_tout(*chemin)) l.vus = vus_du_document(*octets);
  }
  if (auto a = activite(app_, org_)) l.presents = arbre(app_, *a);
  auto deposes = poses(app_, org_);
  l.presents.insert(l.presents.end(), deposes.begin(), deposes.end());
  l.remis = remis(app_, org_);
  Extension::garder(l.presents);

  std::set<std::string> vus;
  for (const auto& id : l.vus) vus.insert(texte::composee(id));
  // A project shows either as "p:" or as "l:", so the form it does not have now is listed as
  // obsolete. The contents on the site are looked up only for linked projects whose "p:" folder
  // had been seen, as the others left nothing there to remove.
  if (auto a = activite(app_, org_)) {
    for (const auto& p : a->projets) {
      if (!p.lien) {
        l.obsoletes.push_back("l:" + p.id);
        continue;
      }
      l.obsoletes.push_back("p:" + p.id);
      if (vus.contains(texte::composee("p:" + p.id))) l.lies_vus.push_back(p.id);
    }
  }
  asio::co_spawn(app_.executeur(), passe(app_, types_, org_, std::move(l), std::move(observateur)), asio::detached);
}

}  // namespace vrix::extension
