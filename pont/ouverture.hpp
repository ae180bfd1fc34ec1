#pragma once

// What the routes that open things on this computer decide without the
// subsystems: which files are programs, the forced sessions, the projects
// being opened, the coded refusals of an opening and the browser's address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"
#include "base/url.hpp"

namespace vrix::pont {

inline constexpr std::string_view TEXTE_PROGRAMME = "VRIX n'ouvre pas les programmes ni les installateurs.";
inline constexpr std::string_view NOM_SESSIONS_IMPOSEES = "sessions-imposees.json";

// A name or path the opener must not be handed: a program's or installer's
// extension (case aside). For an absolute path the disk is asked too (it
// blocks): a folder with an extension (a bundle), or a regular file whose
// execute bit is set, which the desktop would run.
bool est_programme(const std::filesystem::path& chemin);

// While it lives, `projet` is among the projects being opened; its end takes
// the first equal entry out, whatever the route's outcome.
class MarqueOuverture {
 public:
  explicit MarqueOuverture(std::string projet);
  MarqueOuverture(const MarqueOuverture&) = delete;
  MarqueOuverture& operator=(const MarqueOuverture&) = delete;
  ~MarqueOuverture();

 private:
  std::string projet_;
};
[[nodiscard]] inline MarqueOuverture marquer_ouverture(std::string projet) { return MarqueOuverture(std::move(projet)); }

// Blocking. The session forced for `projet` by the text of
// "sessions-imposees.json": its entry counts only when it is an absolute path
// to an existing regular file. Anything unreadable gives none.
std::optional<std::filesystem::path> session_imposee(std::string_view texte, std::string_view projet);

// A refusal of an opening with its code, by the text of the error.
struct RefusCode {
  int statut = 409;
  std::string code;
  std::optional<std::string> logiciel;
  std::optional<std::vector<std::string>> proposer;
  bool operator==(const RefusCode&) const = default;
};
std::optional<RefusCode> code_de_refus(std::string_view texte);

inline constexpr std::string_view TEXTE_NAVIGATEUR_ILLISIBLE = "Corps illisible : un objet JSON est attendu.";
inline constexpr std::string_view TEXTE_NAVIGATEUR_URL = "url : l'adresse d'une vidéo YouTube.";
inline constexpr std::string_view TEXTE_NAVIGATEUR_VIDEO = "Seule une vidéo YouTube peut partir dans le navigateur.";

// The address of a YouTube video the body's `url` gives, or the 400's text.
Resultat<url::Adresse> lire_navigateur(std::string_view corps);

// What `creer-projet/<projet>` reads of its body: a body that is not JSON
// counts as empty; `titre` and `modele` keep their first 200 characters, any
// member that is not a text is empty.
struct CorpsCreation {
  std::string titre;
  std::string logiciel;
  std::string modele;
  bool operator==(const CorpsCreation&) const = default;
};
CorpsCreation lire_creation(std::string_view corps);

// A creation's refusal goes out with its own status when it is one HTTP can
// carry (100 to 999), else 500.
int statut_de_creation(int statut);

// The version file ids of the rows that have one, in row order (a row's
// `empreinte_live` holds its version file's id until the fingerprints are read).
template <class Ligne>
std::vector<std::string> versions_du_set(const std::vector<Ligne>& lignes) {
  std::vector<std::string> ids;
  for (const auto& l : lignes)
    if (l.empreinte_live) ids.push_back(*l.empreinte_live);
  return ids;
}

}  // namespace vrix::pont
