#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vrix {
class Appli;
}
namespace vrix::plateforme {
class Menu;
}

namespace vrix::maj {

// The version of the last update a check reported; empty at start.
struct Maj {
  std::optional<std::string> version;
};

// The interactive install's progress line, which the menu-bar status shows.
class LigneEtat {
 public:
  std::optional<std::string> lire() const {
    std::lock_guard l(verrou_);
    return texte_;
  }
  void poser(std::optional<std::string> texte) {
    std::lock_guard l(verrou_);
    texte_ = std::move(texte);
  }

 private:
  mutable std::mutex verrou_;
  std::optional<std::string> texte_;
};
inline LigneEtat LIGNE_ETAT;

}  // namespace vrix::maj

namespace vrix::main {

// The "maj-chercher" items, tray's and menubar's, whose text and state the
// update check manages; registered on first use.
struct EntreeMaj {
  std::shared_ptr<plateforme::Menu> menu;
  std::string id;
};
struct EntreesMaj {
  std::vector<EntreeMaj> entrees;
};

// Keeps one more item in `EntreesMaj`, registering the state the first time.
void ajouter_entree_maj(Appli& app, std::shared_ptr<plateforme::Menu> menu, std::string id);

}  // namespace vrix::main
