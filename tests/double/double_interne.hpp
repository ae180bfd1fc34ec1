#pragma once

// Inside the service double: its state and the helpers its faces share. Only
// the double's own sources include this.
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "tests/double/certificats.hpp"
#include "tests/double/double_service.hpp"
#include "tests/double/jeton.hpp"
#include "tests/double/temps_reel.hpp"

namespace vrix::essai::double_service {

using json = nlohmann::json;

inline constexpr std::size_t garde_journal = 64 * 1024;  // bodies kept in the request log

struct Reponse {
  Reponse(int s = 200, std::string c = {}, std::string t = "application/json; charset=utf-8")
      : statut(s), corps(std::move(c)), type(std::move(t)) {}
  int statut;
  std::string corps;
  std::string type;
  std::vector<std::pair<std::string, std::string>> entetes;
  bool plage = false;  // ranged reads are cut by the HTTP layer
};

inline const char* motif_http(int statut) {
  switch (statut) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Erreur";
  }
}

inline Reponse json_rep(int statut, const json& corps) { return {statut, corps.dump()}; }
inline Reponse erreur_site(int statut, const std::string& message) { return json_rep(statut, {{"error", message}}); }

inline Reponse erreur_postgrest(int statut, const char* code, const std::string& message) {
  Reponse r = json_rep(statut, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  if (statut == 401)
    r.entetes.emplace_back("WWW-Authenticate",
                           fmt::format("Bearer error=\"invalid_token\", error_description=\"{}\"", message));
  return r;
}

inline Reponse erreur_s3(int statut, const std::string& code, const std::string& message) {
  return {statut,
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message></Error>",
                      code, message),
          "application/xml"};
}

inline bool commence(std::string_view s, std::string_view p) { return s.starts_with(p); }

// What encodeURIComponent keeps besides the unreserved bytes.
inline constexpr std::string_view garde_composant = "!*'()";

