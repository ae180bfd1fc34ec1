/*
 * Sends redundant folders to the Trash and logs a dry run for linked projects the site has marked
 * deleted. Export folders are judged sound by sound: one sound not found on the site keeps the
 * whole folder. Old copies of a project are found through the registry, and their own files are
 * copied into Backup before the folder moves. Both paths end in jeter_puis_oublier, so a folder's
 * records go after the folder itself. Disk work goes through app.bloquant while requests are
 * awaited directly, and a failed request leaves the folders concerned where they are.
 */
#include "dossiers/nettoyage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/rangement.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::bibliotheque {

namespace {

using namespace std::chrono_literals;

// With the 20 s pause after each failed try, 30 tries make 600 s of waiting before the caller goes
// on.
constexpr int ESSAIS_SESSION = 30;
constexpr std::size_t LOT_PROJETS = 50;

// Gives the registry's own key form, so the result can be looked up in reg->fichiers or compared
// with the keys of reg->projets. The log lines use the same form.
std::string texte_de(const fs::path& p) { return registre::cle_du_chemin(p); }

// Shared by the export check and the old-copy walk. A name skipped here neither keeps a folder nor
// gets copied to Backup, and leaves with the folder if that moves.
bool cache(std::string_view nom) { return nom.starts_with('.') || commun::nom_ignore(nom); }

struct Son {
  fs::path chemin;
  std::uint64_t taille = 0;
};

// Hidden folders included; a size that cannot be read is 0.
std::vector<Son> sons_de(const fs::path& dossier) {
  std::vector<Son> sons;
  for (auto& f : fichiers_du_dossier(dossier)) {
    // The test sees the file's own name, not its parents: "._a.wav" is dropped, while "a.wav"
    // listed under a hidden folder still counts.
    if (cache(f.filename().native())) continue;
    std::error_code e;
    const auto taille = fs::file_size(f, e);
    // On failure file_size returns the largest possible value, so the error code decides, not the
    // number. The path is moved out of the list once its size has been read.
    sons.push_back({std::move(f), e ? 0 : taille});
  }
  return sons;
}

// Looks at direct children without descending. When "En cours" is missing or unreadable the loop
// does not start and the list is empty.
std::vector<fs::path> exports_dates(const fs::path& en_cours) {
  std::vector<fs::path> candidats;
  std::error_code ec;
  fs::directory_iterator it(en_cours, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    // symlink_status does not follow links, so a link bearing a dated name is not a candidate,
    // even when it points to a folder.
    if (fs::is_directory(it->symlink_status(e)) && !e && nom_d_export_date(it->path().filename().native())) {
      candidats.push_back(it->path());
    }
  }
  return candidats;
}

std::vector<std::string> textes_de(const rest::Lignes& lignes, const char* cle) {
  std::vector<std::string> textes;
  for (const auto& l : lignes) {
    // The contains test must come before the lookup: reading an absent key from a const JSON
    // object is undefined. Rows without a text under this key are dropped, so the result can be
    // shorter than the input.
    if (l.is_object() && l.contains(cle) && l[cle].is_string()) textes.push_back(l[cle].get<std::string>());
  }
  return textes;
}

// A site file of this size, not deleted, whose name matches; any request
// error counts as absent.
asio::awaitable<bool> sur_le_site(Appli& app, const dossier::AccesDossiers& acces, std::string nom,
                                  std::uint64_t taille) {
  // The lookup takes two requests: the size gives file ids, then the ids give names. For a 4-byte
  // "kick.wav", the first asks for size eq.4 and the second for the names of the files found.
  rest::Parametres par_taille = {{"select", "file_id"}, {"size_bytes", fmt::format("eq.{}", taille)}};
  auto versions = co_await dossier::get_avec_reprise(app, acces, "file_versions", std::move(par_taille));
  if (!versions) co_return false;
  const auto ids = textes_de(*versions, "file_id");
  if (ids.empty()) co_return false;
  rest::Parametres par_id = {{"select", "name"}, {"id", rest::liste_in(ids)}, {"deleted_at", "is.null"}};
  auto lignes = co_await dossier::get_avec_reprise(app, acces, "files", std::move(par_id));
  if (!lignes) co_return false;
  // Names are compared here rather than in the query, so that both sides go through
  // nom_comparable.
  const std::string cle = commun::nom_comparable(nom);
  co_return std::ranges::any_of(textes_de(*lignes, "name"),
                                [&cle](const std::string& n) { return commun::nom_comparable(n) == cle; });
}

// The Trash first: a refused move keeps the folder's records, so its files
// are never taken for new ones.
asio::awaitable<bool> jeter_puis_oublier(Appli& app, const fs::path& dossier, std::string ligne) {
  auto jete = co_await app.bloquant([&dossier] { return rangement::mettre_a_la_corbeille(dossier); });
  if (!jete) {
    journal::ecrire(app, fmt::format("bibliothèque : {}", jete.error()));
    co_return false;
  }
  // The result is dropped on purpose: the folder is already in the Trash, so a failure here
  // changes neither the log line nor the return value.
  co_await app.bloquant([&] { (void)registre::oublier(app, dossier); });
  journal::ecrire(app, ligne);
  co_return true;
}

// Keeps the folder if a program has it open or if a sound is absent from the site. A folder with
// no counted sound has no absentee and goes to the Trash too.
asio::awaitable<void> examiner_export(Appli& app, const dossier::AccesDossiers& acces, const fs::path& dossier) {
  if (co_await app.bloquant([&] { return logiciels::chemin_ouvert(app, dossier); })) co_return;
  const auto sons = co_await app.bloquant([&dossier] { return sons_de(dossier); });
  std::vector<std::string> absents;
  for (const auto& s : sons) {
    std::string nom = s.chemin.filename().native();
    // The search uses the raw name; invalid bytes are replaced just for the log. The loop goes on
    // after a miss so that the log names all the absent sounds.
    if (!co_await sur_le_site(app, acces, nom, s.taille)) absents.push_back(texte::remplacer_invalides(nom));
  }
  if (!absents.empty()) {
    journal::ecrire(app, fmt::format("bibliothèque : « {} » gardé, {} son(s) absent(s) du site : {}", texte_de(dossier),
                                     absents.size(), fmt::join(absents, ", ")));
    co_return;
  }
  co_await jeter_puis_oublier(app, dossier,
                              fmt::format("bibliothèque : « {} » à la Corbeille (tous ses sons sont sur le site)",
                                          texte_de(dossier)));
}

// Compares size, then folders one by one, then the file name. "Samples/kick.wav" of 4 bytes
// matches a site file "Kick.wav" of 4 bytes in {"SAMPLES"}.
bool meme_place(const descente::FichierSite& f, const fs::path& relatif, std::uint64_t taille) {
  if (f.taille != taille) return false;
  std::vector<std::string> dossiers;
  for (const auto& c : relatif.parent_path()) {
    if (!c.empty() && c != ".") dossiers.push_back(c.native());
  }
  // Equal depth is needed before the loop indexes both lists together. A file at the top has no
  // parent parts, so it matches a site file with an empty folder list.
  if (dossiers.size() != f.dossiers.size()) return false;
  for (std::size_t i = 0; i < dossiers.size(); ++i) {
    if (commun::nom_comparable(dossiers[i]) != commun::nom_comparable(f.dossiers[i])) return false;
  }
  return commun::nom_comparable(relatif.filename().native()) == commun::nom_comparable(f.nom);
}

// Recursive walk: `copie` stays fixed while `relatif` grows, and own files are appended to the
// shared `propres`.
void propres_de(const fs::path& copie, const fs::path& relatif, const Connu& connu,
                const std::vector<descente::FichierSite>& site, std::vector<fs::path>& propres) {
  std::error_code ec;
  fs::directory_iterator it(copie / relatif, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string nom = it->path().filename().native();
    // Tested before the descent, so a skipped folder takes its whole content out of the walk.
    if (cache(nom)) continue;
    std::error_code e;
    // Links are not followed: a link is neither a directory nor a regular file here, so it is
    // passed over. This also keeps the walk from looping or leaving the copy.
    const auto statut = it->symlink_status(e);
    if (e) continue;
    const fs::path r = relatif.empty() ? fs::path(nom) : relatif / nom;
    if (fs::is_directory(statut)) {
      propres_de(copie, r, connu, site, propres);
      continue;
    }
    if (!fs::is_regular_file(statut)) continue;
    const auto taille = fs::file_size(it->path(), e);
    if (e) continue;
    // `connu` is asked first, with the relative path; the scan of the site's list runs just for
    // files it does not know.
    if (connu(r, taille)) continue;
    if (std::ranges::any_of(site, [&](const descente::FichierSite& f) { return meme_place(f, r, taille); })) continue;
    propres.push_back(r);
  }
}

// The destination is created exclusively: a name taken meanwhile is never
// overwritten. A half-written copy is removed.
Resultat<void> copier_exclusif(const fs::path& source, const fs::path& destination, bool& pris) {
  // Reset on entry because copier_en_backup passes the same variable twice. It becomes true just
  // when the destination name already exists, which tells that case from other failures.
  pris = false;
  const int entree = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (entree < 0) return Erreur(std::error_code(errno, std::generic_category()).message());
  const int sortie = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (sortie < 0) {
    // errno is saved before closing the source, since close may change it.
    const int e = errno;
    ::close(entree);
    pris = e == EEXIST;
    return Erreur(std::error_code(e, std::generic_category()).message());
  }
  char tampon[65536];
  int erreur = 0;
  for (;;) {
    const ssize_t n = ::read(entree, tampon, sizeof tampon);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      erreur = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 40000 of 65536 go through, the next turn starts at
    // offset 40000 and writes the remaining 25536.
    for (ssize_t fait = 0; fait < n;) {
      const ssize_t w = ::write(sortie, tampon + fait, static_cast<std::size_t>(n - fait));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        erreur = errno;
        break;
      }
      fait += w;
    }
    // The break in the write loop leaves that loop alone; this one ends the reading.
    if (erreur) break;
  }
  ::close(entree);
  // close can report a write error that was delayed, so its result counts as well. An earlier
  // error is kept in preference.
  if (::close(sortie) != 0 && erreur == 0) erreur = errno;
  if (erreur) {
    std::error_code ignore;
    // The file removed is the one created above: O_EXCL would have failed on an existing one.
    fs::remove(destination, ignore);
    return Erreur(std::error_code(erreur, std::generic_category()).message());
  }
  return {};
}

