#pragma once

// The service double: a loopback stand-in of the online service (site pages
// and routes, the REST interface and its remote procedures, the object store
// behind pre-signed addresses, the realtime channel), with in-memory state
// that tests read and change and faults injected per route.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"
#include "noyau/reglages.hpp"
#include "tests/double/base_rest.hpp"

namespace vrix::essai::double_service {

class TempsReel;

struct Utilisateur {
  std::string id;
  std::string email;
};

// How the session cookie's value is written before it is cut into chunks.
enum class FormeCookie { Json, Base64 };

struct SessionEmise {
  std::string jeton;     // the access token
  nlohmann::json valeur;  // the session object
  std::string texte;     // JSON text or "base64-" followed by base64url
  std::vector<std::pair<std::string, std::string>> cookies;  // name, value as sent
  std::string entete_cookie() const;                          // "name=value; …"
};

// Which part of the service a request reached, told apart by its Host.
enum class Service { Tous, Site, Rest, Stockage, Controle };

struct Panne {
  std::string methode;              // empty: any method
  Service service = Service::Tous;
  std::string chemin;               // ECMAScript pattern over the whole path; empty: any
  std::vector<int> statuts;         // one per matching request, in order
  std::chrono::milliseconds delai{0};
  std::optional<std::size_t> couper_requete_apres;  // body bytes received, then the connection is cut
  std::optional<std::size_t> couper_reponse_apres;  // body bytes sent, then the connection is cut
  std::optional<std::string> retry_after;
  enum class Corps { Normal, Json, Html, Texte } corps = Corps::Normal;
  std::string titre_html;           // the <title> of the HTML error page
  bool ignorer_plage = false;       // a ranged read gets 200 and the whole body
  bool sans_etag = false;           // the answer goes without its ETag, as some stores send it
  // A ranged read gets 206 from this offset of the object, whatever it asked,
  // and at most this many bytes (the Content-Range says so).
  std::optional<std::uint64_t> plage_depuis;
  std::optional<std::uint64_t> plage_octets;
  // These bytes in place of the route's answer, with the fault's status or
  // the route's, and this content type (JSON when none is given).
  std::optional<std::string> corps_donne;
  std::optional<std::string> type_donne;
  // Headers sent with the given bytes (a redirect's Location).
  std::vector<std::pair<std::string, std::string>> entetes_donnes;
  // The answer's body never ends: the route's bytes (or the given ones) sent
  // again and again, in chunks, until the client leaves.
  bool corps_sans_fin = false;
  int fois = 0;                     // requests it applies to; 0: max(1, statuts); -1: every request
  // Only requests whose JSON body has this `action` (the steps of
  // /api/depot-morceaux share one path); matched once the body is in, so
  // such a fault cannot cut the request it matches.
  std::optional<std::string> action;
  // Only requests whose body holds this text (one file's read among several
  // at once); matched once the body is in, like `action`, and never with it.
  std::optional<std::string> corps_contient;
  // Gets the route's own JSON answer and gives the one to send, so that a
  // test can bend an answer and keep the double's real signed addresses.
  std::function<nlohmann::json(nlohmann::json)> reecrire;
  // Run once the body is in, before the delay and the answer, on the
  // double's thread: a test acts while the request is held.
  std::function<void()> pendant{};
};

struct RequeteVue {
  std::size_t numero = 0;
  Service service = Service::Tous;
  std::string methode;
  std::string hote;
  std::string chemin;
  std::string cible;                            // path and query as sent
  std::map<std::string, std::string> entetes;   // lower-case names
  std::string corps;                            // kept up to 64 KiB
  std::size_t taille = 0;                       // bytes of the body received
  int statut = 0;
  bool coupee = false;
  // When its head was in, and when its answer went to the HTTP layer (or it
  // was cut): the requests a double held at once overlap here.
  std::chrono::steady_clock::time_point arrivee{};
  std::chrono::steady_clock::time_point reponse{};
};

// The most requests among `vues` that the double held at the same time.
std::size_t simultanees_max(const std::vector<RequeteVue>& vues);

// Who holds a project's lock on the site.
struct VerrouTenu {
  std::string appareil;
  std::string logiciel;
  std::string depuis;  // ISO 8601 on the double's clock
  std::string utilisateur;  // the holder's token subject; empty: someone elsewhere
  bool operator==(const VerrouTenu&) const = default;
};

struct AppelProcedure {
  nlohmann::json arguments;
  nlohmann::json jeton;  // the payload of the caller's token
};
using Procedure = std::function<ReponseRest(const AppelProcedure&)>;

struct ObjetStocke {
  std::uint64_t octets = 0;
  std::string sha256;
};

struct Options {
  std::filesystem::path dossier_certificats;  // required: the CA and server certificates go there
  int port = 0;                               // the HTTPS port; 0: any free one
  std::string hote_site = "localhost";
  std::string domaine = "supabase.test";
  std::string reference = "vrixdoubleessai00001";
  std::string hote_stockage = "stockage.vrix.test";
  std::string seau = "vrix";
  std::string secret;  // empty: a random one, kept in the data folder when there is one
  std::uint64_t seuil_simple = 8u << 20;    // direct uploads up to this size go whole
  std::uint64_t taille_morceau = 8u << 20;  // part size handed out by both parted protocols
  // The REST interface's "max rows": the most rows one read returns; none: no cap.
  std::optional<std::size_t> lignes_max = BaseRest::LIGNES_MAX;
  // Where the tables, stored objects and accounts are kept across runs; empty: in memory only.
  std::filesystem::path dossier_donnees;
};

// The account the local service seeds for a newcomer.
struct CompteDemo {
  std::string email;
  std::string mot_de_passe;
};

class DoubleService {
 public:
  explicit DoubleService(Options options);
  ~DoubleService();
  DoubleService(const DoubleService&) = delete;
  DoubleService& operator=(const DoubleService&) = delete;

