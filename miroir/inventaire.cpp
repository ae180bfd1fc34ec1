/*
 * Measures the linked project folders, picks those that can go online only and sums it all up as
 * JSON for the panel. projets_du_mac merges four sources into one record per project: the links,
 * the recorded openings, the file times and the sets named in the logs. choisir works on that list
 * alone, without touching the disk, so it can be tested with made-up records. etat runs the two in
 * that order and adds the quarantine and the free space. Nothing is cached between calls, and
 * folders or logs that can't be read are skipped instead of failing the whole inventory.
 */
#include "miroir/inventaire.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <set>

#include "base/dates.hpp"
#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "miroir/stockage.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/ouvertures.hpp"
#include "service/verrou.hpp"

namespace vrix::stockage {

namespace {

constexpr std::uint64_t JOUR = 86'400;
constexpr std::uint64_t GO = 1'000'000'000;

// st_blocks counts units of 512 bytes whatever st_blksize says. A sparse file thus weighs what it
// occupies: ten megabytes long with 8 blocks allocated, it counts for 4,096 bytes.
std::uint64_t octets_de(const struct stat& s) { return static_cast<std::uint64_t>(s.st_blocks) * 512; }

// Every regular file below the open folder `fd` (closed here), symbolic
// links not followed, unreadable entries skipped: `f(stat, name, infos)`,
// `infos` telling that a folder on the way is Live's own bookkeeping.
// Folders are opened relative to their parent, so no path is built per file.
template <class F>
void parcourir_fd(int fd, bool infos, F& f) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours, hence the
  // close below.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Names are copied because the next readdir may overwrite the entry. Subfolders wait until the
  // listing is read, and d stays open meanwhile since openat starts from it: the walk holds one
  // descriptor per level of depth, not one per folder.
  std::vector<std::string> sous_dossiers;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    if (e->d_type == DT_DIR) {
      sous_dossiers.emplace_back(nom);
      continue;
    }
    // Some file systems leave the type unknown; fstatat then settles it. Links, sockets and the
    // like stop here.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat s {};
    // Without following, a link of unknown type shows up as a link and matches neither branch
    // below.
    if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(s.st_mode)) {
      sous_dossiers.emplace_back(nom);
    } else if (S_ISREG(s.st_mode)) {
      f(s, nom, infos);
    }
  }
  for (const auto& nom : sous_dossiers) {
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was listed. A
    // folder that can't be opened is left out.
    const int sous = ::openat(::dirfd(d), nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Once true, infos stays true for the whole subtree.
    if (sous >= 0) parcourir_fd(sous, infos || nom == DOSSIER_INFOS_LIVE, f);
  }
  ::closedir(d);
}

// The folder itself is followed when it is a link, as its caller checked it.
template <class F>
void parcourir(const fs::path& dossier, bool infos, F f) {
  const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) parcourir_fd(fd, infos, f);
}

std::uint64_t somme_des_octets(const std::vector<ProjetLocal>& projets) {
  // The start value sets the type of the running sum: a plain 0 would make it an int and cut large
  // totals.
  return std::accumulate(projets.begin(), projets.end(), std::uint64_t{0},
                         [](std::uint64_t t, const ProjetLocal& p) { return t + p.octets; });
}

}  // namespace

std::uint64_t taille_sur_disque(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return 0;
  return octets_de(s);
}

bool est_fichier_systeme(std::string_view nom) {
  return nom == ".DS_Store" || nom == "Thumbs.db" || nom == "desktop.ini" || nom == "Icon\r";
}

std::vector<ProjetLocal> projets_du_mac(Appli& app) {
  const auto racine = bibliotheque::racine();
  if (!racine) return {};
  const auto ouvertures = ouvrir::lire_ouvertures(app);
  const auto documents = documents_recents_de_live(app);
  std::vector<ProjetLocal> inventaire;
  // Each link stands for one project; a link that fails the checks below leaves no record, so the
  // result can be shorter than the links file.
  for (const auto& [projet, lien] : bibliotheque::lire_liens(app)) {
    const fs::path dossier(lien);
    const auto composantes = commun::composantes(dossier);
    std::error_code ec;
    // ".." would let a path under the root by its spelling lead outside it.
    if (!commun::commence_par(dossier, *racine) || std::ranges::count(composantes, "..") > 0 ||
        !fs::is_directory(dossier, ec)) {
      continue;
    }
    ProjetLocal p{.projet = projet, .dossier = dossier};
    // The recorded opening is the starting point, and what follows can just raise it. With no
    // source at all it stays 0, which choisir treats as the oldest.
    if (auto it = ouvertures.find(projet); it != ouvertures.end()) p.dernier = it->second;
    // The walk sees names below dossier, not those above it, so a project that itself lies in a
    // bookkeeping folder has to start with infos already true.
    parcourir(dossier, std::ranges::count(composantes, DOSSIER_INFOS_LIVE) > 0,
              [&p](const struct stat& s, std::string_view nom, bool infos) {
                // Size comes before the filter: bookkeeping and system files take up room, but
                // their dates say nothing about the user's work.
                p.octets += octets_de(s);
                // A negative time cast to unsigned would become huge and beat every real date.
                if (infos || est_fichier_systeme(nom) || s.st_mtim.tv_sec <= 0) return;
                p.dernier = std::max(p.dernier, static_cast<std::uint64_t>(s.st_mtim.tv_sec));
              });
    for (const auto& [set, quand] : documents) {
      // Opening a set without saving it leaves the file times alone; the log line still counts as
      // a use.
      if (commun::est_dans(set, dossier)) p.dernier = std::max(p.dernier, quand);
    }
    p.garde = garde_sur_le_mac(dossier);
    inventaire.push_back(std::move(p));
  }
  return inventaire;
}

