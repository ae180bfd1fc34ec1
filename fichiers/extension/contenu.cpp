// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fichiers/extension/contenu.hpp"

#include <utility>

#include "fichiers/extension/bibliotheque.hpp"
#include "fichiers/extension/depots.hpp"
#include "noyau/appli.hpp"

namespace vrix::extension {

namespace {

// The parentheses embed the rows of `file_versions` in each file, so the size needs no second
// request.
constexpr const char* CHAMPS_FICHIER = "id,name,current_version,updated_at,file_versions(version_no,size_bytes)";

// A read described but not sent: the caller hands it to `lire_toutes` for a whole list or to
// `lire_une` for a lookup by identifier.
struct Lecture {
  std::string table;
  Parametres parametres;
};

// `is.null` on the parent keeps the first level; deeper folders are read when their own container
// is listed.
Lecture dossiers_du_projet(const std::string& p) {
  return {"file_folders",
          {{"select", "id,name"}, {"project_id", "eq." + p}, {"parent_id", "is.null"}, {"deleted_at", "is.null"}}};
}
Lecture fichiers_du_projet(const std::string& p) {
  return {"files",
          {{"select", CHAMPS_FICHIER}, {"project_id", "eq." + p}, {"folder_id", "is.null"}, {"deleted_at", "is.null"}}};
}
Lecture sous_dossiers(const std::string& f) {
  return {"file_folders", {{"select", "id,name"}, {"parent_id", "eq." + f}, {"deleted_at", "is.null"}}};
}
// No project filter: a folder id is the site's own, unique across projects.
Lecture fichiers_du_dossier(const std::string& f) {
  return {"files", {{"select", CHAMPS_FICHIER}, {"folder_id", "eq." + f}, {"deleted_at", "is.null"}}};
}
// The lookups below see rows deleted on the site, except the one of a file.
Lecture un_dossier(const std::string& f) {
  return {"file_folders", {{"select", "id,name,parent_id"}, {"id", "eq." + f}}};
}
// Asks for `project_id` and `folder_id` as well, because `relire` must rebuild the parent's
// identifier from the row alone.
Lecture un_fichier(const std::string& x) {
  return {"files",
          {{"select", "id,name,project_id,folder_id,current_version,updated_at,file_versions(version_no,size_bytes)"},
           {"id", "eq." + x},
           {"deleted_at", "is.null"}}};
}
// Without a parent filter one flat list covers the folders at every depth, so nobody has to walk
// the tree.
Lecture tous_les_dossiers(const std::string& p) {
  return {"file_folders", {{"select", "id"}, {"project_id", "eq." + p}}};
}
Lecture tous_les_fichiers(const std::string& p) { return {"files", {{"select", "id"}, {"project_id", "eq." + p}}}; }

// The pointer leads into `ligne` and lasts as long as the row does. A JSON null gives nullptr like
// an absent member, which is how a null `parent_id` or `folder_id` comes to mean the project's top
// level.
const std::string* texte(const Ligne& ligne, const char* cle) {
  auto it = ligne.find(cle);
  if (it == ligne.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A folder without a name still gets one, so it stays listed and its contents reachable; a file
// without a name is dropped by `element_fichier`.
std::string nom_de_dossier(const Ligne& ligne) {
  const auto* nom = texte(ligne, "name");
  return nom != nullptr ? *nom : "Dossier";
}

// No date is given, so the folder keeps the default one, and in `un_par_nom` a file of the same
// name with a later date takes its place. Call it on the blocking pool, since a folder item asks
// the kept set.
Element element_dossier(Appli& app, std::string id, std::string parent, const Ligne& ligne) {
  return Element(app, std::move(id), std::move(parent), nom_de_dossier(ligne), true);
}

// Of a path, its last component; a trailing "/" does not count.
std::string dernier_composant(std::string_view nom) {
  if (nom.ends_with('/')) nom.remove_suffix(1);
  // "Stems/basse/take.wav" gives "take.wav", and "Stems/basse/", already cut by one slash, gives
  // "basse".
  const auto barre = nom.rfind('/');
  return std::string(barre == std::string_view::npos ? nom : nom.substr(barre + 1));
}

// The size of the given version, or 0 when it cannot be told; callers cannot distinguish that from
// an empty file.
std::int64_t taille_de_version(const Ligne& ligne, std::int64_t version) {
  auto versions = ligne.find("file_versions");
  if (versions == ligne.end() || !versions->is_array()) return 0;
  // Runs over the whole list first: one entry that is no object voids it, even if the wanted
  // version stands before that entry.
  for (const auto& v : *versions) {
    if (!v.is_object()) return 0;
  }
  for (const auto& v : *versions) {
    auto no = v.find("version_no");
    if (no == v.end() || !no->is_number_integer() || no->get<std::int64_t>() != version) continue;
    auto taille = v.find("size_bytes");
    if (taille == v.end() || !taille->is_number()) return 0;
    if (!taille->is_number_float()) return taille->get<std::int64_t>();
    // Past the 64-bit range a conversion has no meaning.
    const double d = taille->get<double>();
    // The bounds lie just inside the signed 64-bit limits of about 9.22e18, so the cast is
    // defined: 12.0 gives 12, 1e19 gives 0.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

std::vector<Element> deposes_sous(Appli& app, const std::string& org, const std::string& de) {
  std::vector<Element> sous;
  for (auto& e : poses(app, org)) {
    if (e.parent() == de) sous.push_back(std::move(e));
  }
  return sous;
}

// The root or a library folder: the tree's items there, then the deposits.
std::vector<Element> dans_la_bibliotheque(Appli& app, const std::string& org, const std::string& de) {
  std::vector<Element> elements;
  // Without a usable library file the tree part is empty, but the deposits are still listed.
  if (auto a = activite(app, org)) {
    for (auto& e : arbre(app, *a)) {
      if (e.parent() == de && e.identifiant() != RACINE) elements.push_back(std::move(e));
    }
  }
  for (auto& e : deposes_sous(app, org, de)) elements.push_back(std::move(e));
  return elements;
}

// Builds the whole tree even for one item, because a folder's date and spelling depend on the
// projects of the activity.
std::optional<Element> dans_l_arbre(Appli& app, const std::string& org, const std::string& id) {
  auto a = activite(app, org);
  if (!a) return std::nullopt;
  for (auto& e : arbre(app, *a)) {
    if (e.identifiant() == id) return std::move(e);
  }
  return std::nullopt;
}

// Reads page after page until the rows run out; `lire_une` sends a single request. Both take the
// `Lecture` by value, so its strings live in the coroutine's frame while it is suspended.
asio::awaitable<std::expected<Lignes, Echec>> lire_toutes(Appli& app, Lecture l) {
  auto lignes = co_await lire_tout(app, std::move(l.table), std::move(l.parametres));
  co_return lignes;
}

asio::awaitable<std::expected<Lignes, Echec>> lire_une(Appli& app, Lecture l) {
  auto lignes = co_await lire_table(app, std::move(l.table), std::move(l.parametres));
  co_return lignes;
}

// One level of a project: its folders, then its files, one item per name.
asio::awaitable<std::expected<std::vector<Element>, Echec>> niveau(Appli& app, std::string de, std::string projet,
                                                                   Lecture dossiers, Lecture fichiers) {
  auto lus_dossiers = co_await lire_toutes(app, std::move(dossiers));
  if (!lus_dossiers) co_return std::unexpected(std::move(lus_dossiers.error()));
  auto lus_fichiers = co_await lire_toutes(app, std::move(fichiers));
  if (!lus_fichiers) co_return std::unexpected(std::move(lus_fichiers.error()));
  const Lignes& ld = *lus_dossiers;
  const Lignes& lf = *lus_fichiers;
  // Folders ask the kept set, which reads a file.
  auto elements = co_await app.bloquant([&] {
    std::vector<Element> v;
    for (const auto& ligne : ld) {
      const auto* id = texte(ligne, "id");
      if (id != nullptr) v.push_back(element_dossier(app, "d:" + projet + ":" + *id, de, ligne));
    }
    for (const auto& ligne : lf) {
      if (auto e = element_fichier(app, ligne, de)) v.push_back(std::move(*e));
    }
    // Folders were pushed before files, and an equal date keeps the first: a folder "Mix" stays
    // against an undated file "MIX".
    return un_par_nom(v);
  });
  co_return elements;
}

std::unexpected<plateforme::ErreurFournisseur> inconnu() {
  return std::unexpected(plateforme::ErreurFournisseur::element_inconnu());
}

}  // namespace

std::optional<Element> element_fichier(Appli& app, const Ligne& ligne, std::string parent) {
  const auto* id = texte(ligne, "id");
  const auto* nom = texte(ligne, "name");
  if (id == nullptr || nom == nullptr) return std::nullopt;
  // Without an integer `current_version` the row counts as version 1, and the size is looked up
  // for that version too: "2" as text, with a version 1 of 7 bytes, gives version 1 and size 7.
  std::int64_t version = 1;
  if (auto v = ligne.find("current_version"); v != ligne.end() && v->is_number_integer())
    version = v->get<std::int64_t>();
  auto maj = ligne.find("updated_at");
  return Element(app, "f:" + *id, std::move(parent), dernier_composant(*nom), false, taille_de_version(ligne, version),
                 version, date(maj == ligne.end() ? nullptr : &*maj));
}

// The kind of the identifier picks the source. Deposits, the root and library folders are answered
// from local files on the blocking pool; projects and site folders cost two reads of the site,
// made by `niveau`.
asio::awaitable<std::expected<std::vector<Element>, Echec>> enfants(Appli& app, std::string de, std::string org) {
  const auto id = lire_identifiant(de);
  switch (id.sorte) {
    case Sorte::Depot: {
      auto sous = co_await app.bloquant([&] { return deposes_sous(app, org, de); });
      co_return sous;
    }
    case Sorte::Racine:
    case Sorte::Rubrique: {
      auto sous = co_await app.bloquant([&] { return dans_la_bibliotheque(app, org, de); });
      co_return sous;
    }
    case Sorte::Projet: {
      auto dossiers = dossiers_du_projet(id.charge);
      auto fichiers = fichiers_du_projet(id.charge);
      auto sous = co_await niveau(app, de, id.charge, std::move(dossiers), std::move(fichiers));
      co_return sous;
    }
    case Sorte::Dossier: {
      // The charge must name both a project and a folder; otherwise the list is empty and no
      // request goes out.
      auto d = lire_dossier_du_site(id.charge);
      if (!d) co_return std::vector<Element>{};
      auto dossiers = sous_dossiers(d->dossier);
      auto fichiers = fichiers_du_dossier(d->dossier);
      // The folder reads do not return the project, so it is carried over from the identifier into
      // those of the subfolders.
      auto sous = co_await niveau(app, de, d->projet, std::move(dossiers), std::move(fichiers));
      co_return sous;
    }
    // Links, files and unknown identifiers have no children: an empty success, not an error.
    default:
      co_return std::vector<Element>{};
  }
}

asio::awaitable<std::expected<Element, Echec>> relire(Appli& app, std::string id, std::string org) {
  const auto ident = lire_identifiant(id);
  switch (ident.sorte) {
    case Sorte::Depot: {
      // `org` goes along, so a deposit of another activity is reported as unknown.
      auto e = co_await app.bloquant([&] { return element_pose(app, ident.charge, org); });
      if (!e) co_return inconnu();
      co_return std::move(*e);
    }
    case Sorte::Projet:
    case Sorte::Lien:
    case Sorte::Rubrique: {
      auto e = co_await app.bloquant([&] { return dans_l_arbre(app, org, id); });
      if (!e) co_return inconnu();
      co_return std::move(*e);
    }
    case Sorte::Dossier: {
      auto d = lire_dossier_du_site(ident.charge);
      if (!d) co_return inconnu();
      auto lecture = un_dossier(d->dossier);
      auto lus = co_await lire_une(app, std::move(lecture));
      if (!lus) co_return std::unexpected(std::move(lus.error()));
      if (lus->empty()) co_return inconnu();
      const Ligne& ligne = lus->front();
      const auto* parent = texte(ligne, "parent_id");
      // The project comes from the identifier, the parent from the row: for project P1, a
      // `parent_id` of F gives "d:P1:F" and null gives "p:P1".
      std::string p = parent != nullptr ? "d:" + d->projet + ":" + *parent : "p:" + d->projet;
      auto e = co_await app.bloquant([&] { return element_dossier(app, id, std::move(p), ligne); });
      co_return e;
    }
    case Sorte::Fichier: {
      auto lecture = un_fichier(ident.charge);
      auto lus = co_await lire_une(app, std::move(lecture));
      if (!lus) co_return std::unexpected(std::move(lus.error()));
      if (lus->empty()) co_return inconnu();
      const Ligne& ligne = lus->front();
      const auto* projet = texte(ligne, "project_id");
      // A file's identifier does not hold its project, so without this column no parent can be
      // named.
      if (projet == nullptr) co_return inconnu();
      const auto* dossier = texte(ligne, "folder_id");
      auto e = element_fichier(app, ligne, dossier != nullptr ? "d:" + *projet + ":" + *dossier : "p:" + *projet);
      if (!e) co_return inconnu();
      co_return std::move(*e);
    }
    // The root ends here too: no item is built for it.
    default:
      co_return inconnu();
  }
}

// Both reads are made even if the first fails, and the result does not tell a failure from an
// empty project: a short or empty list proves nothing about the site.
asio::awaitable<std::vector<std::string>> contenu_du_site(Appli& app, std::string projet) {
  auto l_dossiers = tous_les_dossiers(projet);
  auto l_fichiers = tous_les_fichiers(projet);
  auto dossiers = co_await lire_toutes(app, std::move(l_dossiers));
  auto fichiers = co_await lire_toutes(app, std::move(l_fichiers));
  std::vector<std::string> ids;
  if (dossiers) {
    for (const auto& ligne : *dossiers) {
      if (const auto* id = texte(ligne, "id")) ids.push_back("d:" + projet + ":" + *id);
    }
  }
  if (fichiers) {
    for (const auto& ligne : *fichiers) {
      if (const auto* id = texte(ligne, "id")) ids.push_back("f:" + *id);
    }
  }
  co_return ids;
}

}  // namespace vrix::extension
