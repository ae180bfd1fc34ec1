/*
 * Keeps each deposit of an activity as a pair of files, reading, writing, listing and removing
 * them. Calls that take an `id` check it with identifiant_de_depot and pass `org` through depot
 * before they build a path; lire_pose_dans and element_dans then do the shared reading. No deposit
 * is cached, so a call sees what is on disk at that moment. Failed reads come back as absent or
 * empty results; of the calls that touch files, only ecrire_pose reports an error.
 */
#include "fichiers/extension/depots.hpp"

#include <cstdio>
#include <random>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "fichiers/extension/session.hpp"
#include "noyau/appli.hpp"

namespace vrix::extension {

namespace fs = std::filesystem;

namespace {

struct Attributs {
  std::int64_t taille = 0;
  Date modifie{};
};

// The entry itself, a link not followed: the application reads its times so.
std::optional<Attributs> attributs(const fs::path& chemin) {
  struct stat s {};
  if (::lstat(chemin.c_str(), &s) != 0) return std::nullopt;
  Attributs a;
  a.taille = static_cast<std::int64_t>(s.st_size);
  // Seconds and nanoseconds are added before the cast, so the part below a second survives as far
  // as Date can hold it.
  a.modifie = Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(s.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(s.st_mtim.tv_nsec));
  return a;
}

fs::path chemin_pose(const fs::path& dossier, std::string_view id) {
  return dossier / (std::string(id) + std::string(SUFFIXE_POSE));
}

std::optional<Pose> lire_pose_dans(const fs::path& dossier, std::string_view id) {
  auto octets = fichiers::lire_tout(chemin_pose(dossier, id));
  if (!octets) return std::nullopt;
  return lire_pose_du_document(*octets);
}

std::optional<Element> element_dans(Appli& app, const fs::path& dossier, std::string_view id) {
  auto pose = lire_pose_dans(dossier, id);
  if (!pose) return std::nullopt;
  // A folder deposit takes its date from its record; a file that happens to bear its identifier is
  // not looked at.
  auto a = attributs(pose->dossier ? chemin_pose(dossier, id) : dossier / std::string(id));
  const Date modifie = a ? a->modifie : app.horloge().maintenant();
  const std::int64_t taille = a && !pose->dossier ? a->taille : 0;
  // Whole milliseconds, the rest cut off: 1700000000 s and 123999999 ns give 1700000000123. Two
  // changes within one millisecond share a version.
  const auto version = std::chrono::duration_cast<std::chrono::milliseconds>(modifie.time_since_epoch()).count();
  return Element(app, "n:" + std::string(id), std::move(pose->parent), pose->nom, pose->dossier, taille, version,
                 modifie);
}

}  // namespace

std::expected<std::string, std::string> document_pose(const Pose& pose) {
  // ordered_json keeps the order of insertion; the plain type would sort the keys and put
  // "dossier" first.
  nlohmann::ordered_json j;
  j["parent"] = pose.parent;
  j["nom"] = pose.nom;
  j["dossier"] = pose.dossier;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<Pose> lire_pose_du_document(std::string_view octets) {
  // With exceptions off, broken text parses to a discarded value, which is not an object and
  // leaves by the same test as an array.
  auto j = nlohmann::json::parse(octets, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto parent = j.find("parent");
  auto nom = j.find("nom");
  auto dossier = j.find("dossier");
  if (parent == j.end() || !parent->is_string() || nom == j.end() || !nom->is_string() || dossier == j.end() ||
      !dossier->is_boolean()) {
    return std::nullopt;
  }
  return Pose{parent->get<std::string>(), nom->get<std::string>(), dossier->get<bool>()};
}

bool identifiant_de_depot(std::string_view id) {
  // Refusing lower-case letters leaves one spelling, and so one pair of file names, for each UUID.
  return texte::est_uuid(id) && std::none_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string nouvel_identifiant() {
  // One generator per thread, seeded at its first use: concurrent calls share no state and need no
  // lock.
  thread_local std::mt19937_64 alea{std::random_device{}()};
  std::uniform_int_distribution<unsigned> octet(0, 255);
  unsigned char o[16];
  for (auto& x : o) x = static_cast<unsigned char>(octet(alea));
  // Byte 6 takes the version, 4, in its high half and byte 8 the variant in its top two bits: 0xAB
  // becomes 0x4B, 0xFF becomes 0xBF.
  o[6] = static_cast<unsigned char>((o[6] & 0x0F) | 0x40);
  o[8] = static_cast<unsigned char>((o[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and the closing zero.
  char t[37];
  std::snprintf(t, sizeof t, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", o[0], o[1], o[2],
                o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15]);
  return t;
}

bool org_de_depot(std::string_view org) {
  // "." and ".." would lead to the folders above, and a zero byte would cut the path short in a
  // system call.
  return !org.empty() && org != "." && org != ".." && org.find('/') == std::string_view::npos &&
         org.find('\0') == std::string_view::npos;
}

std::optional<fs::path> depot(Appli& app, std::string_view org) {
  if (!org_de_depot(org)) return std::nullopt;
  auto c = conteneur(app);
  if (!c) return std::nullopt;
  auto dossier = *c / "depot" / std::string(org);
  std::error_code ec;
  fs::create_directories(dossier, ec);
  return dossier;
}

std::optional<Pose> lire_pose(Appli& app, std::string_view id, std::string_view org) {
  if (!identifiant_de_depot(id)) return std::nullopt;
  auto dossier = depot(app, org);
  if (!dossier) return std::nullopt;
  return lire_pose_dans(*dossier, id);
}

std::expected<void, plateforme::ErreurFournisseur> ecrire_pose(Appli& app, std::string_view id, std::string_view org,
                                                               const Pose& pose) {
  if (!identifiant_de_depot(id)) return std::unexpected(plateforme::ErreurFournisseur::ecriture_inconnue());
  auto dossier = depot(app, org);
  if (!dossier) return std::unexpected(plateforme::ErreurFournisseur::ecriture_inconnue());
  auto octets = document_pose(pose);
  // Code 0 marks a refusal by the encoder, with no system error behind it.
  if (!octets) return std::unexpected(plateforme::ErreurFournisseur::de_dessous(0, octets.error()));
  auto ecrit = fichiers::ecrire_atomique(chemin_pose(*dossier, id), *octets);
  if (!ecrit) {
    return std::unexpected(plateforme::ErreurFournisseur::de_dessous(ecrit.error().value(), ecrit.error().message()));
  }
  return {};
}

std::optional<Element> element_pose(Appli& app, std::string_view id, std::string_view org) {
  if (!identifiant_de_depot(id)) return std::nullopt;
  auto dossier = depot(app, org);
  if (!dossier) return std::nullopt;
  return element_dans(app, *dossier, id);
}

std::vector<Element> poses(Appli& app, std::string_view org) {
  auto dossier = depot(app, org);
  if (!dossier) return {};
  std::vector<std::string> noms;
  std::error_code ec;
  for (fs::directory_iterator it(*dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
    auto nom = it->path().filename().string();
    if (nom.ends_with(SUFFIXE_POSE) && nom != NOM_REMIS) noms.push_back(std::move(nom));
  }
  // A listing cut short by an error is dropped whole, not returned in part.
  if (ec) return {};
  std::sort(noms.begin(), noms.end());
  std::vector<Element> elements;
  for (const auto& nom : noms) {
    // A view into `nom`, valid because `noms` does not change during the loop.
    const auto id = std::string_view(nom).substr(0, nom.size() - SUFFIXE_POSE.size());
    if (!identifiant_de_depot(id)) continue;
    if (auto e = element_dans(app, *dossier, id)) elements.push_back(std::move(*e));
  }
  return elements;
}

std::vector<std::string> remis(Appli& app, std::string_view org) {
  auto dossier = depot(app, org);
  if (!dossier) return {};
  auto octets = fichiers::lire_tout(*dossier / std::string(NOM_REMIS));
  if (!octets) return {};
  auto j = nlohmann::json::parse(*octets, nullptr, false);
  if (!j.is_object()) return {};
  // The library's objects are ordered by key, in byte order.
  std::vector<std::string> cles;
  for (const auto& [cle, valeur] : j.items()) cles.push_back(cle);
  return cles;
}

void retirer_pose(Appli& app, std::string_view id, std::string_view org) {
  if (!identifiant_de_depot(id)) return;
  auto dossier = depot(app, org);
  if (!dossier) return;
  // Listed once, before the first removal. Children are found by their parent in this list, so one
  // whose record cannot be read is not reached from above.
  const auto instantane = poses(app, org);
  // The starting identifier need not be in the listing, so a deposit with a damaged record can
  // still be removed by name.
  std::vector<std::string> pile{std::string(id)};
  // Parent links never loop as this extension writes them; a hand-made loop
  // must still end.
  std::set<std::string> vus;
  while (!pile.empty()) {
    const std::string courant = std::move(pile.back());
    pile.pop_back();
    if (!vus.insert(courant).second) continue;
    const std::string parent = "n:" + courant;
    for (const auto& e : instantane) {
      // Dropping "n:" gives back the identifier that names the files; poses has already checked
      // it, so the paths below stay in the folder.
      if (e.parent() == parent) pile.push_back(e.identifiant().substr(2));
    }
    std::error_code ec;
    // remove_all also takes a content that is a full folder. A failure here stops neither the
    // record's removal nor the rest of the walk.
    fs::remove_all(*dossier / courant, ec);
    fs::remove(chemin_pose(*dossier, courant), ec);
  }
}

}  // namespace vrix::extension
