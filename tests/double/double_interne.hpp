#pragma once

// Inside the service double: its state and the helpers its faces share. Only
// the double's own sources include this.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The reason phrase of an HTTP status.
const char* motif_http(int statut);

Reponse json_rep(int statut, const json& corps);
// The error bodies of the site, of the REST interface and of the object store.
Reponse erreur_site(int statut, const std::string& message);
Reponse erreur_postgrest(int statut, const char* code, const std::string& message);
Reponse erreur_s3(int statut, const std::string& code, const std::string& message);

bool commence(std::string_view s, std::string_view p);

// A page of the site: its title, what goes in <head>, and the body.
std::string page_html(const std::string& titre, const std::string& tete, const std::string& corps);

// Seconds since the epoch, in UTC: ISO 8601 as the tables hold it, and the
// store's signing form (20240301T100000Z).
std::string date_iso(std::int64_t t);
std::string date_amz(std::int64_t t);
std::optional<std::int64_t> lire_date_amz(const std::string& s);

// A real cut of the TCP connection under the TLS session: the peer sees the
// stream end (or a reset) in the middle of a body.
void couper(const httplib::Request& req);

// A member of a JSON object when it has that type (a non-negative integer).
std::optional<std::uint64_t> entier(const json& j, const char* cle);
std::optional<std::string> texte(const json& j, const char* cle);

// The words of the control routes.
Panne::Corps lire_corps_panne(const std::string& s);
Service lire_service(const std::string& s);
json vue_en_json(const RequeteVue& v);

struct DoubleService::Etat {
  using json = nlohmann::json;
  Options o;
  std::string secret;
  std::string cle_anon;
  Certificats certs;
  std::unique_ptr<httplib::SSLServer> serveur;
  std::thread fil;
  std::atomic<bool> ecoute_finie{false};
  int port = 0;
  int port_wss = 0;
  std::unique_ptr<TempsReel> temps_reel;
  BaseRest base;
  std::atomic<std::int64_t> horloge{0};
  std::atomic<std::uint64_t> seuil_simple{0};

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
    std::optional<std::string> reponse_site;  // the path of a canned answer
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
  std::map<std::string, std::set<std::string>> signatures;  // argument names a registration listed
  std::map<std::string, std::vector<json>> appels;
  std::set<std::string> projets_interdits;
  std::optional<std::string> org_des_projets;  // where /api/projet files a project sent without orgId
  std::map<std::string, VerrouTenu> verrous;     // project id → holder of /api/lock/<id>
  std::map<std::string, std::shared_ptr<const std::string>> objets;
  std::map<std::string, Multipart> multiparts;
  std::map<std::string, EnvoiDirect> envois;
  std::vector<PanneActive> pannes;
  std::vector<RequeteVue> journal;
  std::size_t numero = 0;

  // ---- identities -------------------------------------------------------

  std::string hote_rest() const;
  std::string jeton(const Utilisateur& u, std::int64_t duree) const;
  SessionEmise session(const Utilisateur& u, std::int64_t duree, FormeCookie f, std::size_t longueur) const;

  // The access token of a request: Bearer first, then the session cookie.
  std::optional<std::string> jeton_de(const httplib::Request& req, bool cookie) const;

  // ---- store --------------------------------------------------------------

  std::string requete_canonique(const std::string& methode, const std::string& chemin,
                                std::vector<std::pair<std::string, std::string>> p) const;
  // A presigned address of the store, valid `duree` seconds from the double's clock.
  std::string adresse_signee(const std::string& methode, const std::string& cle,
                             std::vector<std::pair<std::string, std::string>> p, std::int64_t duree) const;
  std::string nouveau_chemin(const std::string& projet, const std::string& nom) const;
  void stocker(const std::string& cle, std::string octets);
  std::shared_ptr<const std::string> lire_objet(const std::string& cle) const;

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
                                  const std::optional<std::string>& dossier_id, const std::string& nature);

  // The live file row and its current (or given) version row, read in one step.
  std::optional<std::pair<json, json>> fichier(const std::string& id, std::optional<std::uint64_t> version) const;
  std::optional<std::pair<json, json>> fichier(const BaseRest::Tables& t, const std::string& id,
                                               std::optional<std::uint64_t> version) const;
  // Where the last walk saw each file and version row: a hint, checked on use,
  // as the service's indexes spare it a walk of every row per read.
  mutable std::mutex verrou_rangs;
  mutable std::map<std::string, std::size_t> rang_fichier;
  mutable std::map<std::pair<std::string, std::uint64_t>, std::size_t> rang_version;
  json reponse_depot(const Inscrit& i, const std::string& sha, std::uint64_t octets, const std::string& chemin) const;

  // ---- faults and log ---------------------------------------------------

  // With `action`, only the faults that name that action; without, only those that name none.
  // With `corps`, only the faults that name a text of the body.
  std::optional<Application> prendre_panne(Service s, const std::string& methode, const std::string& chemin,
                                           const std::string* action = nullptr, const std::string* corps = nullptr);
  static Reponse reponse_panne(const Panne& p, int statut);
  Service classer(const std::string& hote, const std::string& chemin) const;
  void noter(RequeteVue v);

  // ---- request handling -------------------------------------------------

  void servir(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* lecteur);
  Reponse aiguiller(Service s, const httplib::Request& req, const std::string& corps);
  Reponse site(const httplib::Request& req, const std::string& corps);
  Reponse depot(const httplib::Request& req, const std::string& corps, const std::string& projet,
                const std::string& suite);
  Reponse depot_morceaux(const json& corps);
  Reponse verrou_de_projet(const std::string& methode, const std::string& projet, const std::string& utilisateur,
                           const json& corps);
  Reponse rest(const httplib::Request& req, const std::string& corps);
  Reponse rpc(const std::string& methode, const std::string& nom, const std::string& corps, const json& charge);
  // The folder, move and report procedures, on the tables as the site applies
  // them (procedures_site.cpp); none for a name that is not theirs.
  std::optional<Reponse> procedure_du_site(const std::string& nom, const json& args, const json& charge);
  Reponse stockage(const httplib::Request& req, const std::string& corps);
  Reponse controle(const httplib::Request& req, const std::string& corps);
  json etat_json() const;
  DoubleService* proprietaire = nullptr;

  // ---- accounts and the data folder (double_donnees.cpp) -----------------

  struct Compte {
    std::string id, sel, empreinte;  // salted SHA-256 of the password
  };
  std::map<std::string, Compte> comptes;  // by e-mail, under `verrou`
  std::optional<CompteDemo> demo;          // under `verrou`
  std::mutex verrou_donnees;               // one save at a time, and what it last wrote
  std::string donnees_ecrites;
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, std::string>> empreintes;  // key → (object, SHA-256)

  std::optional<Utilisateur> verifier_compte(const std::string& email, const std::string& mot_de_passe) const;
  // Loads the data folder; a damaged file is moved aside and the double starts empty.
  void charger();
  // With a data folder, the signing secret and the time the public key was made,
  // kept there: the key and the sessions a client holds outlive a restart.
  void garder_cle(std::int64_t& emission);
  // Writes the tables, objects and accounts to the data folder when they changed.
  void sauver();
  // The session cookies that sign `u` in on the site, as /auth/callback sets them.
  void poser_session(Reponse& r, const Utilisateur& u) const;
  // The sign-in form and the projects page of tests/double/site/ (double_pages.cpp);
  // none when the path is not theirs or the files are not there.
  std::optional<Reponse> pages_locales(const httplib::Request& req, const std::string& corps,
                                       const std::string& tete_login);
};

}  // namespace vrix::essai::double_service
