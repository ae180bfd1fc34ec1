#pragma once

// What the user adds to a location stays in the shared container as a
// deposit until the application files it: per activity, in `depot/<org>/`, a
// content file named by the deposit's identifier, its record `<id>.json`, and
// `remis.json`, the application's list of deposits it took over. The
// application reads these files as they are written here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fichiers/extension/element.hpp"
#include "plateforme/fournisseur.hpp"

namespace vrix {
class Appli;
}

namespace vrix::extension {

inline constexpr std::string_view NOM_REMIS = "remis.json";
inline constexpr std::string_view SUFFIXE_POSE = ".json";
// A new content while a change is applied.
inline constexpr std::string_view SUFFIXE_NEUF = ".neuf";

// The record of one deposit, built member by member: Pose{parent, nom, dossier}.
struct Pose {
  std::string parent;  // the root, an "r:" folder or "n:" and a folder deposit
  std::string nom;     // as the system gave it, "/" included
  bool dossier = false;
  bool operator==(const Pose&) const = default;
};

// Compact JSON, keys "parent", "nom", "dossier" in this order; an encoder's
// refusal (a name that is not UTF-8) comes back as its text.
std::expected<std::string, std::string> document_pose(const Pose& pose);
// Any key order; the three keys required with their types, others ignored.
std::optional<Pose> lire_pose_du_document(std::string_view octets);

// The only identifiers and activities that name files here: a deposit
// identifier as this extension makes it (a canonical upper-case UUID), and
// an activity that is one path component. Anything else names nothing, so
// no identifier from outside can reach a file beyond the deposit folder.
bool identifiant_de_depot(std::string_view id);
bool org_de_depot(std::string_view org);

// A random UUID in canonical upper-case form: the name of a new deposit or of
// a content handed to the system.
std::string nouvel_identifiant();

// Everything below reads or writes files: call it from the blocking pool.

// The deposit folder of `org`, made with its parents first (a failure to make
// it is left to the next read or write); none without a container.
std::optional<std::filesystem::path> depot(Appli& app, std::string_view org);

std::optional<Pose> lire_pose(Appli& app, std::string_view id, std::string_view org);

// Replaces the record whole: a reader, the application included, finds the
// old record or the new one.
std::expected<void, plateforme::ErreurFournisseur> ecrire_pose(Appli& app, std::string_view id, std::string_view org,
                                                               const Pose& pose);

// The deposit's item: size and date of its content file, or of its record for
// a folder; what cannot be read gives size 0 and the current time.
std::optional<Element> element_pose(Appli& app, std::string_view id, std::string_view org);

// Every readable deposit, in ascending order of record name.
std::vector<Element> poses(Appli& app, std::string_view org);

// The keys of remis.json in ascending order; anything but an object gives none.
std::vector<std::string> remis(Appli& app, std::string_view org);

// Removes the deposit and every deposit below it, content then record;
// errors are ignored and remis.json is never touched.
void retirer_pose(Appli& app, std::string_view id, std::string_view org);

}  // namespace vrix::extension
