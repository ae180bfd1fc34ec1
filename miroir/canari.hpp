#pragma once

// The daily disk-versus-site check's records: the count of a local project
// folder, the result kept in canari.json, and its one sentence for the user.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::canari {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_BILAN = "canari.json";

struct Compte {
  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  bool operator==(const Compte&) const = default;
};
// Its form in log lines: Compte { fichiers: N, octets: M }.
std::string en_texte(const Compte& compte);

// One project whose counts differ.
struct Ecart {
  std::string dossier{};
  std::string projet{};
  Compte disque{};
  Compte site{};
  bool operator==(const Ecart&) const = default;
};

struct Bilan {
  std::uint64_t quand = 0;
  std::string org{};
  std::uint64_t identiques = 0;
  std::vector<Ecart> ecarts{};
  std::vector<std::string> sans_projet{};
  std::optional<std::string> erreur{};
  std::uint64_t ecarts_de_place = 0;
  bool operator==(const Bilan&) const = default;
};

// The data folder joined with canari.json; the folder is not created.
std::optional<fs::path> chemin_bilan(Appli& app);
// An object (keys in any order, others ignored, `erreur` and
// `ecarts_de_place` optional) or an array of the seven values; none for a
// repeated key, a missing or mistyped value, or anything after the document.
std::optional<Bilan> analyser_bilan(std::string_view texte);
// None when there is no such file or it does not read as a record: the
// caller behaves as before any check.
std::optional<Bilan> lire_bilan(Appli& app);
std::string phrase(const Bilan& bilan);

// Files of non-zero length at any depth below `dossier`, without following a
// link and without the names `commun::nom_ignore` accepts; what cannot be
// read is left out.
Compte compter_disque(const fs::path& dossier);

}  // namespace vrix::canari

namespace vrix::canari {

inline constexpr std::string_view LIBELLE = "Le contrôle se refera";
inline constexpr std::string_view EVENEMENT = "canari";
inline constexpr std::uint64_t AGE_MAX = 86'400;
inline constexpr std::uint64_t AGE_MAX_A_TROIS_HEURES = 72'000;

// Whether a check is due at `maintenant` (seconds since 1970) and this local
// hour: no record, one above a day old, or above 20 hours during the 03:00 hour.
bool controle_du(const std::optional<Bilan>& dernier, std::uint64_t maintenant, int heure_locale);

// The record as canari.json holds it: members in order, two-space indent,
// no line end after the closing brace.
std::string serialiser(const Bilan& bilan);
// Replaced whole: a crash amid the write leaves the previous record.
bool ecrire_bilan(const fs::path& chemin, const Bilan& bilan);

// Every mirrored organisation's folders against the site, merged in the
// order of the mirror states.
asio::awaitable<Bilan> controler(Appli& app);

// One round of the daily task: decides, and when a check is due and a
// folder is followed, checks, writes canari.json, logs and tells the windows.
asio::awaitable<void> tache(Appli& app);

}  // namespace vrix::canari