  Resultat<void> demarrer();
  void arreter();

  // Where it listens and what clients need to reach it.
  int port() const;
  int port_wss() const;
  std::string site() const;                // https://<site host>:<port>
  std::string hote_rest() const;           // <ref>.<domain>
  std::string adresse_rest() const;        // https://<ref>.<domain>/rest/v1
  std::string adresse_temps_reel() const;  // wss://<ref>.<domain>/realtime/v1/websocket
  std::filesystem::path ac() const;
  const std::string& reference() const;
  const std::string& cle_anon() const;
  const std::string& secret() const;
  // VRIX_TEST_SITE, VRIX_TEST_DOMAINE, VRIX_TEST_REFERENCE, VRIX_TEST_AC,
  // VRIX_TEST_HOTES.
  std::map<std::string, std::string> variables_essai() const;
  Reglages reglages() const;
  // libcurl CURLOPT_CONNECT_TO entries for the REST and store hosts.
  std::vector<std::string> connexions_curl() const;

  // The double's own clock, seconds since 1970; it only moves when told.
  std::int64_t maintenant() const;
  void regler_horloge(std::int64_t secondes);
  void avancer(std::int64_t secondes);

  // Sessions. `duree` is the token's life from the double's clock (negative: already expired).
  std::string jeton(const Utilisateur& u, std::int64_t duree = 3600) const;
  SessionEmise session(const Utilisateur& u, std::int64_t duree = 3600, FormeCookie forme = FormeCookie::Base64,
                       std::size_t longueur_morceau = 3180) const;
  // /auth/callback?code=<code> signs this user in; unknown codes are refused.
  void autoriser_code(const std::string& code, const Utilisateur& u);
  // The cookie form and chunk length that /auth/callback uses.
  void regler_cookie(FormeCookie forme, std::size_t longueur_morceau);

  // Tables of the REST interface.
  BaseRest& base();
  // Appends rows; rows of `notifications` are pushed to the realtime channel too.
  void ajouter(const std::string& table, const nlohmann::json& lignes);

