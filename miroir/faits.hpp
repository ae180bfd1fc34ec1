#pragma once

// The mirror's ledgers: what is on the service (`miroir-faits.jsonl`), what
// was brought back from the cloud to be sent (`rapatries.jsonl`), and the
// bytes the place pass handed back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "miroir/chemins_projets.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_FAITS = "miroir-faits.jsonl";
inline constexpr std::string_view NOM_FAITS_COMPACT = "miroir-faits.compact.jsonl";
inline constexpr std::string_view NOM_RAPATRIES = "rapatries.jsonl";
inline constexpr std::string_view NOM_PLACE_LIBEREE = "place-liberee.json";
// A larger done ledger is compacted before it is read.
inline constexpr std::uintmax_t LIMITE_FAITS = 209'715'200;

// One file known to be on the service; the last line of a path counts.
struct Fait {
  std::string chemin;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
  std::string fichier;  // the site file id; "vide" for an empty file never sent
  bool operator==(const Fait&) const = default;
};

using Faits = std::shared_ptr<const std::vector<Fait>>;

// One ledger line: compact, keys in order, no line feed.
std::string ligne_de_fait(const Fait& fait);
// None for a line that does not parse or lacks `chemin`, `taille` or `modifie`.
std::optional<Fait> lire_ligne_de_fait(std::string_view ligne);

void noter_fait(Appli& app, const fs::path& chemin, std::uint64_t taille, std::uint64_t modifie,
                std::string_view fichier);
void ajouter_faits(Appli& app, const std::vector<Fait>& faits);
// Shared and immutable; the file is read again only when it changed.
Faits lire_faits(Appli& app);
// Exact duplicate lines reduced to their last copy and the lines no reader
// takes dropped, with a journal line counting both; the ledger is left as it
// was when a read or write fails. Callers hold no ledger lock (it takes it).
void compacter_faits(Appli& app);
// Looked up by a path's text without making a string of it.
struct HachageDeTexte {
  using is_transparent = void;
  std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
};
// Path text → (`taille`, `modifie`) of its last ledger line.
using IndexDesFaits =
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>, HachageDeTexte, std::equal_to<>>;
IndexDesFaits index_des_faits(Appli& app);
// The same, shared and immutable: made again only when the ledger changed.
std::shared_ptr<const IndexDesFaits> index_partage(Appli& app);
std::vector<std::pair<std::string, std::string>> faits_par_fichier(Appli& app);
// The lines under `ancien` (whole components) appended again under `nouveau`.
void deplacer_faits(Appli& app, const fs::path& ancien, const fs::path& nouveau);

std::set<std::string> lire_rapatries(Appli& app);
// `f` on the paths brought down from the cloud, under their lock; the set is
// filled from its file first when it is empty.
void avec_rapatries(Appli& app, const std::function<void(const std::set<std::string>&)>& f);
bool est_rapatrie(Appli& app, const fs::path& chemin);
void noter_rapatrie(Appli& app, const fs::path& chemin);
std::vector<FichierLocal> trier_pour_montee(Appli& app, std::vector<FichierLocal> fichiers);

// Not created: the place pass writes it.
std::optional<fs::path> chemin_place_liberee(Appli& app);
std::optional<std::uint64_t> place_liberee(Appli& app);

// Appends `lignes` (each with its line feed) to a ledger in one write,
// first ending a line that a cut write left without its line feed, so that
// the new record is not glued to it. False when nothing could be written.
bool ajouter_au_registre(const fs::path& chemin, std::string_view lignes);

}  // namespace vrix::miroir