// Two passes over the same records: the most recently used are protected first, then the others
// are taken from the oldest on. The pointers refer into inventaire, which must not change
// meanwhile. Equal dates keep the inventory's order, as both sorts are stable.
std::vector<std::string> choisir(const std::vector<ProjetLocal>& inventaire, const Reglages& reglages,
                                 std::uint64_t maintenant) {
  if (!reglages.actif) return {};
  std::vector<const ProjetLocal*> recents;
  for (const auto& p : inventaire) recents.push_back(&p);
  std::ranges::stable_sort(recents, std::greater{}, &ProjetLocal::dernier);
  std::set<std::string> proteges;
  const std::size_t n = std::min<std::size_t>(reglages.derniers, recents.size());
  // Kept projects take up places here too: with derniers at 1 and a kept project used last, no
  // other one is protected.
  for (std::size_t i = 0; i < n; ++i) proteges.insert(recents[i]->projet);

  std::vector<const ProjetLocal*> candidats;
  for (const auto& p : inventaire) {
    if (!p.garde && !proteges.contains(p.projet)) candidats.push_back(&p);
  }
  std::ranges::stable_sort(candidats, std::less{}, &ProjetLocal::dernier);

  // Kept and protected projects weigh on the limit too.
  std::uint64_t total = somme_des_octets(inventaire);
  // Widened before multiplying: 100 times GO is 100,000,000,000, beyond 32 bits.
  const std::uint64_t limite = static_cast<std::uint64_t>(reglages.limite_go) * GO;
  const std::uint64_t delai = static_cast<std::uint64_t>(reglages.delai_jours) * JOUR;
  std::vector<std::string> choix;
  for (const ProjetLocal* p : candidats) {
    // A last use in the future counts as idle for 0 seconds; the plain unsigned subtraction would
    // wrap to a huge age.
    const std::uint64_t inactif = maintenant > p->dernier ? maintenant - p->dernier : 0;
    const bool au_dessus = reglages.limite_go != 0 && total > limite;
    // Two ways in: idle for the whole delay, or over the limit and idle for at least a day. With a
    // 30-day delay, a project idle for 3 days goes if the total is above the limit and stays
    // otherwise.
    if (inactif < delai && !(au_dessus && inactif >= JOUR)) continue;
    choix.push_back(p->projet);
    // Lowering the total lets the next turn see whether the limit is still exceeded. The min keeps
    // it from wrapping below zero.
    total -= std::min(total, p->octets);
  }
  return choix;
}

DocumentsRecents documents_recents_de_live(Appli& app) {
  const auto maison = commun::dossier_personnel();
  if (!maison) return {};
  // An unknown offset is taken as 0, so the log times are then read as UTC.
  const std::int64_t decalage = verrou::decalage_local(app).value_or(std::chrono::seconds(0)).count();
  DocumentsRecents documents;
  std::error_code ec;
  for (fs::directory_iterator version(*maison / "Library/Preferences/Ableton", ec), fin; !ec && version != fin;
       version.increment(ec)) {
    // A separate error code: a plain file among the version folders ends this inner loop, while a
    // shared one would stop the outer loop as well.
    std::error_code e;
    for (fs::directory_iterator entree(version->path(), e); !e && entree != fin; entree.increment(e)) {
      if (!entree->path().filename().native().starts_with("Log")) continue;
      const auto octets = fichiers::lire_tout(entree->path());
      if (!octets) continue;
      // The views below point into contenu, so it has to outlive the loop; document_charge copies
      // the path it returns.
      const std::string contenu = texte::remplacer_invalides(*octets);
      std::string_view reste = contenu;
      while (!reste.empty()) {
        const auto saut = reste.find('\n');
        if (auto d = miroir::document_charge(reste.substr(0, saut), decalage)) documents.push_back(std::move(*d));
        // A last line without a newline is still read: saut is npos, substr takes all that is
        // left, and reste becomes empty to end the loop.
        reste = saut == std::string_view::npos ? std::string_view{} : reste.substr(saut + 1);
      }
    }
  }
  return documents;
}

