#include "pont/ouverture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "pont/navigation.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/json_strict.hpp"
#include "service/ouvertures.hpp"

namespace vrix::pont {

namespace {

// The desktop's default handler would run or install these. The last seven
// are Linux's own packages and bundles.
constexpr std::array<std::string_view, 60> EXTENSIONS_PROGRAMMES = {
    "app",       "command",     "sh",         "pkg",      "mpkg",        "dmg",     "tool",    "terminal",
    "bash",      "zsh",         "csh",        "ksh",      "fish",        "scpt",    "applescript",
    "workflow",  "action",      "exe",        "bat",      "cmd",         "msi",     "jar",     "run",
    "bin",       "osax",        "prefpane",   "kext",     "dylib",       "so",      "plugin",  "webloc",
    "inetloc",   "fileloc",     "scptd",      "saver",    "mobileconfig", "bundle", "appex",   "qlgenerator",
    "mdimporter", "url",        "jnlp",       "py",       "pl",          "rb",      "php",     "js",
    "ps1",       "vbs",         "lnk",        "scr",      "reg",         "desktop", "appimage", "deb",
    "rpm",       "snap",        "flatpak",    "flatpakref", "flatpakrepo",
};

constexpr std::string_view DEBUT_REFUS = "Ce projet est un projet ";

}  // namespace

bool est_programme(const std::filesystem::path& chemin) {
  const auto ext = commun::extension_brute(chemin);
  const bool extension = ext && !ext->empty();
  if (extension && std::ranges::find(EXTENSIONS_PROGRAMMES, texte::minuscules_ascii(*ext)) !=
                       EXTENSIONS_PROGRAMMES.end())
    return true;
  if (!chemin.is_absolute()) return false;
  struct stat s{};
  if (::stat(chemin.c_str(), &s) != 0) return false;
  if (S_ISDIR(s.st_mode)) return extension;
  return S_ISREG(s.st_mode) && (s.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

MarqueOuverture::MarqueOuverture(std::string projet) : projet_(std::move(projet)) {
  ouvrir::OUVERTURES_EN_COURS.avec([&](std::vector<std::string>& o) { o.push_back(projet_); });
}

MarqueOuverture::~MarqueOuverture() { ouvrir::fin_d_ouverture(projet_); }

std::optional<std::filesystem::path> session_imposee(std::string_view texte, std::string_view projet) {
  const auto j = commun::lire_json_strict(texte);
  if (!j || !j->is_object()) return std::nullopt;
  const auto it = j->find(projet);
  if (it == j->end() || !it->is_string()) return std::nullopt;
  const std::filesystem::path chemin(it->get<std::string>());
  if (!chemin.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(chemin, ec)) return std::nullopt;
  return chemin;
}

std::optional<RefusCode> code_de_refus(std::string_view texte) {
  if (!texte.starts_with(DEBUT_REFUS)) return std::nullopt;
  if (texte.find(" : il s'ouvre dans ") != std::string_view::npos) return RefusCode{409, "autre_logiciel", {}, {}};
  const std::string_view reste = texte.substr(DEBUT_REFUS.size());
  const auto et = reste.find(", et ");
  if (et == std::string_view::npos) return std::nullopt;
  if (reste.find("n'est pas installé", et + 5) == std::string_view::npos) return std::nullopt;
  return RefusCode{424, "logiciel_absent", std::string(reste.substr(0, et)),
                   std::vector<std::string>{"pistes", "exports"}};
}

Resultat<url::Adresse> lire_navigateur(std::string_view corps) {
  const auto j = nlohmann::json::parse(corps, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string(TEXTE_NAVIGATEUR_ILLISIBLE));
  const nlohmann::json* valeur = nullptr;
  if (j.is_object())
    if (const auto it = j.find("url"); it != j.end() && it->is_string()) valeur = &*it;
  if (valeur == nullptr) return std::unexpected(std::string(TEXTE_NAVIGATEUR_URL));
  auto adresse = url::analyser(valeur->get_ref<const std::string&>());
  if (!adresse) return std::unexpected(std::string(TEXTE_NAVIGATEUR_URL));
  if (!navigation::identifiant_video(*adresse)) return std::unexpected(std::string(TEXTE_NAVIGATEUR_VIDEO));
  return std::move(*adresse);
}

CorpsCreation lire_creation(std::string_view corps) {
  const auto j = nlohmann::json::parse(corps, nullptr, false);
  CorpsCreation lu;
  if (!j.is_object()) return lu;
  lu.titre = std::string(texte::debut(dossier::champ_texte(j, "titre").value_or(""), 200));
  lu.logiciel = dossier::champ_texte(j, "logiciel").value_or("");
  lu.modele = std::string(texte::debut(dossier::champ_texte(j, "modele").value_or(""), 200));
  return lu;
}

int statut_de_creation(int statut) { return statut >= 100 && statut <= 999 ? statut : 500; }

}  // namespace vrix::pont
