#pragma once

// Update fixtures made during the test: a minisign key pair, signatures made
// with the minisign program, and packages holding a small Vrix.app.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fichiers.hpp"
#include "plateforme/processus.hpp"

namespace vrix::essai {

namespace fs = std::filesystem;

inline std::string executer_ou_echouer(const fs::path& programme, const std::vector<std::string>& arguments) {
  auto s = plateforme::executer(programme, arguments);
  if (!s || !s->reussie()) {
    throw std::runtime_error(programme.string() + " : " + (s ? s->texte : s.error()));
  }
  return s->texte;
}

inline std::string lire_fichier(const fs::path& chemin) { return fichiers::lire_tout(chemin).value_or(""); }

struct CleMinisign {
  fs::path publique;
  fs::path secrete;
  // The public key file's text in base64, as the build setting holds it.
  std::string base64() const {
    std::string t = executer_ou_echouer("/usr/bin/base64", {"-w0", publique.string()});
    return t;
  }
};

inline CleMinisign creer_cle(const fs::path& dossier) {
  fs::create_directories(dossier);
  CleMinisign c{dossier / "cle.pub", dossier / "cle.sec"};
  executer_ou_echouer("/usr/bin/minisign",
                      {"-G", "-W", "-f", "-p", c.publique.string(), "-s", c.secrete.string()});
  return c;
}

// The .minisig text of `fichier`; `ancienne`: the legacy (not prehashed) form.
inline std::string signer(const CleMinisign& cle, const fs::path& fichier, bool ancienne = false,
                          const std::string& commentaire = "paquet de VRIX") {
  const fs::path sortie = fichier.string() + ".minisig";
  std::vector<std::string> a = {"-S", "-s", cle.secrete.string(), "-m", fichier.string(), "-x", sortie.string(),
                                "-t", commentaire};
  if (ancienne) a.push_back("-l");
  executer_ou_echouer("/usr/bin/minisign", a);
  return lire_fichier(sortie);
}

// A gzip tar holding Vrix.app whose program is `programme` (a shell script),
// with a VERSION file; written at `archive`.
inline void creer_paquet(const fs::path& archive, const std::string& version,
                         const std::string& programme = "#!/bin/sh\nexit 0\n") {
  const fs::path source = archive.parent_path() / ("source-" + version);
  fs::remove_all(source);
  const fs::path macos = source / "Vrix.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  std::ofstream(macos / "vrix-desktop") << programme;
  fs::permissions(macos / "vrix-desktop", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(source / "Vrix.app" / "Contents" / "VERSION") << version;
  executer_ou_echouer("/usr/bin/tar", {"-czf", archive.string(), "-C", source.string(), "Vrix.app"});
}

}  // namespace vrix::essai
