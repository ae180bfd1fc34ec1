#pragma once

// Music project files found in folders: which program a project folder
// belongs to, and which templates a program offers. Reads only.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/programmes.hpp"

namespace vrix {
class Appli;
}

namespace vrix::commun {

namespace fs = std::filesystem;

struct SessionTrouvee {
  fs::path chemin;
  std::int64_t secondes = 0;  // modification time, as the file system gives it
  std::uint32_t nanos = 0;
  const logiciels::Logiciel* logiciel = nullptr;
};

// Depth-first, down to four levels below `dossier`; annex, hidden, exported
// and plug-in-update folders are not entered, a package project not either.
std::vector<SessionTrouvee> sessions_du_dossier(const fs::path& dossier);
// The latest modified; among equal times the one found last.
std::optional<SessionTrouvee> derniere_session(const fs::path& dossier);
// Per program id, the linked folders whose latest project file is that program's.
std::map<std::string, std::uint64_t, std::less<>> logiciels_des_projets(Appli& app);
// The program's templates under `base` (the home folder), newest first.
std::vector<fs::path> modeles_du_logiciel(const logiciels::Logiciel& logiciel, const fs::path& base);

}  // namespace vrix::commun

namespace vrix::logiciels {

// The names other modules use for the same functions.
using commun::derniere_session;
using commun::sessions_du_dossier;
inline std::map<std::string, std::uint64_t, std::less<>> comptes_par_logiciel(Appli& app) {
  return commun::logiciels_des_projets(app);
}

}  // namespace vrix::logiciels

namespace vrix::commun {

inline std::optional<SessionTrouvee> session_la_plus_recente(const fs::path& dossier) {
  return derniere_session(dossier);
}

}  // namespace vrix::commun
