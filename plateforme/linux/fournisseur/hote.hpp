#pragma once

// The host of the locations on Linux: one process per user keeps the
// registry of locations, runs each one's provider with its replica, and
// answers the domain tool on a private socket, one JSON line each way.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"
#include "plateforme/fournisseur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/linux/fournisseur/montages.hpp"
#include "plateforme/linux/fournisseur/replique.hpp"

namespace vrix::plateforme::fournisseur {

// Every working set is asked again this often, signals or not.
inline constexpr std::chrono::seconds PERIODE_PASSES{300};

// The refusals of the host, in the tool's words.
inline constexpr std::string_view REFUS_DEMARRAGE = "le service des emplacements n'a pas démarré ({})";
inline constexpr std::string_view REFUS_INCONNU = "emplacement inconnu";
inline constexpr std::string_view REFUS_PRIS = "l'emplacement « {} » est déjà pris par une autre activité";

struct OptionsHote {
  std::filesystem::path dossier;  // the registry, and one folder per location
  std::filesystem::path socket;
  Replique::Fabrique fabrique;
  std::shared_ptr<Horloge> horloge;
  Journal journal;
  // The home folder the locations' folders are placed under.
  std::optional<std::filesystem::path> maison;
  // Each step of a client's request or answer waits at most this long, and
  // a host started with no location waits this long for its first client.
  std::chrono::milliseconds delai{2000};
  // Where each location's tree is mounted, with its line in the file
  // manager's bookmarks; none mounts nothing.
  std::shared_ptr<Montages> montages;
};

class Hote {
 public:
  // None when another host already serves this socket.
  static Resultat<std::unique_ptr<Hote>> demarrer(OptionsHote options);
  ~Hote();
  Hote(const Hote&) = delete;
  Hote& operator=(const Hote&) = delete;

  // Blocks until the registry is empty and no client is left.
  void attendre_fin();
  bool fini() const;

  // The answer line to one request line (without its newline).
  std::string repondre(std::string_view requete);

  std::vector<DomaineFournisseur> domaines() const;
  std::shared_ptr<Replique> replique(const std::string& identifiant) const;
  // Asks the location's working set again; every location with none.
  void signaler(std::optional<std::string> identifiant = std::nullopt);
  // Blocks until every pass asked so far has ended.
  void attendre_passes();

 private:
  struct Etat;
  explicit Hote(OptionsHote options);
  void servir(int ecoute, int reveil);
  void conduire();
  void enregistrer_domaines();
  std::filesystem::path dossier_de(const std::string& identifiant) const;
  std::shared_ptr<Replique> ouvrir(const DomaineFournisseur& d);
  nlohmann::json traiter(const nlohmann::json& requete);
  void verifier_fin(std::size_t clients);
  Resultat<void> monter(const DomaineFournisseur& d, const std::shared_ptr<Replique>& r);
  void demonter(const std::string& identifiant);

  OptionsHote options_;
  int ecoute_ = -1;
  int verrou_socket_ = -1;
  int reveil_ = -1;

  mutable std::mutex verrou_;
  std::condition_variable changement_;
  std::vector<DomaineFournisseur> domaines_;
  std::map<std::string, std::shared_ptr<Replique>> repliques_;
  // Removed locations' providers may still have tasks running: kept to the end.
  std::vector<std::shared_ptr<Replique>> retirees_;
  std::set<std::string> a_passer_;
  // The place and name each mounted location is shown under.
  std::map<std::string, std::pair<std::filesystem::path, std::string>> montes_;
  bool en_passe_ = false;
  bool fin_ = false;
  bool arret_ = false;
  std::shared_ptr<Etat> etat_;  // shared with the period's thread
  std::thread serveur_;
  std::thread conducteur_;
};

}  // namespace vrix::plateforme::fournisseur
