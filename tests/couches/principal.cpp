// vrix-couches <racine> [--dot]: checks that the layers of the tree at
// <racine> point down only; with --dot, also prints the folder include graph.
#include <iostream>
#include <optional>
#include <string_view>

#include "tests/couches/couches.hpp"

int main(int argc, char** argv) {
  bool dot = false;
  std::optional<std::filesystem::path> racine;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--dot") {
      dot = true;
    } else if (!racine && !argument.starts_with("-")) {
      racine = argument;
    } else {
      racine.reset();
      break;
    }
  }
  if (!racine) {
    std::cerr << "usage : vrix-couches <racine> [--dot]\n";
    return 2;
  }
  vrix::couches::Analyse analyse;
  try {
    analyse = vrix::couches::analyser(*racine);
  } catch (const std::exception& e) {
    std::cerr << "couches : " << e.what() << '\n';
    return 2;
  }
  // The graph alone on the standard output, so that it can go straight to dot.
  if (dot) std::cout << vrix::couches::en_dot(analyse);
  for (const auto& v : analyse.violations) std::cerr << v << '\n';
  if (!analyse.violations.empty()) return 1;
  if (!dot)
    std::cout << "couches : " << analyse.fichiers << " fichiers, aucune inclusion vers une couche plus haute, aucun cycle\n";
  return 0;
}
