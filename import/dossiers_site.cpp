// The chain of site project folders a deposit is filed in.
#include <nlohmann/json.hpp>

#include <utility>

#include "import/depose.hpp"
#include "miroir/chemins_projets.hpp"

namespace vrix::depose {

namespace {

using nlohmann::json;

// The first row of the answer whose normalised name is the wanted one.
std::optional<std::string> dossier_nomme(const rest::Lignes& lignes, const std::string& voulu) {
  // Rows are tried in the order of the answer, so of two folders with the same normalised name the
  // earlier one is taken.
  for (const auto& l : lignes) {
    if (!l.is_object()) continue;
    const auto id = l.find("id");
    const auto nom = l.find("name");
    // A row without a text id and a text name is passed over, because `get<std::string>` throws on
    // any other JSON type.
    if (id == l.end() || nom == l.end() || !id->is_string() || !nom->is_string()) continue;
    if (miroir::nom_normalise(nom->get<std::string>()) == voulu) return id->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// `parent` holds the id reached so far. Each name is read among that folder's children and created
// there only when no row matches. With {"Album", "Face A"} and only Album present, the first turn
// finds Album's id and the second creates Face A beneath it.
asio::awaitable<Resultat<std::optional<std::string>>> dossier_activite(Appli& app, miroir::Acces acces,
                                                                        std::string org,
                                                                        std::vector<std::string> noms, bool studio) {
  std::optional<std::string> parent;
  for (const auto& nom : noms) {
    // A null column is matched with `is.null`, since `eq.` never matches null. Without `studio`,
    // `org_id` is held to null so that a studio's folder of the same name is not taken.
    rest::Parametres parametres = {
        {"select", "id,name"},
        {"deleted_at", "is.null"},
        {"parent_id", parent ? "eq." + *parent : std::string("is.null")},
        {"org_id", studio ? "eq." + org : std::string("is.null")},
    };
    std::string table = "project_folders";
    auto lignes = co_await miroir::lire_table(app, acces, std::move(table), std::move(parametres));
    if (!lignes) co_return Erreur(std::move(lignes.error()));
    if (auto trouve = dossier_nomme(*lignes, miroir::nom_normalise(nom))) {
      parent = std::move(trouve);
      continue;
    }
    const json au_dessus = parent ? json(*parent) : json(nullptr);
    // The name is sent as given; normalising serves only the comparison.
    json corps = studio ? json{{"p_org", org}, {"p_name", nom}, {"p_parent", au_dessus}}
                        : json{{"p_name", nom}, {"p_parent", au_dessus}};
    std::string procedure = studio ? "creer_dossier_activite" : "create_folder";
    auto cree = co_await miroir::rpc(app, acces, std::move(procedure), std::move(corps));
    // Folders created by earlier turns stay in place when a later one fails.
    if (!cree) co_return Erreur(std::move(cree.error()));
    // `rpc` already answers an array's first element.
    const auto id = cree->find("id");
    // `find` gives `end()` on a value that is no object, so a text answer ends here too.
    if (id == cree->end() || !id->is_string()) {
      co_return Erreur(std::string(DOSSIER_SANS_IDENTIFIANT));
    }
    parent = id->get<std::string>();
  }
  co_return parent;
}

}  // namespace vrix::depose
