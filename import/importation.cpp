#include "import/importation.hpp"

#include "service/fichiers.hpp"

namespace vrix::importation {

std::optional<fs::path> chemin_imports(Appli& app) { return fichiers::chemin(app, "imports.json"); }

}  // namespace vrix::importation
