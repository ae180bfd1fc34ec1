#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::logiciels {

namespace fs = std::filesystem;

enum class Lecture { Complete, Partielle, Fermee };
std::string_view lecture_texte(Lecture l);

// One supported music program. Records live in `LOGICIELS` for the whole
// process; lookups hand out pointers into it.
struct Logiciel {
  std::string_view nom;
  std::string_view id;
  std::span<const std::string_view> applications;
  std::span<const std::string_view> processus;
  std::span<const std::string_view> extensions;
  std::span<const std::string_view> modeles;
  std::span<const std::string_view> medias;
  std::span<const std::string_view> dossiers_ignores;
  std::span<const std::string_view> extensions_ignorees;
  Lecture lecture;
};

// The nine programs; the order breaks ties (first match wins).
extern const std::array<Logiciel, 9> LOGICIELS;

const Logiciel* par_id(std::string_view texte);
const Logiciel* trouver(std::string_view texte);

// On Linux: the XDG application folders ($XDG_DATA_HOME, then each of
// $XDG_DATA_DIRS), then "/Applications" and the home folder's "Applications".
std::vector<fs::path> dossiers_applications();
// The "Name" of a desktop entry's [Desktop Entry] group, escapes read; none
// when the file cannot be read or has none.
std::optional<std::string> nom_entree_bureau(const fs::path& fichier);
std::optional<std::string> nom_entree_bureau(std::istream& contenu);
// Entries of one level of the folders: "<prefix>….app", or a ".desktop" file
// whose "Name" begins with a prefix (case aside); the greatest path of the
// first folder that has one.
std::optional<fs::path> application(std::span<const std::string_view> applications,
                                    const std::vector<fs::path>& dossiers);
bool est_installe(const std::vector<fs::path>& dossiers, std::span<const std::string_view> applications);
std::vector<const Logiciel*> installes();

const Logiciel* prefere(const std::map<std::string, std::uint64_t, std::less<>>& comptes,
                        const std::vector<const Logiciel*>& liste);

const Logiciel* logiciel_du_fichier(const fs::path& chemin);
bool est_extension_de_session(std::string_view extension);
bool est_fichier_annexe(const fs::path& chemin);
bool est_dossier_annexe(std::string_view nom);

std::optional<std::size_t> choisir_session(std::string_view nom_voulu, const std::vector<fs::path>& sessions);
bool hors_live(const std::vector<fs::path>& sessions, std::size_t i);

// Template order: later modification first, unreadable times last, then path order.
bool plus_recent_d_abord(const fs::path& a, const fs::path& b);

}  // namespace vrix::logiciels