nlohmann::json etat(Appli& app) {
  const Reglages reglages = lire_reglages(app);
  const auto inventaire = projets_du_mac(app);
  const auto choix = choisir(inventaire, reglages, commun::maintenant(app));
  const std::set<std::string> choisis(choix.begin(), choix.end());
  std::uint64_t gardes = 0;
  std::uint64_t a_liberer = 0;
  for (const auto& p : inventaire) {
    gardes += p.garde ? 1 : 0;
    if (choisis.contains(p.projet)) a_liberer += p.octets;
  }
  std::uint64_t quarantaine = 0;
  if (auto liberes = ouvrir::fichier_de_donnees(app, DOSSIER_QUARANTAINE)) {
    // If the quarantine folder does not exist, the open fails and the sum stays 0. No name is
    // filtered here, as bookkeeping files take up room too.
    parcourir(*liberes, false,
              [&quarantaine](const struct stat& s, std::string_view, bool) { quarantaine += octets_de(s); });
  }
  // A plain object keeps its members in byte order of their names.
  nlohmann::json j = nlohmann::json::object();
  j["a_liberer"] = choix.size();
  j["gardes"] = gardes;
  j["libres"] = place_libre(app);
  j["octets"] = somme_des_octets(inventaire);
  j["octets_a_liberer"] = a_liberer;
  j["projets"] = inventaire.size();
  j["quarantaine"] = quarantaine;
  j["reglages"] = nlohmann::json(en_json(reglages));
  return j;
}

}  // namespace vrix::stockage

namespace vrix::miroir {

namespace {

// Decimal digits, with a sign when `signe`; none for anything else.
std::optional<std::int64_t> nombre(std::string_view t, bool signe) {
  bool negatif = false;
  if (signe && !t.empty() && (t[0] == '-' || t[0] == '+')) {
    negatif = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Nothing bounds n here; the caller passes at most four characters, far from overflow.
    n = n * 10 + (c - '0');
  }
  return negatif ? -n : n;
}

}  // namespace

// The date fields are read at fixed positions and the bytes between them are not checked, so
// "2024/02/29 23h59m59" is as good as the usual form.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> document_charge(std::string_view ligne,
                                                                               std::int64_t decalage) {
  constexpr std::string_view CHARGEMENT = "Loading document \"";
  const auto ici = ligne.find(CHARGEMENT);
  if (ici == std::string_view::npos) return std::nullopt;
  const std::string_view apres = ligne.substr(ici + CHARGEMENT.size());
  // With no closing quote, find gives npos and the path runs to the end of the line, a trailing
  // "\r" included.
  const std::string_view chemin = apres.substr(0, apres.find('"'));
  // The last field ends at byte 19. On a shorter line substr could start past the end and throw.
  if (ligne.size() < 19) return std::nullopt;
  const auto champ = [&ligne](std::size_t debut, std::size_t n, bool signe) {
    return nombre(ligne.substr(debut, n), signe);
  };
  const auto annee = champ(0, 4, true);
  const auto mois = champ(5, 2, false);
  const auto jour = champ(8, 2, false);
  const auto heure = champ(11, 2, false);
  const auto minute = champ(14, 2, false);
  const auto seconde = champ(17, 2, false);
  if (!annee || !mois || !jour || !heure || !minute || !seconde) return std::nullopt;
  // The day has no upper bound here, since that depends on the month and year; the round trip
  // through date::civile below settles it.
  if (*mois < 1 || *mois > 12 || *jour < 1 || *heure > 23 || *minute > 59 || *seconde > 59) return std::nullopt;
  const date::Civile c{*annee,
                       static_cast<unsigned>(*mois),
                       static_cast<unsigned>(*jour),
                       static_cast<unsigned>(*heure),
                       static_cast<unsigned>(*minute),
                       static_cast<unsigned>(*seconde)};
  const std::int64_t locales = date::secondes_de(c);
  // A day past the month's end comes back as another date.
  if (date::civile(locales) != c) return std::nullopt;
  const std::int64_t secondes = locales - decalage;
  return std::pair{std::filesystem::path(std::string(chemin)),
                   static_cast<std::uint64_t>(std::max<std::int64_t>(secondes, 0))};
}

}  // namespace vrix::miroir
