#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/configuration/capacites.hpp"
#include "app/configuration/magasin.hpp"
#include "base/resultat.hpp"

namespace vrix::configuration {

// A version by the rules of Semantic Versioning 2.0.0.
struct VersionSemantique {
  std::uint64_t majeure = 0;
  std::uint64_t mineure = 0;
  std::uint64_t correctif = 0;
  std::string pre_version;  // after "-", empty when none
  std::string construction;  // after "+", empty when none

  static Resultat<VersionSemantique> lire(std::string_view texte);
  bool operator==(const VersionSemantique&) const = default;
};

struct Identite {
  std::string nom_produit;
  std::string version;
  std::string identifiant;
  std::optional<std::string> executable;  // none: the package's program name
  std::optional<std::string> schema;
};

// Switches of the framework, fixed at build time.
struct SectionApplication {
  bool fenetres_declarees = false;  // every window is made in code
  bool icone_barre_declaree = false;
  bool interface_globale = true;
  bool interfaces_privees_macos = true;
  bool identifiant_gtk = false;
  std::optional<std::string> politique_contenu;  // none: no content-security policy
  bool entetes_supplementaires = false;
  bool gel_prototype = false;
  bool protocole_fichiers = false;
  bool capacites_declarees = false;  // the table is built apart
  bool appel_direct = true;          // no isolation frame
};

struct Configuration {
  Identite identite;
  SectionApplication application;
  std::string dossier_interface;        // relative to the configuration's folder
  std::vector<std::string> icones;      // bundle icon files, in order
  std::string macos_minimum;            // declared by the bundle
  std::map<std::string, nlohmann::json, std::less<>> greffons;

  // A plug-in's settings; none when the plug-in runs with its defaults.
  const nlohmann::json* reglages_greffon(std::string_view nom) const;
};

struct InfosPaquet {
  std::string nom;
  VersionSemantique version;
  std::string auteurs;
  std::string description;
  std::string programme;
};

// A decoded image: rows from top to bottom, four bytes a pixel (R, G, B, A).
struct ImageRgba {
  unsigned largeur = 0;
  unsigned hauteur = 0;
  std::string_view rgba;
};

struct ScriptPage {
  std::string nom;  // "cadre", then the plug-in's name
  std::string_view texte;
};

// The record the desktop layer builds the application from. Made once at
// start-up and only read afterwards.
struct ContexteDemarrage {
  Configuration configuration;
  InfosPaquet paquet;
  MagasinPages magasin;
  ImageRgba icone_fenetre;
  std::vector<ScriptPage> scripts;  // run in every web view before the page's own, in order
  TableCapacites capacites;
};

// What the context is made of: the build settings, unless a test says otherwise.
struct Sources {
  std::string site;  // origin of the service's site
  std::string version;
  std::string cle_publique_maj;

  static Sources de_construction();
};

// "…/telechargements/maj.json?depuis={{current_version}}" on the site.
std::string point_de_maj(std::string_view site);

// Builds the context; fails on a version that does not parse or a capability
// pattern that does not compile.
Resultat<ContexteDemarrage> construire_contexte(const Sources& sources, const MagasinPages& magasin);

// Runs `construire` on a thread of its own with a stack of `pile` bytes and
// joins it. The error is the one line start-up writes before it exits 101.
using Constructeur = std::function<Resultat<ContexteDemarrage>()>;
inline constexpr std::size_t PILE_CONTEXTE = std::size_t{8} << 20;
Resultat<ContexteDemarrage> construire_sur_fil(const Constructeur& construire,
                                               std::size_t pile = PILE_CONTEXTE);

}  // namespace vrix::configuration

namespace vrix::main {

// The start-up context of this build: build settings, the compiled page store,
// the capability table for the site origin (in builds that honour test
// settings, the VRIX_TEST_SITE origin). Throws on failure.
configuration::ContexteDemarrage contexte_genere(
    const configuration::MagasinPages& magasin = configuration::MagasinPages::embarque());

// Start-up's first step: builds the context on an 8 MiB-stack thread; on
// failure writes the line to standard error and exits with status 101.
configuration::ContexteDemarrage contexte_ou_sortie();
configuration::ContexteDemarrage contexte_ou_sortie(const configuration::Constructeur& construire,
                                                    std::size_t pile = configuration::PILE_CONTEXTE);

}  // namespace vrix::main
