#include "base/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/adresses.hpp"
#include "base/texte.hpp"

namespace vrix::url {

namespace {

struct LibererUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> partie(CURLU* u, CURLUPart quoi) {
  char* valeur = nullptr;
  if (curl_url_get(u, quoi, &valeur, 0) != CURLUE_OK || valeur == nullptr) return std::nullopt;
  std::string texte(valeur);
  curl_free(valeur);
  return texte;
}

// What a browser reads as "scheme://authority": the scheme's letters, then
// exactly two slashes (it would skip more, or read a backslash as one).
std::optional<std::string_view> autorite(std::string_view texte) {
  const auto schema = adresses::schema(texte);
  if (!schema) return std::nullopt;
  const auto deux_points = schema->size();
  if (texte.substr(deux_points, 3) != "://") return std::nullopt;
  std::string_view reste = texte.substr(deux_points + 3);
  return reste.substr(0, reste.find_first_of("/?#"));
}

// A name of ASCII letters, digits, "-", "_" and dots, or a bracketed IPv6
// address: nothing that the browser's host parser decodes or maps (percent
// escapes, Unicode look-alikes and dots, full-width slashes).
bool hote_simple(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    return h.size() > 2 && h.back() == ']' &&
           std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
             return texte::chiffre_ascii(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
           });
  }
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || texte::chiffre_ascii(c) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::string Adresse::origine() const {
  std::string o = schema + "://" + hote;
  if (port) o += ":" + std::to_string(*port);
  return o;
}

std::string Adresse::texte() const {
  std::string t = origine() + chemin;
  if (!requete.empty()) t += "?" + requete;
  if (!fragment.empty()) t += "#" + fragment;
  return t;
}

std::optional<Adresse> analyser(std::string_view texte) {
  // The browser drops tabs and line feeds anywhere and reads a backslash as "/":
  // an address holding any of them means something else to it than to libcurl.
  if (texte.empty() || std::any_of(texte.begin(), texte.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == '\\';
      })) {
    return std::nullopt;
  }
  // User information ("https://a@b") is a way to hide the host; escapes in
  // the host are decoded by both readers, each in its own way.
  auto a_autorite = autorite(texte);
  if (!a_autorite || a_autorite->empty() || a_autorite->find_first_of("@%") != std::string_view::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, LibererUrl> u(curl_url());
  if (!u) return std::nullopt;
  const std::string copie(texte);
  if (curl_url_set(u.get(), CURLUPART_URL, copie.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Adresse a;
  auto schema = partie(u.get(), CURLUPART_SCHEME);
  auto hote = partie(u.get(), CURLUPART_HOST);
  if (!schema || !hote || hote->empty()) return std::nullopt;
  a.schema = texte::minuscules_ascii(*schema);
  a.hote = texte::minuscules_ascii(*hote);
  if (!hote_simple(a.hote)) return std::nullopt;
  if (auto port = partie(u.get(), CURLUPART_PORT)) {
    try {
      a.port = static_cast<unsigned>(std::stoul(*port));
    } catch (...) {
      return std::nullopt;
    }
  }
  a.chemin = partie(u.get(), CURLUPART_PATH).value_or("/");
  a.requete = partie(u.get(), CURLUPART_QUERY).value_or("");
  a.fragment = partie(u.get(), CURLUPART_FRAGMENT).value_or("");
  return a;
}

namespace {

int valeur_hexa(char c) {
  if (vrix::texte::chiffre_ascii(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Our own loop: curl's reads a zero length as "up to the first NUL", which
// for a view inside a larger text decodes what follows it.
std::string decoder_pourcent(std::string_view texte) {
  std::string decode;
  decode.reserve(texte.size());
  for (std::size_t i = 0; i < texte.size(); ++i) {
    if (texte[i] == '%' && i + 2 < texte.size()) {
      const int haut = valeur_hexa(texte[i + 1]);
      const int bas = valeur_hexa(texte[i + 2]);
      if (haut >= 0 && bas >= 0) {
        decode += static_cast<char>(haut * 16 + bas);
        i += 2;
        continue;
      }
    }
    decode += texte[i];
  }
  return decode;
}

namespace {

template <class Garde>
void echapper(std::string& sortie, std::string_view texte, Garde garde, bool espace_en_plus) {
  static constexpr char hexa[] = "0123456789ABCDEF";
  for (const char c : texte) {
    if (garde(c)) {
      sortie += c;
    } else if (espace_en_plus && c == ' ') {
      sortie += '+';
    } else {
      const auto octet = static_cast<unsigned char>(c);
      sortie += '%';
      sortie += hexa[octet >> 4];
      sortie += hexa[octet & 0xf];
    }
  }
}

}  // namespace

std::string encoder_pourcent(std::string_view texte, std::string_view garder) {
  std::string encode;
  encode.reserve(texte.size());
  echapper(
      encode, texte,
      [garder](char c) {
        return texte::alphanumerique_ascii(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
               garder.find(c) != std::string_view::npos;
      },
      false);
  return encode;
}

std::string encoder_formulaire(const std::vector<std::pair<std::string, std::string>>& paires) {
  const auto garde = [](char c) {
    return texte::alphanumerique_ascii(c) || c == '*' || c == '-' || c == '.' || c == '_';
  };
  std::string r;
  for (const auto& [cle, valeur] : paires) {
    if (!r.empty()) r += '&';
    echapper(r, cle, garde, true);
    r += '=';
    echapper(r, valeur, garde, true);
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> decoder_formulaire(std::string_view texte) {
  // "+" first: a "%2B" decodes to a plus that stays one.
  auto decoder = [](std::string_view morceau) {
    std::string espaces(morceau);
    std::replace(espaces.begin(), espaces.end(), '+', ' ');
    return decoder_pourcent(espaces);
  };
  std::vector<std::pair<std::string, std::string>> paires;
  while (!texte.empty()) {
    const auto et = texte.find('&');
    const std::string_view piece = texte.substr(0, et);
    texte = et == std::string_view::npos ? std::string_view{} : texte.substr(et + 1);
    if (piece.empty()) continue;
    const auto egal = piece.find('=');
    paires.emplace_back(decoder(piece.substr(0, egal)),
                        egal == std::string_view::npos ? std::string() : decoder(piece.substr(egal + 1)));
  }
  return paires;
}

bool sur_hote(std::string_view hote, std::string_view hote_site) {
  if (hote_site.empty()) return false;
  if (hote == hote_site) return true;
  return hote.size() > hote_site.size() + 1 && hote.ends_with(hote_site) &&
         hote[hote.size() - hote_site.size() - 1] == '.';
}

std::pair<std::string, std::string> hote_et_chemin(std::string_view adresse) {
  const auto debut = adresse.find("://");
  if (debut == std::string_view::npos) return {};
  const auto reste = adresse.substr(debut + 3);
  const auto barre = reste.find('/');
  std::string hote(reste.substr(0, barre));
  std::string_view chemin = barre == std::string_view::npos ? "/" : reste.substr(barre);
  chemin = chemin.substr(0, chemin.find_first_of("?#"));
  return {std::move(hote), std::string(chemin)};
}

}  // namespace vrix::url
