#include "base/adresses.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/texte.hpp"

namespace vrix::adresses {

namespace {

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  std::optional<std::string> partie(CURLUPart quoi, unsigned drapeaux = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, quoi, &v, drapeaux) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

}  // namespace

std::optional<std::string> schema(std::string_view adresse) {
  auto deux_points = adresse.find(':');
  if (deux_points == std::string_view::npos || deux_points == 0 || !texte::lettre_ascii(adresse[0])) {
    return std::nullopt;
  }
  const auto s = adresse.substr(0, deux_points);
  const bool valable = std::ranges::all_of(
      s, [](char c) { return texte::alphanumerique_ascii(c) || c == '+' || c == '-' || c == '.'; });
  if (!valable) return std::nullopt;
  return texte::minuscules_ascii(s);
}

std::string de_fichier(const fs::path& absolu) {
  Url u;
  curl_url_set(u.h, CURLUPART_SCHEME, "file", 0);
  curl_url_set(u.h, CURLUPART_PATH, absolu.c_str(), CURLU_URLENCODE);
  return u.partie(CURLUPART_URL).value_or("file://" + absolu.string());
}

std::optional<fs::path> chemin_local(std::string_view adresse) {
  if (schema(adresse) != "file") return std::nullopt;
  Url u;
  const std::string texte(adresse);
  if (curl_url_set(u.h, CURLUPART_URL, texte.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto hote = u.partie(CURLUPART_HOST).value_or("");
  if (!hote.empty() && hote != "localhost") return std::nullopt;
  auto chemin = u.partie(CURLUPART_PATH, CURLU_URLDECODE);
  if (!chemin || chemin->empty()) return std::nullopt;
  return fs::path(*chemin);
}

}  // namespace vrix::adresses
