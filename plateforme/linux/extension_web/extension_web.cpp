// The web process's half of a window's navigation policy. WebKitGTK tells the
// window which frame a navigation is for only at its response, once the host
// has the request (and its cookies). Here, where the request leaves, a main
// document load of a policed page to a web address whose host the policy never
// keeps is stopped (a script's navigation, a redirect, a form sent by script),
// and its address goes to the window, which hands it on.
//
// Initialization data: a{tas}, per page identifier the hosts whose addresses
// the window may keep; a host starting with "." stands for that domain and
// every sub-domain of it.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/linux/extension_web/extension_web.hpp"

namespace {

using vrix::plateforme::gtk::ADRESSE_ARRETEE;
using vrix::plateforme::gtk::MESSAGE_DEHORS;

std::map<guint64, std::vector<std::string>>& pages_gardees() {
  static std::map<guint64, std::vector<std::string>> pages;
  return pages;
}

bool hote_garde(const std::vector<std::string>& hotes, std::string_view hote) {
  for (std::string_view h : hotes) {
    if (!h.starts_with('.')) {
      if (hote == h) return true;
      continue;
    }
    h.remove_prefix(1);
    if (hote == h || (hote.size() > h.size() + 1 && hote.ends_with(h) && hote[hote.size() - h.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string_view sans_fragment(const char* adresse) {
  if (adresse == nullptr) return {};
  const std::string_view a(adresse);
  return a.substr(0, a.find('#'));
}

// The main document's request: its address is the one the main frame is
// loading, or it follows a redirect of that address. The main frame takes
// its new address when its load starts, before the first request leaves.
bool document_principal(WebKitWebPage* page, WebKitURIRequest* requete, WebKitURIResponse* redirection) {
  const std::string_view principal = sans_fragment(webkit_web_page_get_uri(page));
  if (principal.empty()) return false;
  if (sans_fragment(webkit_uri_request_get_uri(requete)) == principal) return true;
  return redirection != nullptr && sans_fragment(webkit_uri_response_get_uri(redirection)) == principal;
}

// Whether a web address leaves for a host the policy never keeps. One that
// does not read is never kept either.
bool vers_dehors(const std::vector<std::string>& hotes, const char* adresse) {
  GUri* u = g_uri_parse(adresse, G_URI_FLAGS_ENCODED, nullptr);
  if (u == nullptr) return true;
  const char* h = g_uri_get_host(u);
  std::string hote = h != nullptr ? h : "";
  for (auto& c : hote) c = g_ascii_tolower(c);
  g_uri_unref(u);
  return !hote_garde(hotes, hote);
}

gboolean envoi(WebKitWebPage* page, WebKitURIRequest* requete, WebKitURIResponse* redirection, gpointer) {
  const auto it = pages_gardees().find(webkit_web_page_get_id(page));
  const char* adresse = webkit_uri_request_get_uri(requete);
  if (it == pages_gardees().end() || adresse == nullptr) return FALSE;
  const bool web = g_ascii_strncasecmp(adresse, "http:", 5) == 0 || g_ascii_strncasecmp(adresse, "https:", 6) == 0;
  if (!web || !document_principal(page, requete, redirection) || !vers_dehors(it->second, adresse)) return FALSE;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(MESSAGE_DEHORS, g_variant_new_string(adresse)),
                                       nullptr, nullptr, nullptr);
  // A request stopped outright leaves an empty document in place of the
  // page: one to an address that cannot load fails, and the page stays.
  webkit_uri_request_set_uri(requete, ADRESSE_ARRETEE);
  return FALSE;
}

void page_creee(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (pages_gardees().contains(webkit_web_page_get_id(page))) {
    g_signal_connect(page, "send-request", G_CALLBACK(envoi), nullptr);
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* donnees) {
  auto* d = const_cast<GVariant*>(donnees);
  if (d != nullptr && g_variant_is_of_type(d, G_VARIANT_TYPE("a{tas}"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, d);
    guint64 id = 0;
    GVariantIter* hotes = nullptr;
    while (g_variant_iter_next(&iter, "{tas}", &id, &hotes)) {
      auto& liste = pages_gardees()[id];
      const gchar* h = nullptr;
      while (g_variant_iter_next(hotes, "&s", &h)) liste.emplace_back(h);
      g_variant_iter_free(hotes);
    }
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(page_creee), nullptr);
}
