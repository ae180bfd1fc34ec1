#pragma once

// What the desktop layer shows besides windows: menus (the tray's and the
// windows' menubar), the tray icon, dialogs and notifications, in the
// application's words. The model of a menu lives here, once; each layer
// only shows it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::plateforme {

namespace fs = std::filesystem;

// The system's own items: each acts by itself and sends no menu event.
enum class Standard {
  APropos,           // an about dialog titled with the item's text
  Quitter,           // the application's quit action
  FermerFenetre,     // the window's close request
  Annuler,           // the editing commands of the window's web view
  Retablir,
  Couper,
  Copier,
  Coller,
  ToutSelectionner,
  Reduire,           // the window's own: minimise, maximise, full screen
  Zoom,
  PleinEcran,
};

struct ElementMenu {
  enum class Genre { Action, Coche, Separateur, SousMenu, Systeme };
  Genre genre = Genre::Action;
  std::string id{};
  std::string texte{};
  bool actif = true;
  bool coche = false;
  // "CmdOrCtrl+O" and the like: Ctrl on this system.
  std::string raccourci{};
  Standard standard = Standard::APropos;
  std::vector<ElementMenu> elements{};  // a sub-menu's

  static ElementMenu action(std::string id, std::string texte, std::string raccourci = {});
  static ElementMenu case_a_cocher(std::string id, std::string texte, bool coche);
  static ElementMenu separateur();
  static ElementMenu sous_menu(std::string texte, std::vector<ElementMenu> elements);
  static ElementMenu systeme(Standard standard, std::string texte);

  bool operator==(const ElementMenu&) const = default;
};

// A shortcut in GTK's accelerator syntax ("CmdOrCtrl+Plus" gives
// "<Control>plus"); an error for one this system cannot take.
Resultat<std::string> accelerateur(std::string_view raccourci);

// A menu: the tray's or the windows' menubar. Items are found by their
// identifier, unique in the menu; a change shows wherever the menu shows, on
// the main thread. Any thread.
class Menu {
 public:
  virtual ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  Resultat<void> poser_texte(std::string_view id, std::string texte);
  Resultat<void> poser_actif(std::string_view id, bool actif);
  Resultat<void> poser_coche(std::string_view id, bool coche);
  Resultat<void> retirer(std::string_view id);
  std::vector<ElementMenu> elements() const;
  std::optional<ElementMenu> element(std::string_view id) const;

  // Items with identifiers unique in the menu, shortcuts this system takes.
  static Resultat<void> verifier(const std::vector<ElementMenu>& elements);

 protected:
  explicit Menu(std::vector<ElementMenu> elements);
  // After each change: the item as it now stands, none once removed.
  virtual void changement(const std::string& id, const std::optional<ElementMenu>& element) = 0;
  // The user toggled a check item where it shows: the model follows.
  void coche_par_utilisateur(const std::string& id, bool coche);

 private:
  Resultat<void> modifier(std::string_view id, const std::function<void(ElementMenu&)>& f);

  mutable std::mutex verrou_;
  std::vector<ElementMenu> elements_;
};

// The tray icon: an image of our own (never a theme name), its menu, the
// text beside it and its title, which hosts show as its tooltip.
struct OptionsIcone {
  std::string id;
  fs::path image;
  std::string titre;
  std::shared_ptr<Menu> menu;
};

class IconeBarre {
 public:
  virtual ~IconeBarre() = default;
  virtual const std::string& id() const = 0;
  virtual void poser_titre(std::string titre) = 0;
  // None: no text beside the icon.
  virtual void poser_etiquette(std::optional<std::string> etiquette) = 0;
  virtual std::string titre() = 0;
  virtual std::optional<std::string> etiquette() = 0;
};

// A picker: several files, or one folder.
struct OptionsChoix {
  std::string titre;
  bool dossier = false;
  bool plusieurs = false;
  // The folder it opens on; none: the system's choice.
  std::optional<fs::path> depart{};
};
// A chosen item: a path, or, for what has none, its address.
struct Choisi {
  fs::path chemin{};
  std::string adresse{};
  bool operator==(const Choisi&) const = default;
};

enum class GenreMessage { Information, Avertissement };
struct OptionsMessage {
  std::string titre;
  std::string texte;
  GenreMessage genre = GenreMessage::Information;
  std::string accepter = "OK";
  std::optional<std::string> annuler{};
};

// What a notification server answers about itself.
struct ServeurNotifications {
  std::string nom;
  std::string fabricant;
  std::string version;
  std::vector<std::string> capacites;
};

// A notification: its actions as (identifier, text).
struct Notification {
  std::string titre;
  std::string corps{};
  std::vector<std::pair<std::string, std::string>> actions{};
};
// The action a click on the notification gives.
inline constexpr std::string_view ACTION_DEFAUT = "default";
// The user's answer: the action's identifier. On the main thread.
using SurReponseNotification = std::function<void(const std::string& action)>;

// What the user sees of the tray icon and of an open dialog (the tests' view).
struct IconeVue {
  std::string titre;
  std::optional<std::string> etiquette;
  fs::path image;
};
struct DialogueVu {
  bool choix = false;  // a picker, else a message
  std::string titre{};
  std::string texte{};
  bool dossier = false;
  bool plusieurs = false;
  std::optional<fs::path> depart{};  // the folder a picker shows, when it was given one
  bool avertissement = false;
  std::vector<std::string> boutons{};
};

// Why a window gets no material on this system.
inline constexpr std::string_view MATERIAU_REFUSE = "aucun matériau de fenêtre sur ce système";

}  // namespace vrix::plateforme
