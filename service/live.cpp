/*
 * Finds the document Ableton Live has open from the end of its log. Once a process named "Live" is
 * seen, the newest Log.txt in the preference folders is chosen and its last 1,048,576 bytes are
 * searched from the last line upwards for a loading message. A missing or unreadable log gives the
 * unknown state.
 */
#include "service/live.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"

namespace vrix::live {

namespace {

constexpr std::uintmax_t FIN_LUE = 1'048'576;
constexpr std::string_view CHARGEMENT = "Loading document \"";
constexpr std::string_view DEFAUTS = "/User Library/Defaults/";

// The log modified last; with equal times, the later one in listing order.
// Unreadable folder or no candidate: none.
std::optional<fs::path> journal_de_live(const fs::path& dossier) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> garde;
  std::optional<fs::file_time_type> date_gardee;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidat = it->path() / "Log.txt";
    std::error_code e;
    if (!fs::exists(candidat, e)) continue;
    auto date = fs::last_write_time(candidat, e);
    std::optional<fs::file_time_type> lue = e ? std::nullopt : std::optional(date);
    // A kept log without a readable date gives way to the next candidate, while an undated
    // candidate never replaces a dated one.
    if (!garde || !date_gardee || (lue && *lue >= *date_gardee)) {
      garde = candidat;
      date_gardee = lue;
    }
  }
  return garde;
}

}  // namespace

EtatLive session_ouverte_sous(const std::optional<fs::path>& maison) {
  const EtatLive inconnu{EtatLive::Genre::Inconnu, {}};
  if (!maison) return inconnu;
  auto journal = journal_de_live(*maison / "Library" / "Preferences" / "Ableton");
  if (!journal) return inconnu;
  std::ifstream f(*journal, std::ios::binary);
  std::error_code ec;
  const auto taille = fs::file_size(*journal, ec);
  if (!f || ec) return inconnu;
  // A log of 1,500,000 bytes is read from 451,424 on. The cut may fall inside a line or a
  // character, so invalid bytes are replaced before the search.
  const std::uintmax_t debut = taille > FIN_LUE ? taille - FIN_LUE : 0;
  std::string octets(static_cast<std::size_t>(taille - debut), '\0');
  if (!f.seekg(static_cast<std::streamoff>(debut)) || !f.read(octets.data(), static_cast<std::streamsize>(octets.size()))) {
    return inconnu;
  }
  const std::string texte = texte::remplacer_invalides(octets);
  std::string_view reste(texte);
  while (!reste.empty()) {
    // The last line first; a final line feed ends the last line.
    if (reste.ends_with('\n')) reste.remove_suffix(1);
    const auto saut = reste.rfind('\n');
    std::string_view ligne = saut == std::string_view::npos ? reste : reste.substr(saut + 1);
    // The line feed stays on the remainder for the next turn to strip, so an empty line does not
    // end the search.
    reste = saut == std::string_view::npos ? std::string_view{} : reste.substr(0, saut + 1);
    if (ligne.ends_with('\r')) ligne.remove_suffix(1);
    const auto ici = ligne.find(CHARGEMENT);
    if (ici == std::string_view::npos) continue;
    const std::string_view apres = ligne.substr(ici + CHARGEMENT.size());
    const auto fin = apres.find('"');
    // Without its closing quote the path is incomplete, so an earlier line is tried.
    if (fin == std::string_view::npos) continue;
    const std::string_view chemin = apres.substr(0, fin);
    if (chemin.find(DEFAUTS) != std::string_view::npos) continue;
    return {EtatLive::Genre::Ouvert, fs::path(std::string(chemin))};
  }
  return inconnu;
}

EtatLive session_ouverte(Appli& app) {
  const auto liste = app.processus().processus();
  // A process list that cannot be read is treated as Live not running.
  if (!liste || std::ranges::none_of(*liste, [](const auto& p) { return p.nom == "Live"; })) return {};
  return session_ouverte_sous(commun::dossier_personnel());
}

}  // namespace vrix::live