// Blocking: C/R into D/Backup/R, or beside it as "<stem> (ancienne copie)<ext>".
Resultat<void> copier_en_backup(const fs::path& copie, const fs::path& dossier, const fs::path& relatif) {
  const auto echec = [&relatif](std::string_view raison) {
    return Erreur(fmt::format("« {} » : {}", texte_de(relatif), raison));
  };
  const fs::path destination = dossier / "Backup" / relatif;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return echec(ec.message());
  bool pris = false;
  auto fait = copier_exclusif(copie / relatif, destination, pris);
  // A second name is tried only if the first was taken; another failure, such as a full disk, is
  // returned at once.
  if (fait || !pris) return fait ? fait : echec(fait.error());
  // "Samples/kick.wav" goes to "Backup/Samples/kick.wav", or else to "Backup/Samples/kick
  // (ancienne copie).wav". No third name is tried, and the failure makes traiter_copie keep the
  // old copy.
  const fs::path autre = destination.parent_path() / fmt::format("{} (ancienne copie){}", destination.stem().native(),
                                                                  destination.extension().native());
  fait = copier_exclusif(copie / relatif, autre, pris);
  if (fait) return fait;
  return echec(pris ? std::string("déjà en Backup sous ce nom") : fait.error());
}

asio::awaitable<void> traiter_copie(Appli& app, const fs::path& dossier,
                                    const fs::path& copie, const registre::Instantane& reg, bool stricte,
                                    const std::vector<descente::FichierSite>& site) {
  const std::string cle = texte_de(copie);
  // True when another registered project lies inside this copy: moving the copy would carry that
  // project away with it.
  const bool porte = std::ranges::any_of(reg->projets, [&](const auto& p) {
    return p.first != cle && commun::commence_par(fs::path(p.first), copie);
  });
  const bool occupe = porte || co_await app.bloquant([&] {
                        return logiciels::chemin_ouvert(app, copie) || ouvrir::en_ouverture(app, copie);
                      });
  if (occupe) {
    journal::ecrire(app, fmt::format("bibliothèque : ancienne copie « {} » gardée (ouverte, ou porte d'autres projets)",
                                     cle));
    co_return;
  }
  // A file counts as the site's if the registry records it with that origin and its size has not
  // changed since.
  const Connu du_site = [&](const fs::path& relatif, std::uint64_t taille) {
    const auto f = reg->fichiers.find(texte_de(copie / relatif));
    return f != reg->fichiers.end() && f->second.origine == "site" && f->second.taille == taille;
  };
  if (stricte) {
    // The site list is left empty here, so in strict mode the registry alone can account for a
    // file. One file it does not cover leaves the copy untouched, with no log line.
    const bool propre = co_await app.bloquant([&] { return !fichiers_en_propre(copie, du_site, {}).empty(); });
    if (propre) co_return;
  }
  // Wider than du_site: a regular file of the same size at the same relative place in the library
  // folder is enough.
  const Connu connu = [&](const fs::path& relatif, std::uint64_t taille) {
    std::error_code ec;
    const fs::path ici = dossier / relatif;
    if (fs::is_regular_file(fs::symlink_status(ici, ec)) && fs::file_size(ici, ec) == taille && !ec) return true;
    return du_site(relatif, taille);
  };
  const auto propres = co_await app.bloquant([&] { return fichiers_en_propre(copie, connu, site); });
  // The first failed copy stops everything before the move to the Trash. Files already placed in
  // Backup stay there.
  for (const auto& r : propres) {
    auto fait = co_await app.bloquant([&] { return copier_en_backup(copie, dossier, r); });
    if (!fait) {
      journal::ecrire(app, fmt::format("bibliothèque : ancienne copie « {} » gardée, {}", cle, fait.error()));
      co_return;
    }
  }
  co_await jeter_puis_oublier(
      app, copie,
      fmt::format("bibliothèque : ancienne copie « {} » à la Corbeille ({} fichier(s) en propre gardés dans Backup)", cle,
                  propres.size()));
}

}  // namespace

