#pragma once

// Music programs as child processes of the test, seen through the system's
// real process list: only this test's own children are listed, so another
// test's "Live" never shows.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/liste_processus.hpp"

namespace vrix::essai {

// A process named `nom` (a copy of sleep) holding `ouvert` open, if given;
// killed by its id when it goes.
class ProgrammeEnfant {
 public:
  ProgrammeEnfant(const std::filesystem::path& dossier, const std::string& nom,
                  const std::optional<std::filesystem::path>& ouvert = std::nullopt) {
    std::filesystem::create_directories(dossier);
    const std::filesystem::path programme = dossier / nom;
    std::filesystem::copy_file("/bin/sleep", programme, std::filesystem::copy_options::overwrite_existing);
    const std::string chemin = programme.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (ouvert) posix_spawn_file_actions_addopen(&actions, 3, ouvert->c_str(), O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(chemin.c_str()), const_cast<char*>("300"), nullptr};
    posix_spawn(&pid_, chemin.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgrammeEnfant() { arreter(); }
  ProgrammeEnfant(const ProgrammeEnfant&) = delete;
  ProgrammeEnfant& operator=(const ProgrammeEnfant&) = delete;

  void arreter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The system's list, cut down to the children of this process.
class ListeDesEnfants final : public plateforme::ListeProcessus {
 public:
  std::optional<std::vector<plateforme::ProcessusNomme>> processus() override {
    auto tous = systeme_->processus();
    if (!tous) return tous;
    std::vector<plateforme::ProcessusNomme> enfants;
    for (auto& p : *tous)
      if (parent_de(p.pid) == ::getpid()) enfants.push_back(std::move(p));
    return enfants;
  }
  std::optional<std::vector<std::filesystem::path>> fichiers_ouverts(std::string_view pid) override {
    return systeme_->fichiers_ouverts(pid);
  }

 private:
  // The fourth field of /proc/<pid>/stat, after the name in brackets.
  static pid_t parent_de(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string texte;
    std::getline(f, texte);
    const auto fin_nom = texte.rfind(')');
    if (fin_nom == std::string::npos) return -1;
    char etat = 0;
    int parent = -1;
    if (std::sscanf(texte.c_str() + fin_nom + 1, " %c %d", &etat, &parent) != 2) return -1;
    return parent;
  }
  std::unique_ptr<plateforme::ListeProcessus> systeme_ = plateforme::liste_processus_systeme();
};

}  // namespace vrix::essai
