/*
 * Builds the entries handed to the system and reads the texts they come from: identifiers, dates
 * and the kept list. An identifier's opening characters decide its kind and, through ecrivable and
 * capacites, what the user may do with the item. A folder looks itself up in the kept set while it
 * is being built, so a burst of folders leans on the one-second cache behind gardes. After that,
 * proprietes works from the stored fields and the type table alone.
 */
#include "fichiers/extension/element.hpp"

#include <algorithm>

#include "base/dates.hpp"
#include "base/fichiers.hpp"
#include "fichiers/extension/session.hpp"
#include "noyau/appli.hpp"

namespace vrix::extension {

namespace {

struct Prefixe {
  std::string_view texte;
  Sorte sorte;
};
constexpr Prefixe PREFIXES[] = {{"r:", Sorte::Rubrique}, {"p:", Sorte::Projet}, {"l:", Sorte::Lien},
                                {"d:", Sorte::Dossier},  {"f:", Sorte::Fichier}, {"n:", Sorte::Depot}};

// The cache of garder.json; its lock is held while the file is read, so a
// burst of folders reads it once.
struct GardesLus {
  std::optional<std::pair<plateforme::Horloge::instant_t, std::set<std::string>>> lus;
};

// A missing container or file ends as the empty set, which gardes caches like any other answer.
std::set<std::string> lire_gardes(Appli& app) {
  auto dossier = conteneur(app);
  if (!dossier) return {};
  auto octets = fichiers::lire_tout(*dossier / NOM_GARDER);
  if (!octets) return {};
  return gardes_du_document(*octets);
}

}  // namespace

// The last argument turns parse exceptions off: broken JSON gives a discarded value, which is no
// array. One entry that is not a text voids the list: ["p:A",3] gives the empty set, not p:A.
std::set<std::string> gardes_du_document(std::string_view octets) {
  auto j = nlohmann::json::parse(octets, nullptr, false);
  if (!j.is_array()) return {};
  std::set<std::string> ids;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    ids.insert(e.get<std::string>());
  }
  return ids;
}

Identifiant lire_identifiant(std::string_view id) {
  if (id == RACINE) return {Sorte::Racine, {}};
  for (const auto& p : PREFIXES) {
    // The fixed cut relies on each prefix being two characters long: "d:P1:D1" gives Dossier with
    // "P1:D1".
    if (id.starts_with(p.texte)) return {p.sorte, std::string(id.substr(2))};
  }
  return {Sorte::Inconnue, {}};
}

// Leading colons are dropped and the cut falls on the first colon after them, so only the folder
// part may hold one: "::P:D" gives P and D, "P:D:E" gives P and "D:E".
std::optional<DossierDuSite> lire_dossier_du_site(std::string_view charge) {
  const auto debut = charge.find_first_not_of(':');
  if (debut == std::string_view::npos) return std::nullopt;
  charge.remove_prefix(debut);
  const auto deux_points = charge.find(':');
  if (deux_points == std::string_view::npos) return std::nullopt;
  DossierDuSite d{std::string(charge.substr(0, deux_points)), std::string(charge.substr(deux_points + 1))};
  if (d.projet.empty() || d.dossier.empty()) return std::nullopt;
  return d;
}

std::string id_dossier(const std::vector<std::string>& chemin) {
  if (chemin.empty()) return std::string(RACINE);
  std::string id = "r:";
  for (std::size_t i = 0; i < chemin.size(); ++i) {
    if (i > 0) id += SEP;
    id += chemin[i];
  }
  return id;
}

bool ecrivable(std::string_view id) { return id == RACINE || id.starts_with("r:") || id.starts_with("n:"); }

std::optional<Date> iso(std::string_view texte) {
  auto d = date::lire_iso8601(texte);
  if (!d) return std::nullopt;
  // Both parts are summed before the cast, so a fraction survives down to the clock's own tick.
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(d->secondes) +
                                                             std::chrono::nanoseconds(d->nanos));
}

Date date(const nlohmann::json* valeur) {
  if (valeur == nullptr || !valeur->is_string()) return Date{};
  return iso(valeur->get_ref<const std::string&>()).value_or(Date{});
}

Date date(const std::optional<std::string>& texte) {
  if (!texte) return Date{};
  return iso(*texte).value_or(Date{});
}

std::set<std::string> gardes(Appli& app) {
  return app.etat_ou_nouveau<GardesLus>().avec([&](GardesLus& g) {
    if (g.lus && app.horloge().instant() - g.lus->first < std::chrono::seconds(1)) return g.lus->second;
    auto ids = lire_gardes(app);
    // The time is taken again after the read, so a slow read does not use up the second.
    g.lus.emplace(app.horloge().instant(), ids);
    return ids;
  });
}

Element::Element(Appli& app, std::string id, std::string parent, std::string_view nom, bool dossier,
                 std::int64_t taille, std::int64_t version, Date modifie, std::optional<std::string> lien)
    : identifiant_(std::move(id)),
      parent_(std::move(parent)),
      nom_(nom),
      dossier_(dossier),
      taille_(taille),
      version_(version),
      modifie_(modifie),
      lien_(std::move(lien)) {
  // A "/" cannot stand in a file name; the system shows ":" as "/" anyway.
  std::replace(nom_.begin(), nom_.end(), '/', ':');
  // The id parameter has been moved from by now, so the lookup must use the member. The short
  // circuit spares files and links the read.
  garde_ = dossier_ && gardes(app).contains(identifiant_);
}

std::uint32_t Element::capacites() const {
  namespace c = plateforme::capacite;
  // Tested first, because ecrivable accepts deposits too and would leave them with reading and
  // writing alone.
  if (identifiant_.starts_with("n:")) return c::LIRE | c::ECRIRE | c::REPARENTER | c::RENOMMER | c::SUPPRIMER;
  if (ecrivable(identifiant_)) return c::LIRE | c::ECRIRE;
  return c::LIRE;
}

// The link target takes part, so a project linked elsewhere gets a new content version under the
// same number.
std::string Element::version_contenu() const { return std::to_string(version_) + "-" + lien_.value_or(""); }

std::string Element::version_metadonnees() const {
  return std::string(FORME) + "-" + std::to_string(version_) + "-" + nom_ + "-" + (garde_ ? "true" : "false") + "-" +
         parent_;
}

plateforme::ProprietesElement Element::proprietes(const plateforme::TypesContenu& types) const {
  plateforme::ProprietesElement p;
  p.identifiant = identifiant_;
  p.parent = parent_;
  p.nom = nom_;
  // The link wins over the folder flag when an element has both.
  if (lien_) {
    p.type_contenu = plateforme::TYPE_LIEN;
  } else if (dossier_) {
    p.type_contenu = plateforme::TYPE_DOSSIER;
  } else {
    p.type_contenu = types.par_nom(nom_);
  }
  p.capacites = capacites();
  if (!dossier_ && !lien_) p.taille = taille_;
  p.cible_lien = lien_;
  p.modifie = modifie_;
  p.version_contenu = version_contenu();
  p.version_metadonnees = version_metadonnees();
  p.politique = garde_ ? plateforme::PolitiqueContenu::TelechargerEtGarder : plateforme::PolitiqueContenu::Heritee;
  if (lien_) p.decorations = std::vector<std::string>{std::string(DECORATION_SUR_CE_MAC)};
  return p;
}

}  // namespace vrix::extension
