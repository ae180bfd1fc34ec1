// The identities the service double hands out: signed tokens, sessions as the
// site writes them in cookies, and the token a request carries.
#include "tests/double/double_interne.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/url.hpp"

namespace vrix::essai::double_service {

namespace {

// What encodeURIComponent keeps besides the unreserved bytes.
constexpr std::string_view garde_composant = "!*'()";

}  // namespace

std::string DoubleService::Etat::hote_rest() const { return o.reference + "." + o.domaine; }

std::string DoubleService::Etat::jeton(const Utilisateur& u, std::int64_t duree) const {
  std::int64_t t = horloge.load();
  return signer_jwt({{"aud", "authenticated"},
                     {"exp", t + duree},
                     {"iat", t},
                     {"iss", "https://" + hote_rest() + "/auth/v1"},
                     {"sub", u.id},
                     {"email", u.email},
                     {"ref", o.reference},
                     {"role", "authenticated"},
                     {"session_id", uuid_aleatoire()}},
                    secret);
}

SessionEmise DoubleService::Etat::session(const Utilisateur& u, std::int64_t duree, FormeCookie f,
                                          std::size_t longueur) const {
  SessionEmise s;
  s.jeton = jeton(u, duree);
  s.valeur = {{"access_token", s.jeton},
              {"token_type", "bearer"},
              {"expires_in", duree},
              {"expires_at", horloge.load() + duree},
              {"refresh_token", uuid_aleatoire()},
              {"user", {{"id", u.id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", u.email}}}};
  s.texte = f == FormeCookie::Json ? s.valeur.dump() : "base64-" + base64url(s.valeur.dump());
  // The site's client writes the value URI-encoded and cuts it into chunks
  // that never split an escape.
  std::string encode = url::encoder_pourcent(s.texte, garde_composant);
  std::string nom = "sb-" + o.reference + "-auth-token";
  if (longueur == 0 || encode.size() <= longueur) {
    s.cookies.emplace_back(nom, encode);
    return s;
  }
  std::size_t debut = 0;
  for (std::size_t i = 0; debut < encode.size(); ++i) {
    std::size_t fin = std::min(encode.size(), debut + longueur);
    // Hex digits are never "%": one within two bytes before the cut opens an escape.
    if (fin < encode.size()) {
      if (encode[fin - 1] == '%')
        fin -= 1;
      else if (fin - debut >= 2 && encode[fin - 2] == '%')
        fin -= 2;
    }
    if (fin == debut) fin = std::min(encode.size(), debut + 3);
    s.cookies.emplace_back(nom + "." + std::to_string(i), encode.substr(debut, fin - debut));
    debut = fin;
  }
  return s;
}

std::optional<std::string> DoubleService::Etat::jeton_de(const httplib::Request& req, bool cookie) const {
  std::string a = req.get_header_value("Authorization");
  if (commence(a, "Bearer ")) return a.substr(7);
  if (!cookie) return std::nullopt;
  std::string c = req.get_header_value("Cookie");
  std::string prefixe = "sb-" + o.reference + "-auth-token";
  std::vector<std::pair<std::uint32_t, std::string>> morceaux;
  std::string_view reste = c;
  while (!reste.empty()) {
    auto pv = reste.find(';');
    std::string_view paire = reste.substr(0, pv);
    reste = pv == std::string_view::npos ? std::string_view{} : reste.substr(pv + 1);
    while (!paire.empty() && paire.front() == ' ') paire.remove_prefix(1);
    auto egal = paire.find('=');
    if (egal == std::string_view::npos) continue;
    std::string_view nom = paire.substr(0, egal);
    if (!nom.starts_with(prefixe)) continue;
    std::string_view suffixe = nom.substr(prefixe.size());
    std::uint32_t indice = 0;
    if (!suffixe.empty()) {
      if (suffixe.front() != '.') continue;
      indice = static_cast<std::uint32_t>(std::strtoul(std::string(suffixe.substr(1)).c_str(), nullptr, 10));
    }
    morceaux.emplace_back(indice, std::string(paire.substr(egal + 1)));
  }
  if (morceaux.empty()) return std::nullopt;
  std::stable_sort(morceaux.begin(), morceaux.end(), [](auto& a1, auto& b1) { return a1.first < b1.first; });
  std::string texte_session;
  for (auto& m : morceaux) texte_session += m.second;
  texte_session = url::decoder_pourcent(texte_session);
  if (commence(texte_session, "base64-")) {
    auto d = depuis_base64(std::string_view(texte_session).substr(7));
    if (!d) return std::nullopt;
    texte_session = *d;
  }
  json j = json::parse(texte_session, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) return std::nullopt;
  return j["access_token"].get<std::string>();
}

}  // namespace vrix::essai::double_service
