#pragma once

// The service's notifications: what the application remembers of them, and
// what it does with each new one, whether the channel pushed it or the
// catch-up found it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::alertes {

namespace fs = std::filesystem;

// One notification, as a row of the service's table gives it.
struct Alerte {
  std::string id;
  std::string type;
  std::string titre;
  std::string quand;
  std::optional<std::string> corps;
  std::optional<std::string> lien;

  bool operator==(const Alerte&) const = default;
};

inline constexpr std::size_t MAX_ANNONCES = 300;
inline constexpr std::size_t MAX_GARDEES = 30;

// The notification state, registered empty at start-up. One lock for the
// four parts: each edit is short, and nothing slow happens under it.
struct Alertes {
  std::optional<std::string> dernier_vu;
  std::vector<std::string> annonces;  // ids already announced, oldest first
  bool question_posee = false;
  std::vector<Alerte> gardees;  // newest first, memory only
};

// What alertes.json holds.
struct SurDisque {
  std::optional<std::string> dernier_vu;
  std::vector<std::string> annonces;
  bool question_posee = false;
};

// A row of the table: none without a string "id" and a string "title".
std::optional<Alerte> lire_notifications(const nlohmann::json& ligne);

// The pages' form: an array of {"id", "type", "titre", "corps", "lien", "quand"}.
nlohmann::ordered_json en_json(const std::vector<Alerte>& alertes);

// alertes.json in the data folder; none without one.
std::optional<fs::path> chemin(Appli& app);

// None when a required key is missing, a key repeats or a value has the wrong type.
std::optional<SurDisque> lire_sur_disque(std::string_view texte);
// Pretty, two spaces, keys dernier_vu, annonces, question_posee.
std::string ecrire_sur_disque(const SurDisque& d);

// Writes alertes.json from the state; a failure is left for the next one.
void enregistrer(Appli& app);

// A copy of the kept notifications, newest first.
std::vector<Alerte> liste(Appli& app);

// Asks once per process for the right to post banners, without waiting.
void autoriser_bannieres(Appli& app);

// One banner (a plain notification outside the bundle); counted either way.
void poser_banniere(Appli& app, const std::string& titre, const std::string& corps,
                    const std::optional<std::string>& lien, std::uint32_t& posees);

// Drops what was already announced, moves the marker, keeps, posts, logs,
// saves and tells the pages. The file is written on the blocking pool.
asio::awaitable<void> annoncer(Appli& app, std::vector<Alerte> alertes);

// ---- The realtime channel.

// What one received text asks of the listening.
struct Message {
  enum class Genre {
    PasJson,       // not a sign of life
    Vie,           // JSON: a sign of life, nothing more
    Notification,  // JSON carrying a row that reads as a notification
    Fin,           // JSON that ends the listening with `fin`
  };
  Genre genre = Genre::PasJson;
  std::optional<Alerte> alerte;
  std::string fin;
};
Message lire_message(std::string_view texte);

// The three messages the program sends, ref as given.
std::string message_jonction(std::string_view utilisateur, std::string_view jeton);
std::string message_battement(std::uint64_t numero);
std::string message_jeton(std::string_view jeton, std::uint64_t numero);

// Listens until the channel ends and answers why; `ouverte` turns true once
// the join is sent. The connection is bounded by 30 s of the app's clock.
asio::awaitable<std::string> ecouter(Appli& app, bool& ouverte);

// ---- The task.

// The unread notifications since the marker, announced; on first launch the
// marker is set to now and nothing is asked.
asio::awaitable<Resultat<void>> rattraper(Appli& app, bool bavard);

// Catches up, listens, backs off, falls back to a check every ten minutes;
// never returns.
asio::awaitable<void> tache(Appli& app);

// RFC 3339 in UTC, the fraction without trailing zeros.
std::string instant_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace vrix::alertes