  // Remote procedures: a handler per name, or a canned answer. A name nobody
  // registered answers 404 "PGRST202". With `arguments`, a call whose key set
  // is not exactly those names answers the same 404; without, the names an
  // earlier registration or the built-in gave still apply, else any key set.
  void procedure(const std::string& nom, Procedure p);
  void procedure(const std::string& nom, std::vector<std::string> arguments, Procedure p);
  void reponse_procedure(const std::string& nom, int statut, nlohmann::json corps,
                         std::optional<std::vector<std::string>> arguments = std::nullopt);
  // Back to what the double does by itself: the built-in, else unknown.
  void oublier_procedure(const std::string& nom);
  // Arguments of the calls a procedure answered, in order (refused calls are only in the journal).
  std::vector<nlohmann::json> appels(const std::string& nom) const;
  // The REST interface's "max rows"; none: no cap.
  void regler_lignes_max(std::optional<std::size_t> lignes_max);
  // Site routes of this project answer 403.
  void interdire_projet(const std::string& projet);
  // The organisation in which /api/projet files a project asked for without
  // "orgId"; until it is named, such a request is refused (400).
  void organisation_des_projets(const std::string& org);
  // A canned answer at a site path (the query left aside), before any route:
  // this status, content type and bytes, whatever the method, until it is
  // forgotten. A fault of its own (`corps_donne`), after the other faults.
  void reponse_site(const std::string& chemin, int statut, std::string type, std::string octets,
                    std::vector<std::pair<std::string, std::string>> entetes = {});
  void oublier_reponse_site(const std::string& chemin);
  // The lock of `projet` held elsewhere (by nobody this double signed in),
  // from the double's clock now.
  void tenir_verrou(const std::string& projet, const std::string& appareil, const std::string& logiciel);
  std::optional<VerrouTenu> verrou(const std::string& projet) const;

  // Object store.
  std::optional<ObjetStocke> objet(const std::string& chemin) const;
  std::string contenu_objet(const std::string& chemin) const;
  void deposer_objet(const std::string& chemin, std::string octets);
  // Every stored object goes (the file rows stay).
  void vider_objets();
  // Direct uploads up to this size are answered `simple`.
  void regler_seuil_simple(std::uint64_t octets);
  // A stored file: object, `files` row and `file_versions` row; gives the file id.
  std::string publier_fichier(const std::string& projet, const std::string& nom, std::string octets);
  // A new version of a stored file, as an upload from elsewhere makes it: new
  // object, `file_versions` row, `current_version` raised. Gives the version;
  // none for a file that is not there or is deleted.
  std::optional<std::uint64_t> publier_version(const std::string& fichier, std::string octets);
  // A pre-signed address of the store, valid `duree` seconds of the double's clock.
  std::string adresse_signee(const std::string& methode, const std::string& chemin,
                             const std::vector<std::pair<std::string, std::string>>& parametres = {},
                             std::int64_t duree = 3600) const;

  // Accounts of the site's sign-in form (POST /login).
  void ajouter_compte(const Utilisateur& u, const std::string& mot_de_passe);
  // Seeds the demonstration account once (a user, an organisation, two
  // projects with a Live set, WAV files and a mix); gives its e-mail and password.
  CompteDemo semer_demo();
  // Writes the data folder now (it is also written after every change a request makes).
  void sauver();

  // Faults and the request log.
  void ajouter_panne(Panne p);
  void vider_pannes();
  std::vector<RequeteVue> journal() const;
  void vider_journal();

  // Realtime channel.
  void pousser_notification(const nlohmann::json& ligne);
  void fermer_canaux();
  void refuser_jonctions(bool refuser);
  // The realtime endpoint's misbehaviours, as its own `TempsReel` names them.
  double_service::TempsReel* temps_reel();
  std::size_t canaux_joints() const;
  bool attendre_canaux(std::size_t n, std::chrono::milliseconds limite) const;
  std::vector<nlohmann::json> messages_temps_reel() const;

  struct Etat;

 private:
  std::unique_ptr<Etat> e_;
};

const char* nom_service(Service s);

}  // namespace vrix::essai::double_service
