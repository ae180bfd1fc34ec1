#include "app/configuration/origine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vrix::configuration {

namespace {

struct LibererUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct LibererTexte {
  void operator()(char* t) const { curl_free(t); }
};

std::optional<std::string> partie(CURLU* url, CURLUPart quoi) {
  char* brut = nullptr;
  if (curl_url_get(url, quoi, &brut, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, LibererTexte> garde(brut);
  return std::string(brut);
}

std::string minuscules(std::string t) {
  std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

std::string_view port_par_defaut(std::string_view schema) {
  if (schema == "https" || schema == "wss") return "443";
  if (schema == "http" || schema == "ws") return "80";
  return "";
}

}  // namespace

std::string Origine::texte() const {
  std::string t = schema + "://" + hote;
  if (!port.empty()) t += ":" + port;
  return t;
}

std::optional<Origine> origine_de(std::string_view adresse) {
  if (adresse.empty() || adresse.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, LibererUrl> url(curl_url());
  if (!url) return std::nullopt;
  std::string texte(adresse);
  // No guessed scheme: a bare host or a relative address is not an origin.
  if (curl_url_set(url.get(), CURLUPART_URL, texte.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto schema = partie(url.get(), CURLUPART_SCHEME);
  auto hote = partie(url.get(), CURLUPART_HOST);
  if (!schema || !hote || hote->empty()) return std::nullopt;
  // Credentials make no origin of their own; an address carrying them is refused.
  if (partie(url.get(), CURLUPART_USER) || partie(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  Origine o{minuscules(*schema), minuscules(*hote), partie(url.get(), CURLUPART_PORT).value_or("")};
  if (o.port == port_par_defaut(o.schema)) o.port.clear();
  return o;
}

bool est_locale(std::string_view adresse) {
  auto o = origine_de(adresse);
  return o && o->texte() == ORIGINE_LOCALE;
}

}  // namespace vrix::configuration
