#include "app/configuration/contexte.hpp"

#include <pthread.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/configuration/integre.hpp"
#include "noyau/appli.hpp"
#include "noyau/reglages.hpp"
#include "reglages_construction.hpp"

namespace vrix::configuration {

namespace {

// The order in which every web view receives the page-interface scripts.
constexpr std::array<std::string_view, 8> ORDRE_SCRIPTS{
    "cadre", "autostart", "deep-link", "dialog", "notification", "opener", "updater", "window-state"};

std::optional<std::string_view> fichier_integre(std::span<const integre::Fichier> table,
                                                std::string_view chemin) {
  for (const auto& f : table) {
    if (f.chemin == chemin) return f.octets;
  }
  return std::nullopt;
}

}  // namespace

Resultat<VersionSemantique> VersionSemantique::lire(std::string_view texte) {
  // The expression that Semantic Versioning 2.0.0 publishes.
  static const std::regex motif(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  std::string t(texte);
  std::smatch m;
  auto erreur = [&] { return Erreur(fmt::format("version invalide : « {} »", texte)); };
  if (!std::regex_match(t, m, motif)) return erreur();
  VersionSemantique v;
  for (auto [i, champ] : {std::pair{1, &v.majeure}, std::pair{2, &v.mineure}, std::pair{3, &v.correctif}}) {
    const auto& n = m[i];
    auto [fin, ec] = std::from_chars(&*n.first, &*n.first + n.length(), *champ);
    if (ec != std::errc{}) return erreur();
  }
  v.pre_version = m[4].str();
  v.construction = m[5].str();
  return v;
}

const nlohmann::json* Configuration::reglages_greffon(std::string_view nom) const {
  auto it = greffons.find(nom);
  return it == greffons.end() ? nullptr : &it->second;
}

Sources Sources::de_construction() {
  return {construction::site, construction::version, construction::cle_publique_maj};
}

std::string point_de_maj(std::string_view site) {
  return fmt::format("{}/telechargements/maj.json?depuis={{{{current_version}}}}", site);
}

Resultat<ContexteDemarrage> construire_contexte(const Sources& sources, const MagasinPages& magasin) {
  Configuration config;
  config.identite = {"Vrix", sources.version, std::string(IDENTIFIANT), std::nullopt, std::nullopt};
  config.dossier_interface = "../interface";
  config.icones = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  config.macos_minimum = "10.13";

  nlohmann::json lien = nlohmann::json::object();
  lien["desktop"]["schemes"] = nlohmann::json::array({"vrix-bureau"});
  config.greffons.emplace("deep-link", std::move(lien));
  nlohmann::json maj = nlohmann::json::object();
  maj["endpoints"] = nlohmann::json::array({point_de_maj(sources.site)});
  maj["pubkey"] = sources.cle_publique_maj;
  maj["windows"]["installMode"] = "passive";
  config.greffons.emplace("updater", std::move(maj));

  auto version = VersionSemantique::lire(sources.version);
  if (!version) return Erreur(version.error());
  InfosPaquet paquet{"Vrix", std::move(*version), "", "Vrix pour Mac et Windows", "vrix-desktop"};

  auto capacites = table_capacites(sources.site);
  if (!capacites) return Erreur(capacites.error());

  auto icone = fichier_integre(integre::icones(), "/32x32.rgba");
  if (!icone || icone->size() != 32 * 32 * 4) return Erreur("icône de fenêtre absente du programme");

  std::vector<ScriptPage> scripts;
  for (auto nom : ORDRE_SCRIPTS) {
    auto texte = fichier_integre(integre::scripts_cadre(), fmt::format("/{}.js", nom));
    if (!texte) return Erreur(fmt::format("script de page absent du programme : {}", nom));
    scripts.push_back({std::string(nom), *texte});
  }

  return ContexteDemarrage{std::move(config), std::move(paquet), magasin, ImageRgba{32, 32, *icone},
                           std::move(scripts), std::move(*capacites)};
}

Resultat<ContexteDemarrage> construire_sur_fil(const Constructeur& construire, std::size_t pile) {
  struct Travail {
    const Constructeur* construire;
    std::optional<Resultat<ContexteDemarrage>> resultat;
    std::string panique;
  } travail{&construire, std::nullopt, {}};

  auto corps = [](void* p) -> void* {
    auto* t = static_cast<Travail*>(p);
    try {
      t->resultat.emplace((*t->construire)());
    } catch (const std::exception& e) {
      t->panique = e.what();
    } catch (...) {
      t->panique = "exception inconnue";
    }
    return nullptr;
  };

  pthread_attr_t attributs;
  pthread_attr_init(&attributs);
  int err = pthread_attr_setstacksize(&attributs, pile);
  pthread_t fil{};
  if (err == 0) err = pthread_create(&fil, &attributs, corps, &travail);
  pthread_attr_destroy(&attributs);
  if (err != 0) {
    return Erreur(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  }
  pthread_join(fil, nullptr);

  if (travail.resultat && *travail.resultat) return std::move(**travail.resultat);
  const std::string raison = travail.resultat ? travail.resultat->error() : travail.panique;
  return Erreur(fmt::format("the generated start-up context failed during its creation: {}", raison));
}

}  // namespace vrix::configuration

namespace vrix::main {

configuration::ContexteDemarrage contexte_genere(const configuration::MagasinPages& magasin) {
  auto sources = configuration::Sources::de_construction();
  // Reglages::lire gives the build's site, or the test site in builds that
  // honour test settings: the access check then knows the site that pages come from.
  sources.site = Reglages::lire().site;
  auto contexte = configuration::construire_contexte(sources, magasin);
  if (!contexte) throw std::runtime_error(contexte.error());
  return std::move(*contexte);
}

configuration::ContexteDemarrage contexte_ou_sortie() {
  return contexte_ou_sortie([] { return contexte_genere(); });
}

configuration::ContexteDemarrage contexte_ou_sortie(const configuration::Constructeur& construire,
                                                    std::size_t pile) {
  auto contexte = configuration::construire_sur_fil(construire, pile);
  if (!contexte) {
    std::fprintf(stderr, "%s\n", contexte.error().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*contexte);
}

}  // namespace vrix::main
