#include "plateforme/menus.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/texte.hpp"

namespace vrix::plateforme {

namespace {

// Depth first: the item of that identifier, and the list that holds it.
ElementMenu* trouver(std::vector<ElementMenu>& elements, std::string_view id,
                     std::vector<ElementMenu>** liste = nullptr) {
  for (auto& e : elements) {
    if (!e.id.empty() && e.id == id) {
      if (liste != nullptr) *liste = &elements;
      return &e;
    }
    if (auto* dedans = trouver(e.elements, id, liste)) return dedans;
  }
  return nullptr;
}

Resultat<void> verifier_dans(const std::vector<ElementMenu>& elements, std::set<std::string>& vus) {
  using G = ElementMenu::Genre;
  for (const auto& e : elements) {
    if (e.genre == G::Action || e.genre == G::Coche) {
      if (e.id.empty()) return std::unexpected(fmt::format("élément de menu sans identifiant : {}", e.texte));
      if (!vus.insert(e.id).second) return std::unexpected(fmt::format("identifiant de menu en double : {}", e.id));
    }
    if (!e.raccourci.empty()) {
      if (auto a = accelerateur(e.raccourci); !a) return std::unexpected(a.error());
    }
    if (auto r = verifier_dans(e.elements, vus); !r) return r;
  }
  return {};
}

}  // namespace

ElementMenu ElementMenu::action(std::string id, std::string texte, std::string raccourci) {
  return {.genre = Genre::Action, .id = std::move(id), .texte = std::move(texte), .raccourci = std::move(raccourci)};
}

ElementMenu ElementMenu::case_a_cocher(std::string id, std::string texte, bool coche) {
  return {.genre = Genre::Coche, .id = std::move(id), .texte = std::move(texte), .coche = coche};
}

ElementMenu ElementMenu::separateur() { return {.genre = Genre::Separateur}; }

ElementMenu ElementMenu::sous_menu(std::string texte, std::vector<ElementMenu> elements) {
  return {.genre = Genre::SousMenu, .texte = std::move(texte), .elements = std::move(elements)};
}

ElementMenu ElementMenu::systeme(Standard standard, std::string texte) {
  return {.genre = Genre::Systeme, .texte = std::move(texte), .standard = standard};
}

Resultat<std::string> accelerateur(std::string_view raccourci) {
  static const std::map<std::string, std::string> modificateurs = {
      {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"}, {"cmd", "<Control>"},
      {"command", "<Control>"},   {"ctrl", "<Control>"},            {"control", "<Control>"},
      {"shift", "<Shift>"},       {"alt", "<Alt>"},                 {"option", "<Alt>"}};
  static const std::map<std::string, std::string> touches = {
      {"plus", "plus"},          {"+", "plus"},           {"-", "minus"},    {"minus", "minus"}, {",", "comma"},
      {".", "period"},           {"=", "equal"},          {"[", "bracketleft"}, {"]", "bracketright"},
      {"/", "slash"},            {";", "semicolon"},      {"space", "space"}, {"enter", "Return"},
      {"escape", "Escape"},      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"tab", "Tab"}};
  auto refus = [&] { return std::unexpected(fmt::format("raccourci inconnu : {}", raccourci)); };
  // "Ctrl++" ends with the key "+" itself.
  std::string_view mods = raccourci;
  std::string_view cle;
  if (mods.ends_with("++")) {
    cle = "+";
    mods.remove_suffix(2);
  } else {
    const auto p = mods.rfind('+');
    cle = p == std::string_view::npos ? mods : mods.substr(p + 1);
    mods = p == std::string_view::npos ? std::string_view{} : mods.substr(0, p);
  }
  if (cle.empty()) return refus();
  std::string r;
  while (!mods.empty()) {
    const auto p = mods.find('+');
    auto m = modificateurs.find(texte::minuscules_ascii(mods.substr(0, p)));
    if (m == modificateurs.end()) return refus();
    if (r.find(m->second) == std::string::npos) r += m->second;
    mods = p == std::string_view::npos ? std::string_view{} : mods.substr(p + 1);
  }
  const std::string touche = texte::minuscules_ascii(cle);
  if (auto t = touches.find(touche); t != touches.end()) return r + t->second;
  if (touche.size() == 1 && texte::alphanumerique_ascii(touche[0])) {
    return r + touche;
  }
  if (touche.size() >= 2 && touche.size() <= 3 && touche[0] == 'f') {
    const auto n = touche.substr(1);
    if (n.find_first_not_of("0123456789") == std::string::npos && n != "0" && std::stoi(n) <= 24) {
      return r + "F" + n;
    }
  }
  return refus();
}

Menu::Menu(std::vector<ElementMenu> elements) : elements_(std::move(elements)) {}
Menu::~Menu() = default;

Resultat<void> Menu::verifier(const std::vector<ElementMenu>& elements) {
  std::set<std::string> vus;
  return verifier_dans(elements, vus);
}

Resultat<void> Menu::modifier(std::string_view id, const std::function<void(ElementMenu&)>& f) {
  std::optional<ElementMenu> apres;
  {
    std::lock_guard l(verrou_);
    auto* e = trouver(elements_, id);
    if (e == nullptr) return std::unexpected(fmt::format("aucun élément de menu « {} »", id));
    f(*e);
    apres = *e;
  }
  changement(std::string(id), apres);
  return {};
}

Resultat<void> Menu::poser_texte(std::string_view id, std::string texte) {
  return modifier(id, [&](ElementMenu& e) { e.texte = std::move(texte); });
}

Resultat<void> Menu::poser_actif(std::string_view id, bool actif) {
  return modifier(id, [&](ElementMenu& e) { e.actif = actif; });
}

Resultat<void> Menu::poser_coche(std::string_view id, bool coche) {
  return modifier(id, [&](ElementMenu& e) { e.coche = coche; });
}

Resultat<void> Menu::retirer(std::string_view id) {
  {
    std::lock_guard l(verrou_);
    std::vector<ElementMenu>* liste = nullptr;
    auto* e = trouver(elements_, id, &liste);
    if (e == nullptr) return std::unexpected(fmt::format("aucun élément de menu « {} »", id));
    liste->erase(liste->begin() + (e - liste->data()));
  }
  changement(std::string(id), std::nullopt);
  return {};
}

std::vector<ElementMenu> Menu::elements() const {
  std::lock_guard l(verrou_);
  return elements_;
}

std::optional<ElementMenu> Menu::element(std::string_view id) const {
  std::lock_guard l(verrou_);
  auto copie = elements_;
  auto* e = trouver(copie, id);
  if (e == nullptr) return std::nullopt;
  return *e;
}

void Menu::coche_par_utilisateur(const std::string& id, bool coche) { (void)poser_coche(id, coche); }

}  // namespace vrix::plateforme
