#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vrix {
class Appli;
}

namespace vrix::commun {

namespace fs = std::filesystem;

// HOME when it is an absolute path, else USERPROFILE when it is one, else none:
// a home folder never resolves against the working folder.
std::optional<fs::path> dossier_personnel();

// ---- Path components -------------------------------------------------------
// The root ("/"), "." (only leading a relative path) and ".." components and
// the names, in order; repeated separators, inner "." and a trailing slash
// leave no trace. Each component keeps its bytes.
std::vector<std::string> composantes(const fs::path& chemin);
// The last component when it is a name; none for "/", "..", "." or empty.
std::optional<std::string> nom_final(const fs::path& chemin);
// Written without repeated separators, "." components or a final separator:
// its components are then its text cut at each "/".
bool chemin_net(std::string_view chemin);
// Of the last name: before / after its last dot. A name whose only dot is its
// first character is its own stem and has no extension; "a." has an empty one.
std::optional<std::string> tige(const fs::path& chemin);
std::optional<std::string> extension_brute(const fs::path& chemin);

// ---- Comparison keys -------------------------------------------------------
std::string nom_comparable(std::string_view nom);
std::string sans_accents(std::string_view nom);
std::string nom_simplifie(std::string_view nom);
bool differe_par_la_casse(std::string_view a, std::string_view b);

// (identifier, name) pairs, for instance the site's projects with their titles.
using Entree = std::pair<std::string, std::string>;
std::optional<Entree> trouver_par_nom(std::string_view nom, const std::vector<Entree>& entrees);

// ---- Path helpers ----------------------------------------------------------
// Both refuse any ".." component, in either path.
std::optional<fs::path> chemin_sous(const fs::path& racine, const fs::path& chemin);
bool est_dans(const fs::path& chemin, const fs::path& racine);
std::string chemin_texte(const fs::path& chemin);
std::vector<std::string> cles_du_chemin(const fs::path& chemin);
// Paths as written: nothing made canonical, no link resolved, case
// significant; components ignore repeated separators, a final separator and
// "." components. `meme_chemin`: the same bytes, else the same components.
bool meme_chemin(const fs::path& a, const fs::path& b);
// The components of `dossier` begin those of `chemin`, byte for byte (the folder itself included).
bool commence_par(const fs::path& chemin, const fs::path& dossier);
// The same for a path's text, made a path only when it is not clean.
bool commence_par_texte(std::string_view chemin, const fs::path& dossier);

// ---- File-name filters -----------------------------------------------------
bool nom_ignore(std::string_view nom);
bool nom_exclu(std::string_view nom);
bool chemin_exclu(const fs::path& chemin);
bool est_audio(const fs::path& chemin);
bool est_session(const fs::path& chemin);
bool contient_session(const fs::path& dossier);
bool dossier_vide(const fs::path& dossier);

// ---- Name cleaners ---------------------------------------------------------
// Never gives a name that leaves its parent folder: no "/", no NUL, and an
// empty, "." or ".." result becomes "Sans titre". A name longer than 255 bytes
// is cut between two characters, its extension kept.
std::string nettoyer_nom(std::string_view nom);
inline constexpr std::string_view SANS_TITRE = "Sans titre";
bool est_variante(const fs::path& chemin);
// The text outside square brackets, nested brackets counted; a "]" met
// outside any bracket stays only when `garder_fermant_isole`.
std::string hors_crochets(std::string_view t, bool garder_fermant_isole);
std::string titre_sans_variantes(std::string_view nom);

// ---- Site matching and library places --------------------------------------
struct EntreeDuSite {
  std::string id;
  std::vector<std::string> dossiers;  // site folder names, outermost first
  std::string nom;
  bool operator==(const EntreeDuSite&) const = default;
};
std::optional<EntreeDuSite> trouver_par_chemin(const std::vector<EntreeDuSite>& entrees,
                                               const std::optional<std::string>& identifiant,
                                               const fs::path& chemin);
std::vector<std::string> place_de_projet(const std::vector<std::string>& composantes, bool artiste_d_abord);

// ---- Errors, clock, digests, titles ----------------------------------------
std::optional<std::string> classer_erreur(std::string_view texte);
bool est_session_expiree(std::string_view texte);
// Whole seconds since 1970 on the application's clock; 0 before that.
std::uint64_t maintenant(Appli& app);
bool contenu_identique(const nlohmann::json& ligne, std::string_view empreinte, std::uint64_t taille);
std::string titre_propre(std::string_view nom);

// ---- Keep-awake ------------------------------------------------------------
inline constexpr std::string_view RAISON_EVEIL = "Envoi VRIX en cours";

class GardeEveil;
// Counts one more transfer; the first one asks the system to stay awake,
// without waiting for its answer.
[[nodiscard]] GardeEveil garder_eveille(Appli& app);

// Held by every transfer; while one is alive the computer does not go to idle sleep.
class GardeEveil {
 public:
  GardeEveil(GardeEveil&& autre) noexcept : app_(std::exchange(autre.app_, nullptr)) {}
  GardeEveil& operator=(GardeEveil&& autre) noexcept;
  GardeEveil(const GardeEveil&) = delete;
  GardeEveil& operator=(const GardeEveil&) = delete;
  ~GardeEveil();

 private:
  // Only `garder_eveille` makes one, after counting it.
  explicit GardeEveil(Appli& app) : app_(&app) {}
  friend GardeEveil garder_eveille(Appli& app);

  Appli* app_;
};

void relacher_eveil(Appli& app);

}  // namespace vrix::commun
