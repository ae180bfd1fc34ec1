#pragma once

// How far the montée of each project folder has come, for the service, and
// the files the catch-up or the place pass left waiting, for the page.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "service/etat_montee.hpp"

namespace vrix::miroir {

// One file's share of its project's totals at a pass start.
struct ResumeDeFichier {
  std::string cle;  // `cle_de_projet` of the file
  std::uint64_t taille = 0;
  bool fait = false;  // already on the service, unchanged
  bool operator==(const ResumeDeFichier&) const = default;
};

// One organisation's progress lines at a time; each pass start replaces it whole.
struct TableMontee {
  std::optional<std::string> org{};  // none until a pass opens the table
  std::map<std::string, etat_montee::Ligne> lignes{};
  std::set<std::string> changees{};  // emptied by the progress sender
};

Partage<TableMontee>& table_montee(Appli& app);

void ouvrir_table_montee(Appli& app, std::string org, std::span<const ResumeDeFichier> fichiers);
// Nothing for a key without a line, or before any pass opened the table.
void noter_monte(Appli& app, std::string_view cle, std::uint64_t taille);
void noter_echec_montee(Appli& app, std::string_view cle);
// "fini" lines, and lines already paused for the same category, are left alone.
void mettre_en_pause(Appli& app, std::string_view raison);

// One file a pass left waiting, and why.
struct Attente {
  std::string chemin;
  std::string raison;
  bool operator==(const Attente&) const = default;
};

// Site project id → its waiting files; none until a pass first reports.
struct TableEnAttente {
  std::optional<std::map<std::string, std::vector<Attente>>> projets{};
};

// The list of one site project replaced; an empty list takes the project out.
void ecrire_en_attente(Appli& app, const std::string& projet, std::vector<Attente> fichiers);
// {projet: {"fichiers": [{"chemin", "raison"}…], "n": …}…}, keys in byte order; {} without a table.
nlohmann::json en_attente_json(Appli& app);

}  // namespace vrix::miroir
