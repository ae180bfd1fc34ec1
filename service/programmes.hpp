#pragma once

#include <array>
#include <filesystem>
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

// The program whose session extension the file has.
const Logiciel* logiciel_du_fichier(const fs::path& chemin);
bool est_extension_de_session(std::string_view extension);
bool est_fichier_annexe(const fs::path& chemin);
bool est_dossier_annexe(std::string_view nom);

// The file name, among `noms`, named after `titre`: with one name, that one;
// else the first whose stem and the title clean (brackets out, normalised)
// to the same words. A title that cleans to nothing names none.
std::optional<std::string> choisir_modele(std::string_view titre, const std::vector<std::string>& noms);

// Template order: later modification first, unreadable times last, then path order.
bool plus_recent_d_abord(const fs::path& a, const fs::path& b);

}  // namespace vrix::logiciels
