/*
 * Gathers into a project the sounds its Live sets use from elsewhere, so that they lie inside the
 * folder. The sets at the top of the project are read one at a time, their text is searched for
 * paths, and the absolute audio paths outside the project are kept. Each distinct source is then
 * copied to Samples/Imported under a free name, unless a file of that name and size is there
 * already or its data is only in the cloud. A source that fails is passed over and the others go
 * on.
 */
#include "activites/studio_sons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::studio {

namespace {

bool est_un_set(const fs::path& chemin) {
  const auto ext = commun::extension_brute(chemin);
  return ext && texte::egal_sans_casse_ascii(*ext, "als");
}

// Live's own sounds, and sounds inside an application bundle, stay where they are.
bool son_de_live(std::string_view valeur) {
  if (valeur.find(".app/") != std::string_view::npos) return true;
  // Whole components are compared, so a folder named `My Core Library` does not count.
  return std::ranges::any_of(commun::composantes(fs::path(valeur)),
                             [](const std::string& c) { return c == "Core Library" || c == "Factory Packs"; });
}

bool a_garder(const std::string& valeur, const fs::path& projet) {
  // Relative and empty values are dropped, as they name no place outside the project by
  // themselves.
  if (valeur.empty() || valeur.front() != '/') return false;
  const fs::path chemin(valeur);
  return !commun::commence_par(chemin, projet) && importation::a_extension_audio(chemin) && !son_de_live(valeur);
}

struct Candidat {
  fs::path chemin;
  bool deja_la = false;  // exists with the source's size
};

// The first free name in `dossier`, or the first that already holds a file of
// this size; none when a name cannot be examined.
std::optional<Candidat> candidat(const fs::path& dossier, const fs::path& source, std::uintmax_t taille) {
  const std::string nom = texte::remplacer_invalides(source.filename().native());
  // A name without a dot keeps its whole text as stem and gets an empty extension. If `loop.wav`
  // is taken by a file of another size, `loop (2).wav` is tried next.
  const auto point = nom.rfind('.');
  const std::string tige = nom.substr(0, point);
  const std::string ext = point == std::string::npos ? std::string() : nom.substr(point);
  for (unsigned n = 1;; ++n) {
    const fs::path c = dossier / (n == 1 ? nom : fmt::format("{} ({}){}", tige, n, ext));
    std::error_code ec;
    const auto etat = fs::symlink_status(c, ec);
    // Tested before `ec`, which may also be set when the path does not exist. Links are not
    // followed, so even a broken one counts as a taken name.
    if (etat.type() == fs::file_type::not_found) return Candidat{c, false};
    if (ec) return std::nullopt;
    // A size that cannot be read, as for a folder, means a taken name, and the next number is
    // tried.
    const auto t = fs::file_size(c, ec);
    if (!ec && t == taille) return Candidat{c, true};
  }
}

// Copied beside its place under a name the shared filter ignores, then moved
// in without replacing: a half copy never takes the name, and a file that
// appeared there meanwhile keeps its bytes.
bool copier(const fs::path& source, const fs::path& cible) {
  std::error_code ec;
  fs::create_directories(cible.parent_path(), ec);
  if (ec) return false;
  const fs::path partiel = fs::path(cible.native() + ".vrixpart");
  // A partial file left by an interrupted run would make the copy below fail, since it does not
  // overwrite.
  fs::remove(partiel, ec);
  if (!fs::copy_file(source, partiel, fs::copy_options::none, ec) || ec ||
      plateforme::renommer_sans_remplacer(partiel, cible)) {
    fs::remove(partiel, ec);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> lire_set(Appli& app, fs::directory_iterator& listing) {
  while (listing != fs::directory_iterator()) {
    const fs::path chemin = listing->path();
    std::error_code ec;
    // The listing moves on before the set is read, so the next call resumes after it. The path was
    // copied because moving on invalidates the entry.
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    if (!est_un_set(chemin)) continue;
    if (auto texte = ableton::texte_du_set(app, chemin)) return texte;
  }
  return std::nullopt;
}

std::vector<fs::path> texte_xml(std::string_view texte, const fs::path& projet) {
  const std::boyer_moore_horspool_searcher marque(MARQUE_CHEMIN.begin(), MARQUE_CHEMIN.end());
  const auto suivante = [&](std::string_view::const_iterator depuis) {
    return std::search(depuis, texte.end(), marque);
  };
  std::vector<fs::path> gardes;
  for (auto m = suivante(texte.begin()); m != texte.end();) {
    const auto debut = m + static_cast<std::ptrdiff_t>(MARQUE_CHEMIN.size());
    // The next mark bounds the search for the closing quote, so a value without one cannot run
    // into the following path.
    const auto fin_piece = suivante(debut);
    const auto fin_valeur = std::find(debut, fin_piece, '"');
    auto valeur = ableton::desechapper_xml(std::string_view(debut, fin_valeur));
    if (a_garder(valeur, projet)) gardes.emplace_back(std::move(valeur));
    m = fin_piece;
  }
  // `unique` removes neighbours only, hence the sort.
  std::ranges::sort(gardes);
  gardes.erase(std::unique(gardes.begin(), gardes.end()), gardes.end());
  return gardes;
}

std::vector<fs::path> chemins_des_sons(Appli& app, const fs::path& projet) {
  std::vector<fs::path> chemins;
  std::error_code ec;
  fs::directory_iterator listing(projet, ec);
  if (ec) return chemins;
  while (auto texte = lire_set(app, listing)) {
    auto sons = texte_xml(*texte, projet);
    // A sound used by two sets appears twice here; the caller's `std::set` merges them.
    chemins.insert(chemins.end(), std::make_move_iterator(sons.begin()), std::make_move_iterator(sons.end()));
  }
  return chemins;
}

SonsCopies copier_sons_externes(Appli& app, const fs::path& projet) {
  const auto tous = chemins_des_sons(app, projet);
  const std::set<fs::path> sources(tous.begin(), tous.end());
  const fs::path dossier = projet / "Samples" / "Imported";
  SonsCopies n;
  for (const auto& source : sources) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) continue;
    if (app.nuage().sans_donnees(source)) {
      ++n.au_nuage;
      continue;
    }
    const auto taille = fs::file_size(source, ec);
    if (ec) continue;
    const auto c = candidat(dossier, source, taille);
    // This makes a second run harmless: the copy from the first one has the source's size and is
    // left alone.
    if (!c || c->deja_la) continue;
    if (copier(source, c->chemin)) ++n.copies;
  }
  return n;
}

}  // namespace vrix::studio