asio::awaitable<void> attendre_une_session(Appli& app) {
  for (int essai = 0; essai < ESSAIS_SESSION; ++essai) {
    if (co_await main::session_valable(app, 30)) co_return;
    co_await app.horloge().attendre(20s);
  }
}

bool nom_d_export_date(std::string_view nom) {
  constexpr std::string_view debut = "_Exports ";
  // 19 is the 9 characters of "_Exports " plus the 10 of the date. Sizes are in bytes, so
  // full-width digits fail here.
  if (nom.size() != 19 || !nom.starts_with(debut)) return false;
  const std::string_view date = nom.substr(debut.size());
  for (std::size_t i = 0; i < date.size(); ++i) {
    // In "2024-03-07" the dashes sit at 4 and 7. The shape is checked, not the calendar:
    // "0000-00-00" passes.
    const bool tiret = i == 4 || i == 7;
    if (tiret ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

asio::awaitable<void> passe_corbeille(Appli& app) {
  co_await attendre_une_session(app);
  auto membres = co_await activite::lister(app);
  if (!membres) co_return;
  auto acces = co_await dossier::acces(app, "La bibliothèque");
  if (!acces) co_return;
  for (const auto& m : *membres) {
    if (!m.dossier) continue;
    const fs::path en_cours = fs::path(*m.dossier) / "En cours";
    // The list is complete before the first folder moves, so no directory is being walked while
    // its entries leave.
    const auto candidats = co_await app.bloquant([&en_cours] { return exports_dates(en_cours); });
    for (const auto& c : candidats) co_await examiner_export(app, *acces, c);
  }
}

std::vector<fs::path> fichiers_en_propre(const fs::path& copie, const Connu& connu,
                                         const std::vector<descente::FichierSite>& site) {
  std::vector<fs::path> propres;
  propres_de(copie, fs::path(), connu, site, propres);
  // Paths come back relative so that copier_en_backup can join them to both the copy and the
  // Backup folder.
  return propres;
}

asio::awaitable<void> anciennes_copies(Appli& app, std::string projet, fs::path dossier, bool stricte) {
  const auto reg = co_await registre::lire_attendu(app);
  const auto copies = co_await app.bloquant([&] {
    std::vector<fs::path> c;
    for (const auto& [chemin, id] : reg->projets) {
      std::error_code ec;
      // Leaves out the library folder and what lies under it, so the linked project is not treated
      // as its own old copy. Registry entries whose folder is gone are dropped too.
      if (id == projet && !commun::commence_par(fs::path(chemin), dossier) && fs::is_directory(chemin, ec)) {
        c.emplace_back(chemin);
      }
    }
    return c;
  });
  if (copies.empty()) co_return;
  auto acces = co_await dossier::acces(app, "La bibliothèque");
  if (!acces) co_return;
  auto site = co_await descente::lire_projet_du_site(app, *acces, projet, std::nullopt);
  // Without this list, files the site holds could pass for the copy's own.
  if (!site) co_return;
  for (const auto& c : copies) co_await traiter_copie(app, dossier, c, reg, stricte, *site);
}

std::string liste_entre_crochets(const std::vector<std::string>& textes) {
  std::string sortie = "[";
  for (std::size_t i = 0; i < textes.size(); ++i) {
    if (i > 0) sortie += ", ";
    sortie += '"';
    for (const char c : textes[i]) {
      // Testing single bytes suffices in UTF-8: the bytes of a longer character are 0x80 or above,
      // so neither tested character occurs inside one.
      if (c == '"' || c == '\\') sortie += '\\';
      sortie += c;
    }
    sortie += '"';
  }
  return sortie + "]";
}

asio::awaitable<void> corbeille_a_blanc(Appli& app) {
  const auto liens = co_await app.bloquant([&app] { return lire_liens(app); });
  if (liens.empty()) co_return;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return;
  std::vector<std::string> ids;
  for (const auto& [id, dossier] : liens) ids.push_back(id);
  std::map<std::string, std::string> jetes;
  // 120 links make three requests, for ids 0 to 49, 50 to 99 and 100 to 119; min cuts the last
  // batch short.
  for (std::size_t debut = 0; debut < ids.size(); debut += LOT_PROJETS) {
    const std::size_t fin = std::min(ids.size(), debut + LOT_PROJETS);
    const std::vector<std::string> lot(ids.begin() + static_cast<long>(debut), ids.begin() + static_cast<long>(fin));
    rest::Parametres parametres = {{"select", "id,deleted_at"}, {"id", rest::liste_in(lot)}};
    auto lignes = co_await miroir::lire_table(app, *acces, "projects", std::move(parametres));
    if (!lignes) {
      journal::ecrire(app,
                      fmt::format("bibliothèque, à blanc : le site ne dit pas l'état des projets ({})", lignes.error()));
      // One failed batch drops the whole report, since a partial count would read as a full one.
      co_return;
    }
    for (const auto& l : *lignes) {
      if (!l.is_object() || !l.contains("deleted_at") || l["deleted_at"].is_null()) continue;
      // The map keeps one entry per project id and lists the folders in id order.
      if (auto lien = lien_de_ligne(liens, l)) jetes.insert(std::move(*lien));
    }
  }
  std::vector<std::string> dossiers;
  for (const auto& [id, dossier] : jetes) dossiers.push_back(dossier);
  // Without a library root the bare folder name stands in. It serves the log line alone, and
  // nothing is created.
  const auto racine_bib = racine();
  const std::string corbeille =
      racine_bib ? texte_de(*racine_bib / "_Corbeille VRIX") : std::string("_Corbeille VRIX");
  // Written even when no project qualifies, with 0 and "[]", so the log shows that the check ran
  // to its end.
  journal::ecrire(app, fmt::format("bibliothèque, à blanc : {} projet(s) jeté(s) sur le site iraient dans « {} » : {} ; "
                                   "rien n'est déplacé",
                                   jetes.size(), corbeille, liste_entre_crochets(dossiers)));
}

}  // namespace vrix::bibliotheque
