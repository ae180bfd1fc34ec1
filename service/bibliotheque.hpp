#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

inline constexpr std::string_view NOM_LIENS = "bibliotheque-liens.json";
inline constexpr std::string_view NOM_A_INTEGRER = "integrer.json";

// The folder "VRIX" of the home folder; nothing without a home folder, and
// every pass stops then.
std::optional<std::filesystem::path> racine();

// Held from the read to the end of the atomic write of every read-modify-write
// of the links file and of "integrer.json", so two writers never lose each
// other's entry. Plain readers do not take it.
inline std::mutex verrou_fichiers;

// Site project id -> local folder, from the links file; links whose folder is
// gone are left out; a missing or unreadable file gives no link.
std::map<std::string, std::string> lire_liens(Appli& app);
std::optional<std::string> dossier_lie(Appli& app, std::string_view projet);

// The strict read of a writer, for the links file and "integrer.json": an
// absent file is an empty object; a file that cannot be read, or is not an
// object of texts, is an error and must not be rewritten.
Resultat<std::map<std::string, std::string>> lire_pour_ecrire(const std::filesystem::path& chemin,
                                                             std::string_view nom);
// Two-space pretty JSON through the atomic write.
Resultat<void> ecrire_objet(const std::filesystem::path& chemin, const std::map<std::string, std::string>& objet);

// A project folder the mirror just put on the site, to be moved into the
// library once no music program holds it: written to "integrer.json" unless
// it already lies in the library. The outcome goes to the journal.
void inscrire(Appli& app, std::string_view projet, const std::filesystem::path& dossier);

}  // namespace vrix::bibliotheque
