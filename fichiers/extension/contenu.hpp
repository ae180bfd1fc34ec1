#pragma once

// Below the projects: their folders and files as the site lists them at each
// listing (nothing cached), merged with the library tree and the deposits.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "fichiers/extension/element.hpp"
#include "fichiers/extension/session.hpp"

namespace vrix {
class Appli;
}

namespace vrix::extension {

// A file item from a `files` row: none without a text id and a text name.
std::optional<Element> element_fichier(Appli& app, const Ligne& ligne, std::string parent);

// The children of a container, in display order. A failed read of the site
// fails the whole listing; a container that names nothing has none.
asio::awaitable<std::expected<std::vector<Element>, Echec>> enfants(Appli& app, std::string de, std::string org);

// The item of one identifier, or the provider's no-such-item.
asio::awaitable<std::expected<Element, Echec>> relire(Appli& app, std::string id, std::string org);

// Every folder, then every file identifier a project has on the site, deleted
// ones included; a failed read counts as no rows.
asio::awaitable<std::vector<std::string>> contenu_du_site(Appli& app, std::string projet);

}  // namespace vrix::extension
