/*
 * Splits an address into its parts with libcurl's URL parser, rebuilds an origin from them,
 * decodes percent escapes and tests whether a host belongs to a site. The parser's handle lives
 * only inside `analyser`, which copies what it needs into an `Adresse`. `sur_hote` compares bytes
 * as they stand, so both names must come in the same case.
 */
#include "service/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

#include "service/texte.hpp"

namespace vrix::url {

namespace {

struct LibererUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> partie(CURLU* u, CURLUPart quoi) {
  char* valeur = nullptr;
  if (curl_url_get(u, quoi, &valeur, 0) != CURLUE_OK || valeur == nullptr) return std::nullopt;
  // libcurl allocates the value: it is copied, then given back with `curl_free`.
  std::string texte(valeur);
  curl_free(valeur);
  return texte;
}

}  // namespace

std::string Adresse::origine() const {
  std::string o = schema + "://" + hote;
  if (port) o += ":" + std::to_string(*port);
  return o;
}

std::optional<Adresse> analyser(std::string_view texte) {
  // Control characters and spaces never belong in an address we accept.
  if (texte.empty() || std::any_of(texte.begin(), texte.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, LibererUrl> u(curl_url());
  if (!u) return std::nullopt;
  // libcurl needs a terminated string; the check above has already refused a NUL, which would cut
  // it short.
  const std::string copie(texte);
  // The flag admits schemes this libcurl cannot transfer itself.
  if (curl_url_set(u.get(), CURLUPART_URL, copie.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Adresse a;
  auto schema = partie(u.get(), CURLUPART_SCHEME);
  auto hote = partie(u.get(), CURLUPART_HOST);
  if (!schema || !hote || hote->empty()) return std::nullopt;
  a.schema = texte::minuscules_ascii(*schema);
  a.hote = texte::minuscules_ascii(*hote);
  // Without a port written in the address, libcurl reports none here and `a.port` stays empty.
  if (auto port = partie(u.get(), CURLUPART_PORT)) {
    try {
      a.port = static_cast<unsigned>(std::stoul(*port));
    } catch (...) {
      return std::nullopt;
    }
  }
  a.chemin = partie(u.get(), CURLUPART_PATH).value_or("/");
  a.requete = partie(u.get(), CURLUPART_QUERY).value_or("");
  return a;
}

std::string decoder_pourcent(std::string_view texte) {
  int longueur = 0;
  char* brut = curl_easy_unescape(nullptr, texte.data(), static_cast<int>(texte.size()), &longueur);
  if (brut == nullptr) throw std::bad_alloc();
  // "%00" decodes to a zero byte, so the length must come from libcurl.
  std::string decode(brut, static_cast<std::size_t>(longueur));
  curl_free(brut);
  return decode;
}

bool sur_hote(std::string_view hote, std::string_view hote_site) {
  if (hote_site.empty()) return false;
  if (hote == hote_site) return true;
  // With "site", "cdn.site" passes (index 8 - 4 - 1 = 3 is the dot); "monsite" fails on its 'n'.
  return hote.size() > hote_site.size() + 1 && hote.ends_with(hote_site) &&
         hote[hote.size() - hote_site.size() - 1] == '.';
}

}  // namespace vrix::url
