#include "app/configuration/capacites.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"

namespace vrix::configuration {

namespace {

struct Greffon {
  std::string_view nom;
  std::vector<std::string_view> commandes;
};

// The framework commands granted to the local windows "envois" and "rendus".
const std::vector<Greffon>& commandes_locales() {
  static const std::vector<Greffon> liste{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "theme", "title"}},
  };
  return liste;
}

// Window labels: letters, digits and "-", "/", ":", "_", as the framework accepts them.
bool etiquette_valable(std::string_view e) {
  return !e.empty() && std::ranges::all_of(e, [](char c) {
    return texte::alphanumerique_ascii(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// A remote pattern is an https origin followed by "/*": every page of that origin.
Resultat<Origine> compiler_motif(std::string_view motif) {
  auto erreur = [&] { return Erreur(fmt::format("motif distant invalide : « {} »", motif)); };
  if (!motif.ends_with("/*")) return erreur();
  std::string_view base = motif.substr(0, motif.size() - 2);
  auto o = origine_de(base);
  if (!o || o->schema != "https" || o->hote.find('*') != std::string::npos) return erreur();
  // The base must be the origin itself, with no path, query or credentials.
  std::string attendu = o->texte();
  const std::string ecrit = texte::minuscules_ascii(base);
  if (ecrit != attendu && ecrit != attendu + ":443") return erreur();
  return *o;
}

bool correspond(const Autorisation& a, std::string_view fenetre, bool locale,
                const std::optional<Origine>& origine) {
  if (std::ranges::find(a.fenetres, fenetre) == a.fenetres.end()) return false;
  if (a.contexte == Contexte::local) return locale;
  return !locale && origine && a.origine_motif && *origine == *a.origine_motif;
}

}  // namespace

Resultat<void> compiler(TableCapacites& table) {
  for (auto* carte : {&table.permises, &table.refusees}) {
    for (auto& [cle, autorisations] : *carte) {
      for (auto& a : autorisations) {
        for (const auto& f : a.fenetres) {
          if (!etiquette_valable(f)) {
            return Erreur(fmt::format("étiquette de fenêtre invalide : « {} » ({})", f, cle));
          }
        }
        if (a.contexte == Contexte::distant) {
          auto o = compiler_motif(a.motif);
          if (!o) return Erreur(o.error());
          a.origine_motif = std::move(*o);
        }
      }
    }
  }
  return {};
}

Resultat<TableCapacites> table_capacites(std::string_view site) {
  TableCapacites table;
  const Autorisation locale{Contexte::local, {}, {"envois", "rendus"}, {}, std::nullopt, std::nullopt};
  for (const auto& greffon : commandes_locales()) {
    for (auto commande : greffon.commandes) {
      table.permises[fmt::format("plugin:{}|{}", greffon.nom, commande)].push_back(locale);
    }
  }
  // The main window's grants ("pont-radivo"): event subscriptions only, on its
  // local page and on the site's pages.
  const std::string motif = fmt::format("{}/*", site);
  for (auto cle : {"plugin:event|listen", "plugin:event|unlisten"}) {
    auto& liste = table.permises[cle];
    liste.push_back({Contexte::local, {}, {"principale"}, {}, std::nullopt, std::nullopt});
    liste.push_back({Contexte::distant, motif, {"principale"}, {}, std::nullopt, std::nullopt});
  }
  auto& opener = table.portees_globales["opener"];
  for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.permis.push_back({{"url", url}});
  }
  if (auto c = compiler(table); !c) return Erreur(c.error());
  return table;
}


Resultat<Voie> verifier_acces(const TableCapacites& table, std::string_view cle,
                              std::string_view fenetre, std::string_view origine) {
  const bool cadre = cle.starts_with("plugin:");
  const bool locale = est_locale(origine);
  if (!cadre && locale) return Voie::application;

  const auto o = locale ? std::nullopt : origine_de(origine);
  auto une_correspond = [&](const auto& carte) {
    auto it = carte.find(cle);
    return it != carte.end() && std::ranges::any_of(it->second, [&](const Autorisation& a) {
             return correspond(a, fenetre, locale, o);
           });
  };
  if (une_correspond(table.refusees) || !une_correspond(table.permises)) {
    return Erreur(plateforme::refus_acl(cle));
  }
  return Voie::cadre;
}

bool portee_opener_permet(const TableCapacites& table, std::string_view adresse) {
  auto it = table.portees_globales.find("opener");
  if (it == table.portees_globales.end()) return false;
  const std::string texte(adresse);
  auto colle = [&](const nlohmann::json& motif) {
    return motif.is_object() && motif.contains("url") && motif["url"].is_string() &&
           fnmatch(motif["url"].get_ref<const std::string&>().c_str(), texte.c_str(), 0) == 0;
  };
  return std::ranges::none_of(it->second.refuses, colle) && std::ranges::any_of(it->second.permis, colle);
}

}  // namespace vrix::configuration
