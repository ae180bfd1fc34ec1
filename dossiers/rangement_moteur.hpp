#pragma once

// The arrangement engine: where the site files each project, where its
// folder sits on this computer, and the moves between the two. It plans, or
// carries out the moves of one trial project; it never moves on its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/acces.hpp"
#include "service/arbre_du_site.hpp"

namespace vrix {
class Appli;
}

namespace vrix::rangement {

namespace fs = std::filesystem;

inline constexpr std::string_view LIBELLE = "Le rangement se refera";
// A site folder chain longer than this is a loop.
inline constexpr std::size_t NOMS_MAX = 33;
// From this many ambiguous cases on, nothing moves.
inline constexpr std::size_t AMBIGUS_MAX = 6;

struct Bilan {
  std::uint64_t deplaces = 0;  // planned moves; in a trial run, folders moved
  std::uint64_t en_place = 0;
  std::uint64_t jetes = 0;  // empty folders found; 0 in a trial run
  std::vector<std::string> en_attente_de_live{};
  std::vector<std::string> ambigus{};
  std::vector<std::string> erreurs{};
  std::vector<std::pair<fs::path, fs::path>> plan{};  // (de, vers), empty in a trial run
  bool operator==(const Bilan&) const = default;
};

// "Bilan { deplaces: 1, … }", texts quoted and escaped.
std::string en_debug(const Bilan& bilan);
// A text quoted and escaped as the debug forms write it.
std::string cite(std::string_view texte);

// Today as "AAAA-MM-JJ" for Unix seconds `maintenant` shifted by `decalage`
// (UTC when none).
std::string date_du_jour(std::uint64_t maintenant, std::optional<std::int64_t> decalage);
// A release date counts when it starts with a four-digit year, dashes at
// bytes 4 and 7, and its first ten bytes are not after `aujourdhui`.
bool est_sorti(const nlohmann::json& date, std::string_view aujourdhui);
// The tree from the rows of `projects` and `project_folders`.
ArbreDuSite construire_arbre(const rest::Lignes& projets, const rest::Lignes& dossiers,
                             std::string_view aujourdhui);
asio::awaitable<Resultat<ArbreDuSite>> arbre_du_site(Appli& app, std::string org);

// Plan mode, for the proposals and the mirror's daily check.
asio::awaitable<Resultat<Bilan>> ranger(Appli& app, std::string org, fs::path racine, bool plan_seulement);
// `plan_seulement` false is only given with `essai`.
asio::awaitable<Resultat<Bilan>> calculer_et_deplacer(Appli& app, std::string org, fs::path racine,
                                                      std::optional<std::string> essai, bool plan_seulement);

}  // namespace vrix::rangement
