#include "tests/double/double_service.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "service/texte.hpp"
#include "tests/double/certificats.hpp"
#include "tests/double/jeton.hpp"
#include "tests/double/temps_reel.hpp"

namespace vrix::essai::double_service {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t garde_journal = 64 * 1024;  // bodies kept in the request log

struct Reponse {
  Reponse(int s = 200, std::string c = {}, std::string t = "application/json; charset=utf-8")
      : statut(s), corps(std::move(c)), type(std::move(t)) {}
  int statut;
  std::string corps;
  std::string type;
  std::vector<std::pair<std::string, std::string>> entetes;
  bool plage = false;  // ranged reads are cut by the HTTP layer
};

const char* motif_http(int statut) {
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

Reponse json_rep(int statut, const json& corps) { return {statut, corps.dump()}; }
Reponse erreur_site(int statut, const std::string& message) { return json_rep(statut, {{"error", message}}); }

Reponse erreur_postgrest(int statut, const char* code, const std::string& message) {
  Reponse r = json_rep(statut, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  if (statut == 401)
    r.entetes.emplace_back("WWW-Authenticate",
                           fmt::format("Bearer error=\"invalid_token\", error_description=\"{}\"", message));
  return r;
}

Reponse erreur_s3(int statut, const std::string& code, const std::string& message) {
  return {statut,
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message></Error>",
                      code, message),
          "application/xml"};
}

bool commence(std::string_view s, std::string_view p) { return s.starts_with(p); }

int hexa_chiffre(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decoder_pourcent(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hexa_chiffre(s[i + 1]);
      int b = hexa_chiffre(s[i + 2]);
      if (a >= 0 && b >= 0) {
        r += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    r += s[i];
  }
  return r;
}

// `garder` lists the bytes besides letters and digits that stay as they are.
std::string encoder_pourcent(std::string_view s, std::string_view garder) {
  static constexpr char chiffres[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || garder.find(static_cast<char>(c)) != std::string_view::npos) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += chiffres[c >> 4];
      r += chiffres[c & 15];
    }
  }
  return r;
}

// What encodeURIComponent keeps.
constexpr std::string_view garde_composant = "-_.!~*'()";

std::string date_utc(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char b[40];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

std::string date_iso(std::int64_t t) { return date_utc(t, "%Y-%m-%dT%H:%M:%S+00:00"); }
std::string date_amz(std::int64_t t) { return date_utc(t, "%Y%m%dT%H%M%SZ"); }

std::optional<std::int64_t> lire_date_amz(const std::string& s) {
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
void couper(const httplib::Request& req) {
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::optional<std::uint64_t> entier(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> texte(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Panne::Corps lire_corps_panne(const std::string& s) {
  if (s == "json") return Panne::Corps::Json;
  if (s == "html") return Panne::Corps::Html;
  if (s == "texte") return Panne::Corps::Texte;
  return Panne::Corps::Normal;
}

Service lire_service(const std::string& s) {
  if (s == "site") return Service::Site;
  if (s == "rest") return Service::Rest;
  if (s == "stockage") return Service::Stockage;
  return Service::Tous;
}

json vue_en_json(const RequeteVue& v) {
  return {{"numero", v.numero}, {"service", nom_service(v.service)}, {"methode", v.methode}, {"hote", v.hote},
          {"chemin", v.chemin}, {"cible", v.cible},                  {"entetes", v.entetes},  {"corps", v.corps},
          {"taille", v.taille}, {"statut", v.statut},                {"coupee", v.coupee}};
}

}  // namespace

const char* nom_service(Service s) {
  switch (s) {
    case Service::Site: return "site";
    case Service::Rest: return "rest";
    case Service::Stockage: return "stockage";
    case Service::Controle: return "controle";
    default: return "tous";
  }
}

std::string SessionEmise::entete_cookie() const {
  std::string r;
  for (const auto& [n, v] : cookies) r += (r.empty() ? "" : "; ") + n + "=" + v;
  return r;
}

struct DoubleService::Etat {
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
  std::mutex verrou_inscription;  // read-modify-write of `files`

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
    std::string encode = encoder_pourcent(s.texte, garde_composant);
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
    texte_session = decoder_pourcent(texte_session);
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
    std::string url = "https://" + o.hote_stockage + encoder_pourcent(chemin, "-_.~/");
    char sep = '?';
    for (auto& [k, v] : p) {
      url += sep + encoder_pourcent(k, "-_.~") + "=" + encoder_pourcent(v, "-_.~");
      sep = '&';
    }
    return url + "&X-Amz-Signature=" + signature;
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
    std::lock_guard l(verrou_inscription);
    std::string maintenant = date_iso(horloge.load());
    Inscrit r;
    if (file_id) {
      json fichiers = base.lire("files");
      bool trouve = false;
      for (auto& f : fichiers) {
        if (!f.is_object() || f.value("id", "") != *file_id) continue;
        if (f.contains("deleted_at") && !f["deleted_at"].is_null()) break;
        r.version = f.value("current_version", 1) + 1;
        f["current_version"] = r.version;
        f["updated_at"] = maintenant;
        f["size_bytes"] = octets;
        f["storage_path"] = chemin;
        trouve = true;
        break;
      }
      if (!trouve) return std::nullopt;
      base.remplacer("files", fichiers);
      r.file_id = *file_id;
    } else {
      r.file_id = uuid_aleatoire();
      base.ajouter("files", json::array({{{"id", r.file_id},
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
    base.ajouter("file_versions", json::array({{{"id", uuid_aleatoire()},
                                                {"file_id", r.file_id},
                                                {"version_no", r.version},
                                                {"size_bytes", octets},
                                                {"contenu_sha256", sha256},
                                                {"storage_path", chemin},
                                                {"created_at", maintenant}}}));
    return r;
  }

  // The live file row and its current (or given) version row.
  std::optional<std::pair<json, json>> fichier(const std::string& id, std::optional<std::uint64_t> version) const {
    json ligne;
    for (const auto& f : base.lire("files"))
      if (f.is_object() && f.value("id", "") == id && (!f.contains("deleted_at") || f["deleted_at"].is_null()))
        ligne = f;
    if (ligne.is_null()) return std::nullopt;
    std::uint64_t voulue = version ? *version : ligne.value("current_version", 1u);
    for (const auto& v : base.lire("file_versions"))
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

// ---- request handling ---------------------------------------------------

void DoubleService::Etat::servir(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* lecteur) {
  std::string hote = texte::minuscules_ascii(req.get_header_value("Host"));
  if (auto dp = hote.rfind(':'); dp != std::string::npos && hote.find(']') == std::string::npos)
    hote.resize(dp);
  Service s = classer(hote, req.path);

  RequeteVue vue;
  vue.service = s;
  vue.methode = req.method;
  vue.hote = hote;
  vue.chemin = req.path;
  vue.cible = req.target;
  for (const auto& [k, v] : req.headers) vue.entetes[texte::minuscules_ascii(k)] = v;
  {
    std::lock_guard l(verrou);
    vue.numero = ++numero;
  }

  auto panne = prendre_panne(s, req.method, req.path);
  std::optional<std::size_t> coupe_requete = panne ? panne->p.couper_requete_apres : std::nullopt;

  std::string corps;
  bool coupee = false;
  if (lecteur != nullptr) {
    (*lecteur)([&](const char* d, std::size_t n) {
      if (coupe_requete && corps.size() + n >= *coupe_requete) {
        corps.append(d, *coupe_requete - corps.size());
        coupee = true;
        return false;
      }
      corps.append(d, n);
      return true;
    });
  } else {
    corps = req.body;
    coupee = coupe_requete.has_value();
  }
  vue.taille = corps.size();
  if (corps.size() <= garde_journal) vue.corps = corps;
  if (coupee) {
    couper(req);
    vue.coupee = true;
    noter(std::move(vue));
    res.status = 500;
    return;
  }

  if (panne && panne->p.delai.count() > 0) std::this_thread::sleep_for(panne->p.delai);

  Reponse r;
  if (panne && panne->statut) {
    r = reponse_panne(panne->p, *panne->statut);
  } else {
    try {
      r = aiguiller(s, req, corps);
    } catch (const std::exception& ex) {
      r = erreur_site(500, std::string("double : ") + ex.what());
    }
    if (panne && panne->p.corps == Panne::Corps::Html) {
      Reponse h = reponse_panne(panne->p, r.statut);
      r.corps = h.corps;
      r.type = h.type;
      r.plage = false;
    } else if (panne && panne->p.corps == Panne::Corps::Texte) {
      r.corps = "ceci n'est pas du JSON";
      r.type = "text/plain; charset=utf-8";
      r.plage = false;
    }
  }
  if (panne && panne->p.ignorer_plage) r.plage = false;
  if (panne && panne->p.retry_after) r.entetes.emplace_back("Retry-After", *panne->p.retry_after);
  if (s == Service::Rest) r.entetes.emplace_back("Access-Control-Allow-Origin", "*");

  for (auto& [k, v] : r.entetes) res.headers.emplace(k, v);
  bool auto_plage = r.plage && !req.ranges.empty();
  res.status = auto_plage ? -1 : r.statut;
  vue.statut = auto_plage ? 206 : r.statut;

  // httplib cuts every body to a requested range; answers that are not the
  // ranged object (errors, faults) go out whole, in chunks, as the real one does.
  bool hors_plage = !auto_plage && !req.ranges.empty() && req.method != "HEAD";
  std::optional<std::size_t> limite = panne ? panne->p.couper_reponse_apres : std::nullopt;
  if (limite || hors_plage) {
    auto contenu = std::make_shared<std::string>(std::move(r.corps));
    auto envoye = std::make_shared<std::size_t>(0);
    const httplib::Request* requete = &req;
    auto ecrire = [contenu, envoye, limite, requete](std::size_t debut, std::size_t longueur,
                                                     httplib::DataSink& puits) {
      std::size_t n = std::min<std::size_t>(longueur, 16 * 1024);
      if (limite && *envoye + n >= *limite) {
        n = *limite - *envoye;
        if (n > 0) puits.write(contenu->data() + debut, n);
        *envoye += n;
        couper(*requete);
        return false;
      }
      puits.write(contenu->data() + debut, n);
      *envoye += n;
      return true;
    };
    if (hors_plage) {
      res.set_chunked_content_provider(r.type, [contenu, ecrire](std::size_t debut, httplib::DataSink& puits) {
        if (debut >= contenu->size()) {
          puits.done();
          return true;
        }
        return ecrire(debut, contenu->size() - debut, puits);
      });
    } else {
      res.set_content_provider(contenu->size(), r.type, ecrire);
    }
    vue.coupee = limite.has_value();
  } else if (req.method == "HEAD") {
    res.set_header("Content-Type", r.type);
    res.set_header("Content-Length", std::to_string(r.corps.size()));
  } else {
    res.set_content(std::move(r.corps), r.type);
  }
  noter(std::move(vue));
}

Reponse DoubleService::Etat::aiguiller(Service s, const httplib::Request& req, const std::string& corps) {
  switch (s) {
    case Service::Controle: return controle(req, corps);
    case Service::Site: return site(req, corps);
    case Service::Rest: return rest(req, corps);
    case Service::Stockage: return stockage(req, corps);
    default: return {421, "hôte inconnu du double", "text/plain; charset=utf-8"};
  }
}

// ---- site ---------------------------------------------------------------

namespace {

std::string page_html(const std::string& titre, const std::string& tete, const std::string& corps) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>{}</title>{}</head>\n<body>{}</body></html>\n",
      titre, tete, corps);
}

constexpr const char* morceau_cadre = "/_next/static/chunks/webpack-3f1c2a9d8e7b6a50.js";
constexpr const char* morceau_page = "/_next/static/chunks/app/login/page-8b2e41d09c7f3a16.js";

}  // namespace

Reponse DoubleService::Etat::site(const httplib::Request& req, const std::string& corps) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  auto html = [](std::string texte) { return Reponse{200, std::move(texte), "text/html; charset=utf-8"}; };

  if (p == "/api/sante") return json_rep(200, {{"ok", true}});
  if (p == "/api/config-bureau") return json_rep(200, {{"url", "https://" + hote_rest()}, {"anonKey", cle_anon}});
  if (p == "/login")
    return html(page_html("Connexion",
                          fmt::format("<script src=\"{}\" async></script><script src=\"{}?v=2\" async></script>",
                                      morceau_cadre, morceau_page),
                          "<main><h1>Connexion</h1><form method=\"post\"><input name=\"email\" type=\"email\">"
                          "<button>Continuer</button></form></main>"));
  if (p == morceau_cadre)
    return {200, "(self.webpackChunk=self.webpackChunk||[]).push([[0],{}]);", "application/javascript"};
  if (p == morceau_page)
    return {200,
            fmt::format("(self.webpackChunk=self.webpackChunk||[]).push([[1],{{1:function(e,t,n){{"
                        "const c=n(2).createBrowserClient(\"https://{}\",\"{}\");e.exports=c}}}}]);",
                        hote_rest(), cle_anon),
            "application/javascript"};
  if (p == "/app/projects") return html(page_html("Projets", "", "<main><h1>Tes projets</h1></main>"));
  if (p == "/desktop") return html(page_html("Vrix pour le bureau", "", "<main><h1>Vrix pour le bureau</h1></main>"));

  if (p == "/auth/callback") {
    std::string code = req.get_param_value("code");
    std::optional<Utilisateur> u;
    FormeCookie f;
    std::size_t longueur;
    {
      std::lock_guard l(verrou);
      if (auto it = codes.find(code); it != codes.end()) u = it->second;
      f = forme;
      longueur = longueur_morceau;
    }
    Reponse r{302, "", "text/plain; charset=utf-8"};
    if (!u || !req.get_param_value("error").empty()) {
      r.entetes.emplace_back("Location", "/login?error=auth");
      return r;
    }
    SessionEmise s = session(*u, 3600, f, longueur);
    std::string nom = "sb-" + o.reference + "-auth-token";
    for (const auto& [n, v] : s.cookies)
      r.entetes.emplace_back("Set-Cookie", n + "=" + v + "; Path=/; Max-Age=34560000; SameSite=Lax; Secure");
    // Chunks of an earlier, longer session would otherwise be read with the new ones.
    std::set<std::string> poses;
    for (const auto& c : s.cookies) poses.insert(c.first);
    for (int i = -1; i < static_cast<int>(s.cookies.size()) + 4; ++i) {
      std::string n = i < 0 ? nom : nom + "." + std::to_string(i);
      if (!poses.contains(n)) r.entetes.emplace_back("Set-Cookie", n + "=; Path=/; Max-Age=0; SameSite=Lax; Secure");
    }
    std::string suite = req.get_param_value("next");
    r.entetes.emplace_back("Location", commence(suite, "/") && !commence(suite, "//") ? suite : "/app/projects");
    return r;
  }

  if (commence(p, "/api/")) {
    bool cookie = commence(p, "/api/depot/") && req.method == "POST";
    auto j = jeton_de(req, cookie);
    JetonLu lu = j ? verifier_jwt(*j, secret, horloge.load()) : JetonLu{};
    if (lu.verdict != Verdict::Valide)
      return erreur_site(401, lu.verdict == Verdict::Expire ? "Session expirée" : "Non authentifié");

    json entree = json::object();
    bool est_json = commence(req.get_header_value("Content-Type"), "application/json");
    if (est_json) {
      entree = json::parse(corps, nullptr, false);
      if (entree.is_discarded()) return erreur_site(400, "JSON illisible");
    }

    if (p == "/api/projet" && m == "POST") {
      auto titre = texte(entree, "titre");
      auto org = texte(entree, "orgId");
      if (!titre || !org) return erreur_site(400, "titre et orgId sont requis");
      std::lock_guard l(verrou_inscription);
      for (const auto& pr : base.lire("projects"))
        if (pr.is_object() && pr.value("title", "") == *titre && pr.value("org_id", "") == *org &&
            (!pr.contains("deleted_at") || pr["deleted_at"].is_null()))
          return json_rep(200, {{"id", pr.value("id", "")}, {"existant", true}});
      std::string id = uuid_aleatoire();
      std::string t = date_iso(horloge.load());
      base.ajouter("projects", json::array({{{"id", id},
                                             {"title", *titre},
                                             {"org_id", *org},
                                             {"slug", id.substr(0, 8)},
                                             {"deleted_at", nullptr},
                                             {"created_at", t},
                                             {"updated_at", t}}}));
      return json_rep(200, {{"id", id}, {"existant", false}});
    }
    if (p == "/api/lire-fichier" && m == "POST") {
      auto id = texte(entree, "fileId");
      if (!id) return erreur_site(400, "fileId est requis");
      auto f = fichier(*id, entier(entree, "versionNo"));
      if (!f) return erreur_site(404, "Fichier introuvable");
      {
        std::lock_guard l(verrou);
        if (projets_interdits.contains(f->first.value("project_id", ""))) return erreur_site(403, "Projet interdit");
      }
      return json_rep(200, {{"url", adresse_signee("GET", f->second.value("storage_path", ""), {}, 3600)}});
    }
    if (p == "/api/depot-morceaux" && m == "POST") return depot_morceaux(entree);
    if (commence(p, "/api/depot/")) {
      std::string reste = p.substr(11);
      auto barre = reste.find('/');
      std::string projet = reste.substr(0, barre);
      std::string suite = barre == std::string::npos ? "" : reste.substr(barre);
      {
        std::lock_guard l(verrou);
        if (projets_interdits.contains(projet)) return erreur_site(403, "Projet interdit");
      }
      return depot(req, corps, projet, suite);
    }
    return erreur_site(404, "Route inconnue");
  }
  return {404, page_html("Introuvable", "", "<h1>404</h1>"), "text/html; charset=utf-8"};
}

Reponse DoubleService::Etat::depot(const httplib::Request& req, const std::string& corps, const std::string& projet,
                                   const std::string& suite) {
  const std::string& m = req.method;
  if (suite.empty() && m == "POST") {
    std::string nom = decoder_pourcent(req.get_header_value("x-nom-fichier"));
    if (nom.empty()) return erreur_site(400, "x-nom-fichier manquant");
    std::string chemin = nouveau_chemin(projet, nom);
    std::string sha = sha256_hexa(corps);
    std::uint64_t octets = corps.size();
    stocker(chemin, corps);
    if (req.get_header_value("x-enregistrer") != "1")
      return json_rep(200, {{"chemin", chemin}, {"octets", octets}, {"sha256", sha}});
    std::optional<std::string> file_id, dossier_id;
    if (req.has_header("x-file-id")) file_id = req.get_header_value("x-file-id");
    if (req.has_header("x-dossier-id")) dossier_id = req.get_header_value("x-dossier-id");
    auto i = inscrire(projet, nom, chemin, octets, sha, file_id, dossier_id, req.get_header_value("x-nature"));
    if (!i) return erreur_site(404, "Fichier introuvable");
    return json_rep(200, reponse_depot(*i, sha, octets, chemin));
  }

  if (suite == "/init" && m == "POST") {
    json e = json::parse(corps, nullptr, false);
    if (!e.is_object()) return erreur_site(400, "JSON illisible");
    auto nom = texte(e, "nom");
    auto sha = texte(e, "sha256");
    auto octets = entier(e, "octets");
    if (!nom || !sha || !octets) return erreur_site(400, "nom, octets et sha256 sont requis");
    auto file_id = texte(e, "fileId");
    auto dossier_id = texte(e, "dossierId");

    // The content may already be there: the same file (or name) at the same digest.
    json deja;
    if (file_id) {
      auto f = fichier(*file_id, std::nullopt);
      if (!f) return erreur_site(404, "Fichier introuvable");
      if (f->second.value("contenu_sha256", "") == *sha) deja = *f->first.find("id");
    } else {
      for (const auto& f : base.lire("files")) {
        if (!f.is_object() || f.value("project_id", "") != projet || f.value("name", "") != *nom) continue;
        if (f.contains("deleted_at") && !f["deleted_at"].is_null()) continue;
        auto v = fichier(f.value("id", ""), std::nullopt);
        if (v && v->second.value("contenu_sha256", "") == *sha) deja = f["id"];
      }
    }
    if (deja.is_string()) {
      auto f = fichier(deja.get<std::string>(), std::nullopt);
      return json_rep(200, {{"aEnvoyer", false},
                            {"fileId", deja},
                            {"version", f->first.value("current_version", 1)},
                            {"sha256", *sha},
                            {"octets", *octets},
                            {"chemin", f->second.value("storage_path", "")}});
    }
    if (*octets <= o.seuil_simple) return json_rep(200, {{"aEnvoyer", true}, {"simple", true}});

    std::lock_guard l(verrou);
    EnvoiDirect* envoi = nullptr;
    for (auto& [id, en] : envois)
      if (en.projet == projet && en.nom == *nom && en.sha256 == *sha && en.octets == *octets && en.file_id == file_id)
        envoi = &en;
    if (envoi == nullptr) {
      EnvoiDirect en;
      en.id = uuid_aleatoire();
      en.projet = projet;
      en.nom = *nom;
      en.sha256 = *sha;
      en.nature = e.value("nature", "autre");
      en.octets = *octets;
      en.taille_morceau = o.taille_morceau;
      en.total = (*octets + o.taille_morceau - 1) / o.taille_morceau;
      en.file_id = file_id;
      en.dossier_id = dossier_id;
      envoi = &(envois[en.id] = std::move(en));
    }
    json morceaux = json::array();
    std::uint64_t recu = 0;
    for (const auto& [n, octs] : envoi->morceaux) {
      morceaux.push_back(n);
      recu += octs.size();
    }
    return json_rep(200, {{"aEnvoyer", true},
                          {"envoiId", envoi->id},
                          {"tailleMorceau", envoi->taille_morceau},
                          {"morceauxTotal", envoi->total},
                          {"recu", recu},
                          {"morceaux", morceaux}});
  }

  if (suite == "/morceau" && m == "PUT") {
    std::string id = req.get_param_value("envoi");
    std::uint64_t n = std::strtoull(req.get_param_value("n").c_str(), nullptr, 10);
    std::lock_guard l(verrou);
    auto it = envois.find(id);
    if (it == envois.end() || it->second.projet != projet) return erreur_site(404, "Envoi inconnu");
    if (n < 1 || n > it->second.total) return erreur_site(400, "Numéro de morceau hors de l'envoi");
    it->second.morceaux[n] = corps;
    return json_rep(200, {{"ok", true}, {"n", n}, {"octets", corps.size()}});
  }

  if (suite == "/fin" && m == "POST") {
    json e = json::parse(corps, nullptr, false);
    auto id = e.is_object() ? texte(e, "envoiId") : std::nullopt;
    if (!id) return erreur_site(400, "envoiId est requis");
    EnvoiDirect en;
    {
      std::lock_guard l(verrou);
      auto it = envois.find(*id);
      if (it == envois.end() || it->second.projet != projet) return erreur_site(404, "Envoi inconnu");
      json manquants = json::array();
      const EnvoiDirect& x = it->second;
      for (std::uint64_t k = 1; k <= x.total; ++k) {
        std::uint64_t attendu = std::min(x.taille_morceau, x.octets - (k - 1) * x.taille_morceau);
        auto mo = x.morceaux.find(k);
        if (mo == x.morceaux.end() || mo->second.size() != attendu) manquants.push_back(k);
      }
      if (!manquants.empty()) return json_rep(409, {{"manquants", manquants}});
      en = std::move(it->second);
      envois.erase(it);
    }
    std::string tout;
    tout.reserve(en.octets);
    for (auto& [k, octs] : en.morceaux) tout += octs;
    std::string sha = sha256_hexa(tout);
    if (sha != en.sha256) return erreur_site(422, "Empreinte différente de celle annoncée");
    std::string chemin = nouveau_chemin(projet, en.nom);
    std::uint64_t octets = tout.size();
    stocker(chemin, std::move(tout));
    auto i = inscrire(projet, en.nom, chemin, octets, sha, en.file_id, en.dossier_id, en.nature);
    if (!i) return erreur_site(404, "Fichier introuvable");
    return json_rep(200, reponse_depot(*i, sha, octets, chemin));
  }
  return erreur_site(404, "Route inconnue");
}

Reponse DoubleService::Etat::depot_morceaux(const json& e) {
  std::string action = e.value("action", "");
  auto projet = texte(e, "projetId");
  if (!projet) return erreur_site(400, "projetId est requis");
  {
    std::lock_guard l(verrou);
    if (projets_interdits.contains(*projet)) return erreur_site(403, "Projet interdit");
  }
  if (action == "ouvrir") {
    auto nom = texte(e, "nom");
    if (!nom || !entier(e, "octets")) return erreur_site(400, "nom et octets sont requis");
    std::string chemin = nouveau_chemin(*projet, *nom);
    std::string id = uuid_aleatoire();
    std::lock_guard l(verrou);
    multiparts[id] = Multipart{chemin, {}};
    return json_rep(200, {{"chemin", chemin}, {"envoiId", id}, {"tailleMorceau", o.taille_morceau}});
  }
  auto id = texte(e, "envoiId");
  auto chemin = texte(e, "chemin");
  if (!id || !chemin) return erreur_site(400, "chemin et envoiId sont requis");
  std::unique_lock l(verrou);
  auto it = multiparts.find(*id);
  if (it == multiparts.end() || it->second.cle != *chemin) return erreur_site(404, "Envoi inconnu");
  if (action == "recus") {
    json recus = json::array();
    for (const auto& [n, octs] : it->second.parts) recus.push_back({{"numero", n}, {"octets", octs.size()}});
    return json_rep(200, {{"recus", recus}});
  }
  if (action == "morceaux") {
    const json& numeros = e.value("numeros", json::array());
    if (!numeros.is_array() || numeros.size() > 8) return erreur_site(400, "numeros : au plus 8 numéros");
    json urls = json::array();
    for (const auto& n : numeros) {
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() < 1) return erreur_site(400, "numéro de morceau invalide");
      urls.push_back({{"numero", n},
                      {"url", adresse_signee("PUT", *chemin,
                                             {{"partNumber", std::to_string(n.get<std::uint64_t>())}, {"uploadId", *id}},
                                             3600)}});
    }
    return json_rep(200, {{"urls", urls}});
  }
  if (action == "terminer") {
    std::uint64_t attendu = 1;
    for (const auto& part : it->second.parts)
      if (part.first != attendu++) return erreur_site(400, "Morceaux manquants dans l'envoi");
    if (it->second.parts.empty()) return erreur_site(400, "Aucun morceau reçu");
    Multipart mp = std::move(it->second);
    multiparts.erase(it);
    l.unlock();
    std::string tout;
    for (auto& part : mp.parts) tout += part.second;
    std::uint64_t octets = tout.size();
    stocker(mp.cle, std::move(tout));
    return json_rep(200, {{"chemin", mp.cle}, {"octets", octets}});
  }
  return erreur_site(400, "action inconnue");
}

// ---- REST interface -------------------------------------------------------

Reponse DoubleService::Etat::rest(const httplib::Request& req, const std::string& corps) {
  if (req.method == "OPTIONS") {
    Reponse r{204, "", "text/plain"};
    r.entetes.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, HEAD, OPTIONS");
    r.entetes.emplace_back("Access-Control-Allow-Headers",
                           "apikey, authorization, content-type, prefer, range, accept-profile, content-profile, x-client-info");
    return r;
  }
  std::string ref = req.get_header_value("Host");
  ref = texte::minuscules_ascii(ref.substr(0, ref.find('.')));
  if (ref != o.reference || !commence(req.path, "/rest/v1/"))
    return json_rep(404, {{"message", "no Route matched with those values"}});

  std::string cle = req.has_header("apikey") ? req.get_header_value("apikey") : req.get_param_value("apikey");
  if (cle.empty())
    return json_rep(401, {{"message", "No API key found in request"},
                          {"hint", "No `apikey` request header or url param was found."}});
  if (cle != cle_anon)
    return json_rep(401, {{"message", "Invalid API key"},
                          {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
  auto j = jeton_de(req, false);
  if (!j) return erreur_postgrest(401, "PGRST302", "Anonymous access is disabled");
  JetonLu lu = verifier_jwt(*j, secret, horloge.load());
  if (lu.verdict == Verdict::Expire) return erreur_postgrest(401, "PGRST303", "JWT expired");
  if (lu.verdict == Verdict::MauvaiseSignature) return erreur_postgrest(401, "PGRST301", "JWSError JWSInvalidSignature");
  if (lu.verdict != Verdict::Valide) return erreur_postgrest(401, "PGRST301", "JWSError (CompactDecodeError Invalid number of parts: Expected 3 parts; got 1)");

  std::string reste = req.path.substr(9);
  if (commence(reste, "rpc/")) return rpc(reste.substr(4), corps, lu.charge);

  std::map<std::string, std::string> entetes;
  for (const auto& [k, v] : req.headers) entetes[texte::minuscules_ascii(k)] = v;
  auto q = req.target.find('?');
  std::string requete = q == std::string::npos ? "" : req.target.substr(q + 1);
  ReponseRest rr = base.traiter(req.method, reste, requete, entetes, corps);
  Reponse r{rr.statut, std::move(rr.corps)};
  for (auto& [k, v] : rr.entetes) {
    if (texte::minuscules_ascii(k) == "content-type")
      r.type = v;
    else
      r.entetes.emplace_back(k, v);
  }
  return r;
}

Reponse DoubleService::Etat::rpc(const std::string& nom, const std::string& corps, const json& charge) {
  json args = corps.empty() ? json::object() : json::parse(corps, nullptr, false);
  if (args.is_discarded())
    return json_rep(400, {{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Empty or invalid json"}});
  Procedure p;
  std::optional<std::pair<int, json>> canned;
  {
    std::lock_guard l(verrou);
    appels[nom].push_back(args);
    if (auto it = procedures.find(nom); it != procedures.end()) p = it->second;
    if (auto it = reponses.find(nom); it != reponses.end()) canned = it->second;
  }
  if (p) {
    ReponseRest rr = p(AppelProcedure{args, charge});
    Reponse r{rr.statut, std::move(rr.corps)};
    for (auto& [k, v] : rr.entetes) r.entetes.emplace_back(k, v);
    return r;
  }
  if (canned) return {canned->first, canned->second.dump()};
  if (nom == "depot_autorise") return json_rep(200, {{"ok", true}});
  if (nom == "register_file") {
    auto projet = texte(args, "p_project");
    auto nom_fichier = texte(args, "p_name");
    auto chemin = texte(args, "p_path");
    if (!projet || !nom_fichier || !chemin)
      return json_rep(400, {{"code", "PGRST202"}, {"details", nullptr}, {"hint", nullptr},
                            {"message", "p_project, p_name et p_path sont requis"}});
    auto objet = lire_objet(*chemin);
    std::string sha = objet ? sha256_hexa(*objet) : "";
    std::uint64_t octets = entier(args, "p_size").value_or(objet ? objet->size() : 0);
    auto i = inscrire(*projet, *nom_fichier, *chemin, octets, sha, std::nullopt, texte(args, "p_folder"),
                      texte(args, "p_kind").value_or("audio"));
    return json_rep(200, {{"id", i ? i->file_id : ""}});
  }
  return {200, "null"};
}

// ---- object store ---------------------------------------------------------

Reponse DoubleService::Etat::stockage(const httplib::Request& req, const std::string& corps) {
  std::string prefixe = "/" + o.seau + "/";
  if (!commence(req.path, prefixe)) return erreur_s3(404, "NoSuchBucket", "The specified bucket does not exist");
  std::string cle = req.path.substr(prefixe.size());

  std::vector<std::pair<std::string, std::string>> p;
  std::string signature;
  for (const auto& [k, v] : req.params) {
    if (k == "X-Amz-Signature")
      signature = v;
    else
      p.emplace_back(k, v);
  }
  if (signature.empty()) return erreur_s3(403, "AccessDenied", "Access Denied");
  if (hexa(hmac_sha256(secret, requete_canonique(req.method, req.path, p))) != signature)
    return erreur_s3(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.");
  auto date = lire_date_amz(req.get_param_value("X-Amz-Date"));
  std::int64_t duree = std::strtoll(req.get_param_value("X-Amz-Expires").c_str(), nullptr, 10);
  if (!date || *date + duree < horloge.load()) return erreur_s3(403, "AccessDenied", "Request has expired");

  if (req.method == "GET" || req.method == "HEAD") {
    auto objet = lire_objet(cle);
    if (!objet) return erreur_s3(404, "NoSuchKey", "The specified key does not exist.");
    Reponse r{200, *objet, "application/octet-stream"};
    r.plage = true;
    r.entetes.emplace_back("ETag", "\"" + md5_hexa(*objet) + "\"");
    r.entetes.emplace_back("Accept-Ranges", "bytes");
    return r;
  }
  if (req.method == "PUT") {
    Reponse r{200, "", "text/plain"};
    r.entetes.emplace_back("ETag", "\"" + md5_hexa(corps) + "\"");
    if (req.has_param("uploadId")) {
      std::uint64_t n = std::strtoull(req.get_param_value("partNumber").c_str(), nullptr, 10);
      if (n < 1 || n > 10000) return erreur_s3(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
      std::lock_guard l(verrou);
      auto it = multiparts.find(req.get_param_value("uploadId"));
      if (it == multiparts.end() || it->second.cle != cle)
        return erreur_s3(404, "NoSuchUpload", "The specified multipart upload does not exist.");
      it->second.parts[n] = corps;
      return r;
    }
    stocker(cle, corps);
    return r;
  }
  return erreur_s3(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

// ---- control routes -------------------------------------------------------

namespace {

Panne lire_panne(const json& j) {
  Panne p;
  p.methode = j.value("methode", "");
  p.service = lire_service(j.value("service", ""));
  p.chemin = j.value("chemin", "");
  if (j.contains("statuts") && j["statuts"].is_array())
    for (const auto& s : j["statuts"]) p.statuts.push_back(s.get<int>());
  p.delai = std::chrono::milliseconds(j.value("delai_ms", 0));
  if (j.contains("couper_requete_apres")) p.couper_requete_apres = j["couper_requete_apres"].get<std::size_t>();
  if (j.contains("couper_reponse_apres")) p.couper_reponse_apres = j["couper_reponse_apres"].get<std::size_t>();
  if (j.contains("retry_after")) p.retry_after = j["retry_after"].get<std::string>();
  p.corps = lire_corps_panne(j.value("corps", ""));
  p.titre_html = j.value("titre_html", "");
  p.ignorer_plage = j.value("ignorer_plage", false);
  p.fois = j.value("fois", 0);
  return p;
}

Utilisateur lire_utilisateur(const json& j) { return {j.value("id", ""), j.value("email", "")}; }

FormeCookie lire_forme(const json& j) { return j.value("forme", "base64") == "json" ? FormeCookie::Json : FormeCookie::Base64; }

}  // namespace

json DoubleService::Etat::etat_json() const {
  return {{"site", proprietaire->site()},
          {"rest", proprietaire->adresse_rest()},
          {"temps_reel", proprietaire->adresse_temps_reel()},
          {"port", port},
          {"port_wss", port_wss},
          {"ac", certs.ac.string()},
          {"reference", o.reference},
          {"domaine", o.domaine},
          {"hote_stockage", o.hote_stockage},
          {"cle_anon", cle_anon},
          {"maintenant", horloge.load()},
          {"variables", proprietaire->variables_essai()}};
}

Reponse DoubleService::Etat::controle(const httplib::Request& req, const std::string& corps) {
  const std::string chemin = req.path.substr(std::string("/__double").size());
  const std::string& m = req.method;
  json e = corps.empty() ? json::object() : json::parse(corps, nullptr, false);
  bool brut = commence(chemin, "/objets");
  if (e.is_discarded() && !brut) return erreur_site(400, "JSON illisible");
  DoubleService& d = *proprietaire;
  auto ok = [] { return json_rep(200, {{"ok", true}}); };

  if (chemin == "/etat" && m == "GET") return json_rep(200, etat_json());
  if (commence(chemin, "/tables")) {
    std::string table = chemin.size() > 8 ? chemin.substr(8) : "";
    if (table.empty() && m == "DELETE") {
      base.vider();
      return ok();
    }
    if (table.empty()) return erreur_site(404, "table manquante");
    if (m == "GET") return json_rep(200, base.lire(table));
    if (!e.is_array()) return erreur_site(400, "un tableau de lignes est attendu");
    if (m == "PUT") base.remplacer(table, e);
    else if (m == "POST") d.ajouter(table, e);
    else return erreur_site(405, "méthode");
    return ok();
  }
  if (chemin == "/relations" && m == "POST") {
    base.declarer_relation(e.value("parent", ""), e.value("enfant", ""), e.value("colonne", ""));
    return ok();
  }
  if (commence(chemin, "/procedures/")) {
    std::string nom = chemin.substr(12);
    if (m == "GET") return json_rep(200, d.appels(nom));
    if (m == "PUT") {
      d.reponse_procedure(nom, e.value("statut", 200), e.value("corps", json(nullptr)));
      return ok();
    }
    if (m == "DELETE") {
      std::lock_guard l(verrou);
      reponses.erase(nom);
      procedures.erase(nom);
      return ok();
    }
  }
  if (chemin == "/journal") {
    if (m == "DELETE") {
      d.vider_journal();
      return ok();
    }
    json j = json::array();
    for (const auto& v : d.journal()) j.push_back(vue_en_json(v));
    return json_rep(200, j);
  }
  if (chemin == "/pannes") {
    if (m == "DELETE") {
      d.vider_pannes();
      return ok();
    }
    if (m == "POST") {
      try {
        for (const auto& p : e.is_array() ? e : json::array({e})) d.ajouter_panne(lire_panne(p));
      } catch (const std::exception& ex) {
        return erreur_site(400, std::string("panne illisible : ") + ex.what());
      }
      return ok();
    }
  }
  if (chemin == "/horloge") {
    if (m == "PUT") d.regler_horloge(e.value("maintenant", d.maintenant()));
    return json_rep(200, {{"maintenant", d.maintenant()}});
  }
  if (chemin == "/horloge/avancer" && m == "POST") {
    d.avancer(e.value("secondes", std::int64_t{0}));
    return json_rep(200, {{"maintenant", d.maintenant()}});
  }
  if (chemin == "/sessions" && m == "POST") {
    SessionEmise s = d.session(lire_utilisateur(e), e.value("duree", std::int64_t{3600}), lire_forme(e),
                               e.value("longueur_morceau", std::size_t{3180}));
    json cookies = json::array();
    for (const auto& [n, v] : s.cookies) cookies.push_back({{"nom", n}, {"valeur", v}});
    return json_rep(200, {{"jeton", s.jeton}, {"texte", s.texte}, {"cookies", cookies},
                          {"entete_cookie", s.entete_cookie()}, {"valeur", s.valeur}});
  }
  if (chemin == "/codes" && m == "POST") {
    d.autoriser_code(e.value("code", ""), lire_utilisateur(e));
    return ok();
  }
  if (chemin == "/cookie" && m == "PUT") {
    d.regler_cookie(lire_forme(e), e.value("longueur_morceau", std::size_t{3180}));
    return ok();
  }
  if (chemin == "/projets-interdits" && m == "POST") {
    d.interdire_projet(e.value("projet", ""));
    return ok();
  }
  if (chemin == "/objets") {
    std::string cle = req.get_param_value("chemin");
    if (m == "PUT") {
      d.deposer_objet(cle, corps);
      return ok();
    }
    auto ob = d.objet(cle);
    if (!ob) return erreur_site(404, "objet inconnu");
    return json_rep(200, {{"octets", ob->octets}, {"sha256", ob->sha256}});
  }
  if (chemin == "/fichiers" && m == "POST") {
    auto contenu = depuis_base64(e.value("contenu_base64", ""));
    if (!contenu) return erreur_site(400, "contenu_base64 illisible");
    return json_rep(200, {{"fileId", d.publier_fichier(e.value("projet", ""), e.value("nom", ""), *contenu)}});
  }
  if (chemin == "/notifications" && m == "POST") {
    for (const auto& l : e.is_array() ? e : json::array({e})) d.pousser_notification(l);
    return ok();
  }
  if (chemin == "/temps-reel") {
    if (m == "GET") return json_rep(200, {{"canaux", d.canaux_joints()}, {"messages", d.messages_temps_reel()}});
  }
  if (chemin == "/temps-reel/fermer" && m == "POST") {
    d.fermer_canaux();
    return ok();
  }
  if (chemin == "/temps-reel/refus" && m == "PUT") {
    d.refuser_jonctions(e.value("refuser", true));
    return ok();
  }
  return erreur_site(404, "route de contrôle inconnue");
}

// ---- public face ----------------------------------------------------------

namespace {

// The service's tables, the columns its clients name, and the foreign keys
// that embeds go through (the key of `enfant`.`colonne` is named
// "<enfant>_<colonne>_fkey", as the site's own queries hint them).
void declarer_schema(BaseRest& b) {
  const std::map<std::string, std::vector<std::string>> tables = {
      {"projects", {"id", "slug", "org_id", "folder_id", "title", "created_at", "updated_at", "deleted_at"}},
      {"files", {"id", "project_id", "folder_id", "name", "nom_disque", "kind", "size_bytes", "storage_path",
                 "current_version", "created_at", "updated_at", "deleted_at"}},
      {"file_versions", {"id", "file_id", "version_no", "size_bytes", "contenu_sha256", "storage_path", "created_at"}},
      {"file_folders", {"id", "project_id", "parent_id", "name", "created_at", "deleted_at"}},
      {"project_folders", {"id", "org_id", "name"}},
      {"organizations", {"id", "name"}},
      {"organization_members", {"id", "org_id", "user_id", "role"}},
      {"contacts", {"id", "name"}},
      {"project_contacts", {"id", "project_id", "contact_id"}},
      {"notifications", {"id", "user_id", "title", "body", "created_at"}},
      {"bookings", {"id", "org_id", "created_at"}},
      {"booking_projects", {"id", "booking_id", "project_id"}},
      {"sessions_en_etoile", {"id", "project_id"}},
      {"evenements_projet", {"id", "project_id", "created_at"}},
      {"profiles", {"id", "email"}},
  };
  for (const auto& [t, colonnes] : tables) b.declarer_colonnes(t, colonnes);
  b.declarer_relation("organizations", "projects", "org_id");
  b.declarer_relation("project_folders", "projects", "folder_id");
  b.declarer_relation("projects", "files", "project_id");
  b.declarer_relation("file_folders", "files", "folder_id");
  b.declarer_relation("files", "file_versions", "file_id");
  b.declarer_relation("projects", "file_folders", "project_id");
  b.declarer_relation("organizations", "organization_members", "org_id");
  b.declarer_relation("projects", "project_contacts", "project_id");
  b.declarer_relation("contacts", "project_contacts", "contact_id");
  b.declarer_relation("bookings", "booking_projects", "booking_id");
  b.declarer_relation("projects", "booking_projects", "project_id");
}

}  // namespace

DoubleService::DoubleService(Options options) : e_(std::make_unique<Etat>()) {
  declarer_schema(e_->base);
  e_->o = std::move(options);
  e_->proprietaire = this;
  e_->secret = e_->o.secret.empty() ? uuid_aleatoire() + uuid_aleatoire() : e_->o.secret;
  e_->horloge = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t t = e_->horloge.load();
  e_->cle_anon = signer_jwt(
      {{"iss", "supabase"}, {"ref", e_->o.reference}, {"role", "anon"}, {"iat", t}, {"exp", t + 10LL * 365 * 86400}},
      e_->secret);
}

DoubleService::~DoubleService() { arreter(); }

Resultat<void> DoubleService::demarrer() {
  Etat& e = *e_;
  if (e.serveur) return {};
  // A cut connection must not kill the process that hosts the double.
  std::signal(SIGPIPE, SIG_IGN);
  auto c = generer_certificats(e.o.dossier_certificats,
                               {e.o.hote_site, "*." + e.o.domaine, e.o.hote_stockage, "localhost"}, {"127.0.0.1"});
  if (!c) return Erreur(c.error());
  e.certs = *c;

  BIO* bc = BIO_new_mem_buf(e.certs.certificat_pem.data(), static_cast<int>(e.certs.certificat_pem.size()));
  X509* x = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
  BIO_free(bc);
  BIO* bk = BIO_new_mem_buf(e.certs.cle_pem.data(), static_cast<int>(e.certs.cle_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
  BIO_free(bk);
  if (x == nullptr || k == nullptr) return Erreur("certificat du double illisible");
  e.serveur = std::make_unique<httplib::SSLServer>(x, k);
  X509_free(x);
  EVP_PKEY_free(k);
  if (!e.serveur->is_valid()) return Erreur("serveur HTTPS du double invalide");

  httplib::SSLServer& s = *e.serveur;
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_timeout(2);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
  auto simple = [&e](const httplib::Request& req, httplib::Response& res) { e.servir(req, res, nullptr); };
  auto lu = [&e](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    e.servir(req, res, &r);
  };
  const std::string tout = ".*";
  s.Get(tout, simple);
  s.Options(tout, simple);
  s.Post(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Put(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Patch(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Delete(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Post(tout, httplib::Server::Handler(simple));
  s.Put(tout, httplib::Server::Handler(simple));
  s.Patch(tout, httplib::Server::Handler(simple));
  s.Delete(tout, httplib::Server::Handler(simple));

  e.port = s.bind_to_any_port("127.0.0.1");
  if (e.port <= 0) return Erreur("le double n'a pas pu écouter sur 127.0.0.1");
  e.fil = std::thread([&s] { s.listen_after_bind(); });

  e.temps_reel = std::make_unique<TempsReel>(TempsReel::Config{
      e.certs.certificat_pem, e.certs.cle_pem, [&e](std::string_view cle) { return cle == e.cle_anon; },
      [&e](std::string_view j) { return verifier_jwt(j, e.secret, e.horloge.load()); }});
  e.port_wss = e.temps_reel->demarrer();
  if (e.port_wss <= 0) return Erreur("le canal temps réel du double n'a pas pu écouter");
  return {};
}

void DoubleService::arreter() {
  Etat& e = *e_;
  if (e.temps_reel) e.temps_reel->arreter();
  if (e.serveur) {
    e.serveur->stop();
    if (e.fil.joinable()) e.fil.join();
    e.serveur.reset();
  }
}

int DoubleService::port() const { return e_->port; }
int DoubleService::port_wss() const { return e_->port_wss; }
std::string DoubleService::site() const { return "https://" + e_->o.hote_site + ":" + std::to_string(e_->port); }
std::string DoubleService::hote_rest() const { return e_->hote_rest(); }
std::string DoubleService::adresse_rest() const { return "https://" + e_->hote_rest() + "/rest/v1"; }
std::string DoubleService::adresse_temps_reel() const {
  return "wss://" + e_->hote_rest() + "/realtime/v1/websocket";
}
std::filesystem::path DoubleService::ac() const { return e_->certs.ac; }
const std::string& DoubleService::reference() const { return e_->o.reference; }
const std::string& DoubleService::cle_anon() const { return e_->cle_anon; }
const std::string& DoubleService::secret() const { return e_->secret; }

std::map<std::string, std::string> DoubleService::variables_essai() const {
  std::string vers = "127.0.0.1:" + std::to_string(e_->port);
  std::string hotes = hote_rest() + ":443=" + vers + "," + e_->o.hote_stockage + ":443=" + vers + ",wss://" +
                      hote_rest() + ":443=127.0.0.1:" + std::to_string(e_->port_wss);
  return {{"VRIX_TEST_SITE", site()},
          {"VRIX_TEST_DOMAINE", e_->o.domaine},
          {"VRIX_TEST_AC", e_->certs.ac.string()},
          {"VRIX_TEST_HOTES", hotes}};
}

Reglages DoubleService::reglages() const {
  auto v = variables_essai();
  Reglages r = Reglages::de_construction();
  r.site = v["VRIX_TEST_SITE"];
  r.domaine_supabase = v["VRIX_TEST_DOMAINE"];
  r.ac_essai = e_->certs.ac;
  r.hotes = Reglages::lire_hotes(v["VRIX_TEST_HOTES"]);
  return r;
}

std::vector<std::string> DoubleService::connexions_curl() const {
  std::string vers = "127.0.0.1:" + std::to_string(e_->port);
  return {hote_rest() + ":443:" + vers, e_->o.hote_stockage + ":443:" + vers};
}

std::int64_t DoubleService::maintenant() const { return e_->horloge.load(); }
void DoubleService::regler_horloge(std::int64_t secondes) { e_->horloge = secondes; }
void DoubleService::avancer(std::int64_t secondes) { e_->horloge += secondes; }

std::string DoubleService::jeton(const Utilisateur& u, std::int64_t duree) const { return e_->jeton(u, duree); }
SessionEmise DoubleService::session(const Utilisateur& u, std::int64_t duree, FormeCookie forme,
                                   std::size_t longueur_morceau) const {
  return e_->session(u, duree, forme, longueur_morceau);
}
void DoubleService::autoriser_code(const std::string& code, const Utilisateur& u) {
  std::lock_guard l(e_->verrou);
  e_->codes[code] = u;
}
void DoubleService::regler_cookie(FormeCookie forme, std::size_t longueur_morceau) {
  std::lock_guard l(e_->verrou);
  e_->forme = forme;
  e_->longueur_morceau = longueur_morceau;
}

BaseRest& DoubleService::base() { return e_->base; }

void DoubleService::ajouter(const std::string& table, const nlohmann::json& lignes) {
  json tableau = lignes.is_array() ? lignes : json::array({lignes});
  e_->base.ajouter(table, tableau);
  if (e_->temps_reel)
    for (const auto& l : tableau) e_->temps_reel->pousser(table, l);
}

void DoubleService::procedure(const std::string& nom, Procedure p) {
  std::lock_guard l(e_->verrou);
  e_->procedures[nom] = std::move(p);
}
void DoubleService::reponse_procedure(const std::string& nom, int statut, nlohmann::json corps) {
  std::lock_guard l(e_->verrou);
  e_->reponses[nom] = {statut, std::move(corps)};
}
std::vector<nlohmann::json> DoubleService::appels(const std::string& nom) const {
  std::lock_guard l(e_->verrou);
  auto it = e_->appels.find(nom);
  return it == e_->appels.end() ? std::vector<nlohmann::json>{} : it->second;
}
void DoubleService::interdire_projet(const std::string& projet) {
  std::lock_guard l(e_->verrou);
  e_->projets_interdits.insert(projet);
}

std::optional<ObjetStocke> DoubleService::objet(const std::string& chemin) const {
  auto o = e_->lire_objet(chemin);
  if (!o) return std::nullopt;
  return ObjetStocke{o->size(), sha256_hexa(*o)};
}
std::string DoubleService::contenu_objet(const std::string& chemin) const {
  auto o = e_->lire_objet(chemin);
  return o ? *o : std::string{};
}
void DoubleService::deposer_objet(const std::string& chemin, std::string octets) {
  e_->stocker(chemin, std::move(octets));
}
std::string DoubleService::publier_fichier(const std::string& projet, const std::string& nom, std::string octets) {
  std::string chemin = e_->nouveau_chemin(projet, nom);
  std::string sha = sha256_hexa(octets);
  std::uint64_t taille = octets.size();
  e_->stocker(chemin, std::move(octets));
  return e_->inscrire(projet, nom, chemin, taille, sha, std::nullopt, std::nullopt, "piste")->file_id;
}
std::string DoubleService::adresse_signee(const std::string& methode, const std::string& chemin,
                                          const std::vector<std::pair<std::string, std::string>>& parametres,
                                          std::int64_t duree) const {
  return e_->adresse_signee(methode, chemin, parametres, duree);
}

void DoubleService::ajouter_panne(Panne p) {
  Etat::PanneActive a{std::move(p), std::nullopt, 0};
  if (!a.p.chemin.empty()) a.motif.emplace(a.p.chemin, std::regex::ECMAScript);
  std::lock_guard l(e_->verrou);
  e_->pannes.push_back(std::move(a));
}
void DoubleService::vider_pannes() {
  std::lock_guard l(e_->verrou);
  e_->pannes.clear();
}
std::vector<RequeteVue> DoubleService::journal() const {
  std::lock_guard l(e_->verrou);
  return e_->journal;
}
void DoubleService::vider_journal() {
  std::lock_guard l(e_->verrou);
  e_->journal.clear();
}

void DoubleService::pousser_notification(const nlohmann::json& ligne) {
  if (e_->temps_reel) e_->temps_reel->pousser("notifications", ligne);
}
void DoubleService::fermer_canaux() {
  if (e_->temps_reel) e_->temps_reel->fermer_canaux();
}
void DoubleService::refuser_jonctions(bool refuser) {
  if (e_->temps_reel) e_->temps_reel->refuser_jonctions(refuser);
}
std::size_t DoubleService::canaux_joints() const { return e_->temps_reel ? e_->temps_reel->canaux_joints() : 0; }
bool DoubleService::attendre_canaux(std::size_t n, std::chrono::milliseconds limite) const {
  return e_->temps_reel && e_->temps_reel->attendre_canaux(n, limite);
}
std::vector<nlohmann::json> DoubleService::messages_temps_reel() const {
  return e_->temps_reel ? e_->temps_reel->messages_recus() : std::vector<nlohmann::json>{};
}

}  // namespace vrix::essai::double_service