inline std::string date_utc(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char b[40];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

inline std::string date_iso(std::int64_t t) { return date_utc(t, "%Y-%m-%dT%H:%M:%S+00:00"); }
inline std::string date_amz(std::int64_t t) { return date_utc(t, "%Y%m%dT%H%M%SZ"); }

inline std::optional<std::int64_t> lire_date_amz(const std::string& s) {
  std::tm tm{};
  if (s.size() != 16 || sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                               &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

// A real cut of the TCP connection under the TLS session: the peer sees the
// stream end (or a reset) in the middle of a body.
inline void couper(const httplib::Request& req) {
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

inline std::optional<std::uint64_t> entier(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

inline std::optional<std::string> texte(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline Panne::Corps lire_corps_panne(const std::string& s) {
  if (s == "json") return Panne::Corps::Json;
  if (s == "html") return Panne::Corps::Html;
  if (s == "texte") return Panne::Corps::Texte;
  return Panne::Corps::Normal;
}

inline Service lire_service(const std::string& s) {
  if (s == "site") return Service::Site;
  if (s == "rest") return Service::Rest;
  if (s == "stockage") return Service::Stockage;
  return Service::Tous;
}

inline json vue_en_json(const RequeteVue& v) {
  return {{"numero", v.numero}, {"service", nom_service(v.service)}, {"methode", v.methode}, {"hote", v.hote},
          {"chemin", v.chemin}, {"cible", v.cible},                  {"entetes", v.entetes},  {"corps", v.corps},
          {"taille", v.taille}, {"statut", v.statut},                {"coupee", v.coupee}};
}

struct DoubleService::Etat {
  using json = nlohmann::json;
  Options o;
  std::string secret;
  std::string cle_anon;
  Certificats certs;
  std::unique_ptr<httplib::SSLServer> serveur;
  std::thread fil;
  int port = 0;
  int port_wss = 0;
  std::unique_ptr<TempsReel> temps_reel;
  BaseRest base;
  std::atomic<std::int64_t> horloge{0};

  struct Multipart {
    std::string cle;
    std::map<std::uint64_t, std::string> parts;
  };
  struct EnvoiDirect {
    std::string id, projet, nom, sha256, nature;
    std::uint64_t octets = 0, taille_morceau = 0, total = 0;
    std::optional<std::string> file_id, dossier_id;
    std::map<std::uint64_t, std::string> morceaux;
  };
  struct PanneActive {
    Panne p;
    std::optional<std::regex> motif;
    std::size_t utilisee = 0;
  };
  struct Application {
    Panne p;
    std::optional<int> statut;
  };

  mutable std::mutex verrou;  // everything below
  FormeCookie forme = FormeCookie::Base64;
  std::size_t longueur_morceau = 3180;
  std::map<std::string, Utilisateur> codes;
  std::map<std::string, Procedure> procedures;
  std::map<std::string, std::pair<int, json>> reponses;
  std::map<std::string, std::vector<json>> appels;
  std::set<std::string> projets_interdits;
  std::map<std::string, std::shared_ptr<const std::string>> objets;
  std::map<std::string, Multipart> multiparts;
  std::map<std::string, EnvoiDirect> envois;
  std::vector<PanneActive> pannes;
  std::vector<RequeteVue> journal;
  std::size_t numero = 0;

  // ---- identities -------------------------------------------------------

  std::string hote_rest() const { return o.reference + "." + o.domaine; }

  std::string jeton(const Utilisateur& u, std::int64_t duree) const {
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

  SessionEmise session(const Utilisateur& u, std::int64_t duree, FormeCookie f, std::size_t longueur) const {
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

  // The access token of a request: Bearer first, then the session cookie.
  std::optional<std::string> jeton_de(const httplib::Request& req, bool cookie) const {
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

  // ---- store --------------------------------------------------------------

  std::string requete_canonique(const std::string& methode, const std::string& chemin,
                                std::vector<std::pair<std::string, std::string>> p) const {
    std::sort(p.begin(), p.end());
    std::string q;
    for (auto& [k, v] : p) q += (q.empty() ? "" : "&") + k + "=" + v;
    return methode + "\n" + chemin + "\n" + q;
  }

  std::string adresse_signee(const std::string& methode, const std::string& cle,
                             std::vector<std::pair<std::string, std::string>> p, std::int64_t duree) const {
    std::string chemin = "/" + o.seau + "/" + cle;
    std::int64_t t = horloge.load();
    std::string date = date_amz(t);
    p.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    p.emplace_back("X-Amz-Credential", "DOUBLEVRIXESSAI/" + date.substr(0, 8) + "/auto/s3/aws4_request");
    p.emplace_back("X-Amz-Date", date);
    p.emplace_back("X-Amz-Expires", std::to_string(duree));
    p.emplace_back("X-Amz-SignedHeaders", "host");
    std::string signature = hexa(hmac_sha256(secret, requete_canonique(methode, chemin, p)));
    std::string adresse = "https://" + o.hote_stockage + url::encoder_pourcent(chemin, "/");
    char sep = '?';
    for (auto& [k, v] : p) {
      adresse += sep + url::encoder_pourcent(k) + "=" + url::encoder_pourcent(v);
      sep = '&';
    }
    return adresse + "&X-Amz-Signature=" + signature;
  }

  std::string nouveau_chemin(const std::string& projet, const std::string& nom) const {
    return "projets/" + projet + "/" + uuid_aleatoire() + "/" + nom;
  }

  void stocker(const std::string& cle, std::string octets) {
    auto p = std::make_shared<const std::string>(std::move(octets));
    std::lock_guard l(verrou);
    objets[cle] = std::move(p);
  }

  std::shared_ptr<const std::string> lire_objet(const std::string& cle) const {
    std::lock_guard l(verrou);
    auto it = objets.find(cle);
    return it == objets.end() ? nullptr : it->second;
  }

  // ---- files of the projects -------------------------------------------

  struct Inscrit {
    std::string file_id;
    std::int64_t version = 1;
  };

  // Records stored content as a new file or a new version of `file_id`;
  // none when that file is unknown or deleted.
  std::optional<Inscrit> inscrire(const std::string& projet, const std::string& nom, const std::string& chemin,
                                  std::uint64_t octets, const std::string& sha256,
                                  const std::optional<std::string>& file_id,
                                  const std::optional<std::string>& dossier_id, const std::string& nature) {
    std::string maintenant = date_iso(horloge.load());
    // One step of the tables: a change made through the interface meanwhile
    // is never overwritten with what was read before it.
    return base.en_une_fois([&](BaseRest::Tables& t) -> std::optional<Inscrit> {
      Inscrit r;
      if (file_id) {
        bool trouve = false;
        t.modifier("files", [&](json& f) {
          if (!f.is_object() || f.value("id", "") != *file_id) return false;
          if (f.contains("deleted_at") && !f["deleted_at"].is_null()) return true;
          r.version = f.value("current_version", 1) + 1;
          f["current_version"] = r.version;
          f["updated_at"] = maintenant;
          f["size_bytes"] = octets;
          f["storage_path"] = chemin;
          trouve = true;
          return true;
        });
        if (!trouve) return std::nullopt;
        r.file_id = *file_id;
      } else {
        r.file_id = uuid_aleatoire();
        t.ajouter("files", json::array({{{"id", r.file_id},
                                         {"project_id", projet},
                                         {"name", nom},
                                         {"folder_id", dossier_id ? json(*dossier_id) : json(nullptr)},
                                         {"kind", nature},
                                         {"size_bytes", octets},
                                         {"storage_path", chemin},
                                         {"current_version", 1},
                                         {"deleted_at", nullptr},
                                         {"created_at", maintenant},
                                         {"updated_at", maintenant}}}));
      }
      t.ajouter("file_versions", json::array({{{"id", uuid_aleatoire()},
                                               {"file_id", r.file_id},
                                               {"version_no", r.version},
                                               {"size_bytes", octets},
                                               {"contenu_sha256", sha256},
                                               {"storage_path", chemin},
                                               {"created_at", maintenant}}}));
      return r;
    });
  }

  // The live file row and its current (or given) version row, read in one step.
  std::optional<std::pair<json, json>> fichier(const std::string& id, std::optional<std::uint64_t> version) const {
    return base.en_une_fois([&](const BaseRest::Tables& t) { return fichier(t, id, version); });
  }
  static std::optional<std::pair<json, json>> fichier(const BaseRest::Tables& t, const std::string& id,
                                                      std::optional<std::uint64_t> version) {
    json ligne;
    for (const auto& f : t.lire("files"))
      if (f.is_object() && f.value("id", "") == id && (!f.contains("deleted_at") || f["deleted_at"].is_null()))
        ligne = f;
    if (ligne.is_null()) return std::nullopt;
    std::uint64_t voulue = version ? *version : ligne.value("current_version", 1u);
    for (const auto& v : t.lire("file_versions"))
      if (v.is_object() && v.value("file_id", "") == id && v.value("version_no", 0u) == voulue)
        return std::make_pair(ligne, v);
    return std::nullopt;
  }

  json reponse_depot(const Inscrit& i, const std::string& sha, std::uint64_t octets, const std::string& chemin) const {
    return {{"fileId", i.file_id}, {"version", i.version}, {"sha256", sha}, {"octets", octets}, {"chemin", chemin}};
  }

  // ---- faults and log ---------------------------------------------------

  std::optional<Application> prendre_panne(Service s, const std::string& methode, const std::string& chemin) {
    if (s == Service::Controle) return std::nullopt;
    std::lock_guard l(verrou);
    for (auto it = pannes.begin(); it != pannes.end(); ++it) {
      const Panne& p = it->p;
      if (!p.methode.empty() && p.methode != methode) continue;
      if (p.service != Service::Tous && p.service != s) continue;
      if (it->motif && !std::regex_match(chemin, *it->motif)) continue;
      Application a{p, std::nullopt};
      if (!p.statuts.empty()) a.statut = p.statuts[std::min(it->utilisee, p.statuts.size() - 1)];
      ++it->utilisee;
      long limite = p.fois != 0 ? p.fois : static_cast<long>(std::max<std::size_t>(1, p.statuts.size()));
      if (limite > 0 && it->utilisee >= static_cast<std::size_t>(limite)) pannes.erase(it);
      return a;
    }
    return std::nullopt;
  }

  static Reponse reponse_panne(const Panne& p, int statut) {
    std::string motif = motif_http(statut);
    switch (p.corps) {
      case Panne::Corps::Html: {
        std::string titre = p.titre_html.empty() ? fmt::format("{} {}", statut, motif) : p.titre_html;
        return {statut,
                fmt::format("<!DOCTYPE html>\n<html><head><title>{}</title></head><body><h1>{}</h1></body></html>\n",
                            titre, titre),
                "text/html; charset=utf-8"};
      }
      case Panne::Corps::Texte: return {statut, fmt::format("erreur {} : {}", statut, motif), "text/plain; charset=utf-8"};
      default: return json_rep(statut, {{"error", motif}, {"statut", statut}});
    }
  }

  Service classer(const std::string& hote, const std::string& chemin) const {
    if (commence(chemin, "/__double/")) return Service::Controle;
    if (hote == o.hote_site || hote == "localhost" || hote == "127.0.0.1") return Service::Site;
    if (hote == o.hote_stockage) return Service::Stockage;
    if (hote.size() > o.domaine.size() && hote.ends_with("." + o.domaine)) return Service::Rest;
    return Service::Tous;
  }

  void noter(RequeteVue v) {
    std::lock_guard l(verrou);
    journal.push_back(std::move(v));
  }

  // ---- request handling -------------------------------------------------

  void servir(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* lecteur);
  Reponse aiguiller(Service s, const httplib::Request& req, const std::string& corps);
  Reponse site(const httplib::Request& req, const std::string& corps);
  Reponse depot(const httplib::Request& req, const std::string& corps, const std::string& projet,
                const std::string& suite);
  Reponse depot_morceaux(const json& corps);
  Reponse rest(const httplib::Request& req, const std::string& corps);
  Reponse rpc(const std::string& nom, const std::string& corps, const json& charge);
  Reponse stockage(const httplib::Request& req, const std::string& corps);
  Reponse controle(const httplib::Request& req, const std::string& corps);
  json etat_json() const;
  DoubleService* proprietaire = nullptr;
};

}  // namespace vrix::essai::double_service
