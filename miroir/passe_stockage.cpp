// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/passe_stockage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "envois/depot.hpp"
#include "envois/depot_porte.hpp"
#include "envois/file.hpp"
#include "miroir/faits.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/reglages_stockage.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/acces.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"

namespace vrix::stockage {

namespace {

using json = nlohmann::json;

// Both texts are refusal reasons: examiner and deplacer hand them back as errors, and passe puts
// them in brackets after "reste sur ce poste".
constexpr std::string_view OUVERT = "ouvert dans un logiciel";
constexpr std::string_view MODIFIE = "modifié pendant l'examen";

// Holds the test set by installer_chemin_ouvert. While it is empty, ouvert_dans_un_logiciel
// answers true, so examiner refuses to move a folder.
struct TestOuvert {
  CheminOuvert test;
};

// The timed pass and the command never examine at once.
struct VerrouPasse {
  // One permit makes it a mutex that a coroutine can wait on. The pointer is shared so that passe
  // can copy it out of the app state and await it outside the access to that state.
  std::shared_ptr<depot::Semaphore> verrou = std::make_shared<depot::Semaphore>(1);
};

// File names may hold bytes that are not valid UTF-8, while the journals and the JSON need clean
// text. The result is for display, records and map keys; disk operations in the examination keep
// the original path.
std::string texte_chemin(const fs::path& p) { return texte::remplacer_invalides(p.string()); }

// Without indentation the result is one line, and line breaks inside strings come out escaped.
// quarantaines_echues relies on that, since it cuts the journal at each newline. The replace
// handler keeps a bad byte from throwing.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Decimal megabytes, rounded down: 1 999 999 bytes show as 1.
std::uint64_t en_mo(std::uint64_t octets) { return octets / 1'000'000; }

// Whole components, compared exactly.
bool sous_ou_egal(const std::vector<std::string>& chemin, const std::vector<std::string>& racine) {
  // The size test must come first, because std::equal reads as many components from `chemin` as
  // `racine` has. {"a","bc"} is not under {"a","b"}, which a comparison of plain text prefixes
  // would get wrong.
  return chemin.size() >= racine.size() && std::equal(racine.begin(), racine.end(), chemin.begin());
}

// A line of the quarantine journal may act only on a folder that is one
// direct entry of `liberes` and not a link: a "vers" that climbs out with
// ".." or names a folder elsewhere deletes nothing.
bool dans_la_quarantaine(const fs::path& vers, const fs::path& quarantaine) {
  const fs::path nom = vers.filename();
  // The parent is compared as written, without resolving it: "liberes/../x" has "liberes/.." as
  // its parent and is turned down. A trailing slash gives an empty name and is turned down too.
  if (nom.empty() || nom == "." || nom == ".." || vers.parent_path() != quarantaine) return false;
  std::error_code ec;
  // symlink_status does not follow a link, and a path that is gone is no directory. That second
  // case also drops journal lines whose folder was deleted earlier or never arrived.
  return fs::is_directory(fs::symlink_status(vers, ec));
}

// Cuts the ids so that one request to the site stays bounded. With a limit of 2, five ids would
// give lots of 2, 2 and 1; an empty list gives no lot, hence no request.
std::vector<std::vector<std::string>> par_lots(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> lots;
  for (std::size_t i = 0; i < ids.size(); i += miroir::LOT_FICHIERS_SITE) {
    const auto fin = std::min(ids.size(), i + miroir::LOT_FICHIERS_SITE);
    lots.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(fin));
  }
  return lots;
}

// A row whose "deleted_at" is missing or null counts as alive.
bool supprime(const json& ligne) {
  auto it = ligne.find("deleted_at");
  return it != ligne.end() && !it->is_null();
}

// Step 2: quarantines whose day is over are deleted once the site still lists every file.
asio::awaitable<std::uint64_t> revoir_quarantaines(Appli& app, const fs::path& quarantaine,
                                                   const fs::path& journal_q, const std::string& texte) {
  auto acces = co_await miroir::acces(app);
  // Without access nothing is deleted. The journal lines stay as they are, so a later pass finds
  // the same folders due.
  if (!acces) co_return 0;
  std::uint64_t rendus = 0;
  for (const auto& echue : quarantaines_echues(texte, commun::maintenant(app))) {
    if (!dans_la_quarantaine(echue.vers, quarantaine)) continue;
    // Two files of one project may carry one site id; the site answers it once.
    std::vector<std::string> ids;
    std::set<std::string_view> vus;
    for (const auto& id : echue.fichiers) {
      // With three files of which two share an id, two ids are sent and two living rows are
      // expected. Without the set, 3 would be compared with 2 and the folder would stay held. The
      // views point into echue.fichiers, which must not change during this loop.
      if (vus.insert(id).second) ids.push_back(id);
    }
    bool echec = false;
    std::size_t vivants = 0;
    for (const auto& lot : par_lots(ids)) {
      rest::Parametres p{{"select", "id,deleted_at"}, {"id", rest::liste_in(lot)}};
      std::string table = "files";
      auto lignes = co_await miroir::lire_table(app, *acces, table, p);
      if (!lignes) {
        echec = true;
        continue;
      }
      // A file deleted on the site and a file the site no longer returns have the same effect: the
      // count falls short of the ids.
      vivants += static_cast<std::size_t>(std::ranges::count_if(*lignes, [](const json& l) { return !supprime(l); }));
    }
    if (echec || vivants != ids.size()) {
      journal::ecrire(app, fmt::format("stockage : « {} » reste en quarantaine (le site ne tient plus tous ses "
                                       "fichiers, ou n'a pas répondu)",
                                       texte_chemin(echue.vers)));
      continue;
    }
    const fs::path vers = echue.vers;
    // Pointers into `echue` are enough because this coroutine waits for the blocking call, so its
    // frame and the loop element outlive the lambda.
    const std::optional<Retenus>* retenus = &echue.retenus;
    // Checked just before the deletion: what was written into the copy since
    // the examination exists nowhere else.
    auto effacee = co_await app.bloquant([&vers, retenus]() -> Resultat<std::optional<std::uint64_t>> {
      // A journal line without "tailles" carries nothing to compare with, so this check is passed
      // over for it.
      if (*retenus) {
        if (auto e = ecart(vers, **retenus)) return Erreur(std::move(*e));
      }
      // Measured before the deletion, since nothing is left to measure afterwards.
      const auto octets = taille_du_dossier(vers);
      std::error_code ec;
      // remove_all removes a link, never what it points to.
      fs::remove_all(vers, ec);
      // Two levels of result: an error means the folder is held and the reason is logged, an empty
      // optional means that the deletion itself failed. The latter gets no "efface" line and is
      // tried again at a later pass while the folder remains.
      if (ec) return std::optional<std::uint64_t>();
      return octets;
    });
    if (!effacee) {
      journal::ecrire(app, fmt::format("stockage : « {} » reste en quarantaine ({})", texte_chemin(vers), effacee.error()));
      continue;
    }
    if (!*effacee) continue;
    rendus += **effacee;
    // This line records the deletion but does not cancel the earlier one, which stays due. What
    // stops it from acting again is that its folder no longer exists when dans_la_quarantaine
    // looks.
    json ligne{{"efface", texte_chemin(vers)}, {"octets", **effacee}, {"quand", commun::maintenant(app)}};
    (void)miroir::ajouter_au_registre(journal_q, compact(ligne) + "\n");
  }
  co_return rendus;
}

struct Demandes {
  std::vector<std::string> ids;
};

Demandes lire_demandes(const fs::path& fichier) {
  Demandes d;
  // A missing file is read as empty text, and parsing without exceptions turns bad JSON into a
  // value that is not an object. Both end as an empty list of requests.
  const auto j = json::parse(fichiers::lire_tout(fichier).value_or(""), nullptr, false);
  if (!j.is_object()) return d;
  auto it = j.find("projets");
  if (it == j.end() || !it->is_array()) return d;
  for (const auto& e : *it) {
    if (e.is_string()) d.ids.push_back(e.get<std::string>());
  }
  return d;
}

// The walk of step 6, on a blocking thread: what was read, or the refusal.
struct Releve {
  // Space taken on disk, system files included, so it can exceed the sum of the sizes in `vus`.
  std::uint64_t octets = 0;
  // One entry per regular file that is not a system file, whether or not the registry knows its
  // id.
  std::vector<FichierLocal> fichiers;
  std::vector<std::string> ids;  // known site ids, in walk order
  // Size and time as read before the digest, with the real path, so that revoir can look at the
  // same file again.
  struct Vu {
    fs::path chemin;
    std::uint64_t taille;
    std::int64_t modifie;
  };
  std::vector<Vu> vus;
  Retenus retenus;  // the same files, by their path in the project
};

// Two seconds and 5 ns give 2 000 000 005. The full precision lets ecart see a write made within
// the same second.
std::int64_t en_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Forms the keys of Retenus. relever fills the map and ecart searches it through this same
// function; if the two built names differently, unchanged files would look new.
std::string relatif(const fs::path& chemin, const fs::path& dossier) {
  return texte_chemin(chemin.lexically_relative(dossier));
}

// Reads the project once and gives up at the first entry that rules out the move, so a Releve that
// comes back describes a folder without links, whose files were digested.
Resultat<Releve> relever(Appli& app, const fs::path& dossier, const registre::Registre& reg) {
  Releve r;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::none, ec);
  if (ec) return Erreur(fmt::format("lecture du dossier : {}", ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Erreur(fmt::format("lecture du dossier : {}", ec.message()));
    const fs::path chemin = it->path();
    struct stat s {};
    // lstat describes the link and not its target; with stat the link test below could not
    // succeed.
    if (::lstat(chemin.c_str(), &s) != 0) return Erreur(std::error_code(errno, std::generic_category()).message());
    if (S_ISLNK(s.st_mode)) return Erreur("un raccourci dedans");
    if (!S_ISREG(s.st_mode)) continue;
    // Counted before the system file filter: those files take up space and move with the folder,
    // but they are not compared with the site.
    r.octets += taille_sur_disque(chemin);
    if (est_fichier_systeme(chemin.filename().string())) continue;
    // Tested before the digest, which has to read the whole content and would otherwise be asked
    // to read a file that is not fully here.
    if (app.nuage().sans_donnees(chemin)) return Erreur("un fichier n'est pas entier sur ce poste");
    auto empreinte = depot::empreinte_fichier(app, chemin);
    if (!empreinte) return Erreur(empreinte.error());
    // These values date from before the digest. A write made while the digest was being computed
    // therefore shows up as a difference in revoir.
    r.vus.push_back({chemin, static_cast<std::uint64_t>(s.st_size), static_cast<std::int64_t>(s.st_mtim.tv_sec)});
    r.retenus.insert_or_assign(relatif(chemin, dossier), Retenu{static_cast<std::uint64_t>(s.st_size), en_ns(s.st_mtim)});
    // The id starts empty and stays so when the registry has no record or an empty id.
    // tous_identiques then refuses the whole project.
    FichierLocal f{{}, static_cast<std::uint64_t>(s.st_size), *empreinte};
    auto fiche = reg.fichiers.find(registre::cle_du_chemin(chemin));
    if (fiche != reg.fichiers.end() && !fiche->second.fichier.empty()) {
      f.fichier = fiche->second.fichier;
      r.ids.push_back(fiche->second.fichier);
    }
    r.fichiers.push_back(std::move(f));
  }
  return r;
}

// Step 11: nothing changed since its digest.
std::optional<std::string> revoir(const std::vector<Releve::Vu>& vus) {
  // This covers the files already listed, with times in whole seconds. Files added since the walk
  // are found later by ecart, which walks the folder again and compares nanoseconds.
  for (const auto& v : vus) {
    struct stat s {};
    if (::lstat(v.chemin.c_str(), &s) != 0) return std::string(DISPARU_PENDANT_VERIFICATION);
    if (static_cast<std::uint64_t>(s.st_size) != v.taille || s.st_mtim.tv_sec != v.modifie) {
      return std::string(CHANGE_PENDANT_VERIFICATION);
    }
  }
  return std::nullopt;
}

// Step 13, in the order that never loses a link or a record for a folder
// that stays: journal line, link, no-replace rename, then the registry.
Resultat<void> deplacer(Appli& app, const std::string& projet, const fs::path& dossier, const Releve& r) {
  auto quarantaine = fichiers::chemin(app, DOSSIER_QUARANTAINE);
  auto journal_q = fichiers::chemin(app, NOM_JOURNAL_QUARANTAINE);
  if (!quarantaine || !journal_q) return Erreur("pas de dossier de données");
  const std::uint64_t quand = commun::maintenant(app);
  // With `quand` 5000 and project "p1" the folder is "5000-p1", directly inside the quarantine.
  // dans_la_quarantaine accepts no other depth when the time comes to delete it.
  const fs::path vers = *quarantaine / fmt::format("{}-{}", quand, projet);
  std::error_code ec;
  fs::create_directories(*quarantaine, ec);
  if (ec) return Erreur(ec.message());
  json tailles = json::object();
  // Sizes are journalled but times are not. The checks made during the move compare both; the one
  // made before the deletion, a day later, has sizes alone.
  for (const auto& [chemin, retenu] : r.retenus) tailles[chemin] = retenu.taille;
  json ligne{{"de", texte_chemin(dossier)}, {"fichiers", r.ids}, {"octets", r.octets},        {"projet", projet},
             {"quand", quand},              {"tailles", tailles}, {"vers", texte_chemin(vers)}};
  // If the line cannot be written, nothing has moved yet. If a later step fails instead, the line
  // names a folder that is not in quarantine, and revoir_quarantaines skips it.
  if (!miroir::ajouter_au_registre(*journal_q, compact(ligne) + "\n")) {
    return Erreur(std::error_code(errno, std::generic_category()).message());
  }
  if (auto oublie = oublier_lien(app, projet); !oublie) return oublie;
  // A file written since the examination began exists nowhere else.
  if (ecart(dossier, r.retenus)) {
    remettre_lien(app, projet, dossier);
    return Erreur(std::string(MODIFIE));
  }
  // Fails if something already stands at `vers`. The link is put back only when the project is
  // still a real folder at its old place, as it would otherwise lead nowhere.
  if (auto e = plateforme::renommer_sans_remplacer(dossier, vers)) {
    std::error_code ec2;
    if (fs::is_directory(fs::symlink_status(dossier, ec2))) remettre_lien(app, projet, dossier);
    return Erreur(texte_de_deplacement(e.message()));
  }
  // A program may write between the check above and the rename, or go on writing through a file it
  // holds open. The second comparison, at the new place, catches this and sends the folder back.
  if (renvoyer_si_ecrit(app, projet, dossier, vers, r.retenus)) {
    // Kept in quarantine when its place was taken: its records go with it.
    std::error_code ec2;
    // The error is the same whether or not the folder could return, so the disk is asked. Back at
    // its old place, it keeps its registry records.
    if (fs::is_directory(fs::symlink_status(vers, ec2))) registre::oublier(app, dossier);
    return Erreur(std::string(MODIFIE));
  }
  // Last, because the records must survive each failure that leaves the folder where it was.
  registre::oublier(app, dossier);
  return {};
}

// Runs the refusals that need little reading first, then the digests, then the site, then the
// checks for changes, then the move. `projet` and `dossier` are references used across
// suspensions, so the caller must keep them alive until the end.
asio::awaitable<Resultat<Examen>> examiner(Appli& app, const std::string& projet, const fs::path& dossier) {
  const fs::path* d = &dossier;
  if (co_await app.bloquant([&app, d] { return ouvert_dans_un_logiciel(app, *d); })) co_return Erreur(std::string(OUVERT));
  for (const auto& t : envois::taches_et_directs(app)) {
    if (t.projet == projet && (t.etat == envois::EtatTache::attente || t.etat == envois::EtatTache::encours)) {
      co_return Erreur("un envoi est en cours");
    }
  }
  const auto reg = co_await registre::lire_attendu(app);
  // Without a readable registry neither the site ids nor the projects nested inside can be known.
  if (reg->illisible) co_return Erreur("registre illisible");
  const auto base = commun::composantes(dossier);
  for (const auto& [chemin, id] : reg->projets) {
    const auto c = commun::composantes(fs::path(chemin));
    // Strictly longer, so the project's own entry does not count. For /a/b, a project at /a/b/c
    // refuses the move, while /a/b and /a/bc do not.
    if (c.size() > base.size() && sous_ou_egal(c, base)) co_return Erreur("un autre projet est rangé dedans");
  }
  if (garde_sur_le_mac(dossier)) co_return Erreur("gardé sur ce poste");
  // `reg` stays in this coroutine's frame, which keeps the registry alive while the blocking
  // thread reads it through the raw pointer.
  const registre::Registre* rg = reg.get();
  auto releve = co_await app.bloquant([&app, d, rg] { return relever(app, *d, *rg); });
  if (!releve) co_return Erreur(releve.error());
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(acces.error());
  std::unordered_map<std::string, miroir::VersionSite> site;
  for (const auto& lot : par_lots(releve->ids)) {
    rest::Parametres p{{"select", std::string(miroir::COLONNES_VERSION_COURANTE)}, {"id", rest::liste_in(lot)}};
    std::string table = "files";
    auto lignes = co_await miroir::lire_table(app, *acces, table, p);
    if (!lignes) co_return Erreur(lignes.error());
    // An id present in two lots is no trouble here: merge keeps the entry already there, and no
    // count is compared.
    site.merge(miroir::versions_courantes(*lignes));
  }
  if (!tous_identiques(releve->fichiers, site)) co_return Erreur("un fichier n'est pas identique sur VRIX");
  const Releve* rv = &*releve;
  if (auto change = co_await app.bloquant([rv] { return revoir(rv->vus); })) co_return Erreur(*change);
  // Asked a second time because the digests and the site's answers can take long enough for
  // someone to open the project.
  if (co_await app.bloquant([&app, d] { return ouvert_dans_un_logiciel(app, *d); })) co_return Erreur(std::string(OUVERT));
  const std::string* pr = &projet;
  auto deplace = co_await app.bloquant([&app, pr, d, rv] { return deplacer(app, *pr, *d, *rv); });
  if (!deplace) co_return Erreur(deplace.error());
  // The bytes include system files, the number of files does not.
  co_return Examen{releve->octets, static_cast<std::uint64_t>(releve->vus.size())};
}

}  // namespace

bool ouvert_dans_un_logiciel(Appli& app, const fs::path& dossier) {
  auto test = app.etat_ou_nouveau<TestOuvert>().avec([](const TestOuvert& t) { return t.test; });
  // No test installed counts as open, so the doubt keeps the folder in place.
  return !test || test(dossier);
}

void remettre_lien(Appli& app, const std::string& projet, const fs::path& dossier) {
  auto chemin = fichiers::chemin(app, bibliotheque::NOM_LIENS);
  if (!chemin) return;
  // Held from the read to the write. oublier_lien takes the same lock, so neither can overwrite a
  // link the other has just changed.
  std::lock_guard l(bibliotheque::verrou_fichiers);
  auto texte = fichiers::lire_entier(*chemin);
  json liens = json::object();
  if (texte) {
    liens = json::parse(*texte, nullptr, false);
    // A links file that exists but cannot be read or is not an object is left alone; starting from
    // an empty object would erase the other projects' links. Only a missing file starts empty.
    if (!liens.is_object()) return;
  } else if (texte.error() != std::errc::no_such_file_or_directory) {
    return;
  }
  liens[projet] = texte_chemin(dossier);
  (void)fichiers::ecrire_atomique(*chemin, liens.dump(2, ' ', false, json::error_handler_t::replace));
}

void installer_chemin_ouvert(Appli& app, CheminOuvert test) {
  app.etat_ou_nouveau<TestOuvert>().avec([&](TestOuvert& t) { t.test = std::move(test); });
}

bool tous_identiques(const std::vector<FichierLocal>& locaux,
                     const std::unordered_map<std::string, miroir::VersionSite>& site) {
  // A folder with no file to compare proves nothing, so it is not taken as identical.
  if (locaux.empty()) return false;
  for (const auto& f : locaux) {
    if (!f.fichier) return false;
    auto it = site.find(*f.fichier);
    // Size and digest must both match. One file that is unknown, missing from the site's answer or
    // different is enough to refuse the project.
    if (it == site.end() || it->second.taille != f.taille || it->second.empreinte != f.empreinte) return false;
  }
  return true;
}

// Works from the text and the time it is given, without touching the disk, so a folder it returns
// may already be gone. revoir_quarantaines checks that.
std::vector<QuarantaineEchue> quarantaines_echues(std::string_view texte, std::uint64_t maintenant) {
  std::vector<QuarantaineEchue> echues;
  while (!texte.empty()) {
    const auto fin = texte.find('\n');
    const std::string_view ligne = texte.substr(0, fin);
    // The last line may lack its newline: the rest then becomes empty and the loop ends after that
    // line.
    texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);
    // A damaged line parses to a discarded value and is skipped, without stopping the lines after
    // it.
    const auto j = json::parse(ligne, nullptr, false);
    if (!j.is_object()) continue;
    if (auto e = j.find("efface"); e != j.end() && !e->is_null()) continue;
    auto quand = j.find("quand");
    if (quand == j.end() || !quand->is_number_unsigned()) continue;
    const auto q = quand->get<std::uint64_t>();
    // When the clock is behind `quand`, say 900 against 1000, the age is 0; the plain unsigned
    // subtraction would wrap to a huge age and make the folder due. An age exactly equal to the
    // duration still waits.
    if ((maintenant > q ? maintenant - q : 0) <= DUREE_QUARANTAINE) continue;
    auto vers = j.find("vers");
    auto ids = j.find("fichiers");
    if (vers == j.end() || !vers->is_string() || ids == j.end() || !ids->is_array()) continue;
    QuarantaineEchue e{fs::path(vers->get<std::string>()), {}};
    for (const auto& id : *ids) {
      if (id.is_string()) e.fichiers.push_back(id.get<std::string>());
    }
    // A size that cannot be read names nothing: that file then keeps the folder.
    if (auto tailles = j.find("tailles"); tailles != j.end()) {
      // Created before the type is checked. A "tailles" that is not an object thus gives an empty
      // map, against which ecart finds each ordinary file unknown, whereas an absent "tailles"
      // leaves no map and no comparison.
      e.retenus.emplace();
      if (tailles->is_object()) {
        for (const auto& [chemin, taille] : tailles->items()) {
          if (taille.is_number_unsigned()) e.retenus->emplace(chemin, Retenu{taille.get<std::uint64_t>()});
        }
      }
    }
    echues.push_back(std::move(e));
  }
  return echues;
}

// Gives a figure for reports, not a proof: folders without permission are skipped, links are not
// counted, and a walk that fails returns the sum so far.
std::uint64_t taille_du_dossier(const fs::path& dossier) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (fs::is_regular_file(it->symlink_status(e)) && !e) total += taille_sur_disque(it->path());
  }
  return total;
}

Resultat<void> oublier_lien(Appli& app, std::string_view projet) {
  std::lock_guard l(bibliotheque::verrou_fichiers);
  auto chemin = fichiers::chemin(app, bibliotheque::NOM_LIENS);
  if (!chemin) return Erreur("pas de dossier de données");
  auto liens = bibliotheque::lire_pour_ecrire(*chemin, bibliotheque::NOM_LIENS);
  if (!liens) return Erreur(std::move(liens.error()));
  // Erasing a project that has no link changes nothing and is not an error.
  liens->erase(std::string(projet));
  return bibliotheque::ecrire_objet(*chemin, *liens);
}

std::string texte_de_deplacement(std::string_view erreur) { return fmt::format("déplacement : {}", erreur); }

// Returns the first reason not to lose this folder, or nothing. Files that have disappeared are
// not reported: the question is whether the folder holds content that the examination did not see.
std::optional<std::string> ecart(const fs::path& dossier, const Retenus& retenus) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::none, ec);
  if (ec) return fmt::format("lecture du dossier : {}", ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fmt::format("lecture du dossier : {}", ec.message());
    const fs::path chemin = it->path();
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) != 0) {
      // The file went away between the listing and this call, so there is no content left to
      // protect.
      if (errno == ENOENT) continue;
      return std::error_code(errno, std::generic_category()).message();
    }
    if (S_ISLNK(s.st_mode)) return std::string("un raccourci dedans");
    if (!S_ISREG(s.st_mode) || est_fichier_systeme(chemin.filename().string())) continue;
    const std::string nom = relatif(chemin, dossier);
    const auto r = retenus.find(nom);
    if (r == retenus.end()) return fmt::format("« {} » n'y était pas à l'examen", nom);
    // The time is compared when it is known. Read back from the journal it is empty, and a change
    // that keeps the size passes this test.
    if (static_cast<std::uint64_t>(s.st_size) != r->second.taille ||
        (r->second.modifie_ns && *r->second.modifie_ns != en_ns(s.st_mtim))) {
      return fmt::format("« {} » a changé depuis l'examen", nom);
    }
  }
  return std::nullopt;
}

// Nothing returned means the folder stays in quarantine unchanged. A text means something was
// written, even when the return failed, so the caller has to look at where the folder is.
std::optional<std::string> renvoyer_si_ecrit(Appli& app, const std::string& projet, const fs::path& dossier,
                                             const fs::path& vers, const Retenus& retenus) {
  auto difference = ecart(vers, retenus);
  if (!difference) return std::nullopt;
  std::error_code ec;
  // The parent may have gone since the move. A failure here is not tested because the rename below
  // then fails and is logged.
  fs::create_directories(dossier.parent_path(), ec);
  if (auto e = plateforme::renommer_sans_remplacer(vers, dossier)) {
    journal::ecrire(app, fmt::format("stockage : « {} » ne peut pas revenir à « {} » ({}), il reste en quarantaine ({})",
                                     texte_chemin(vers), texte_chemin(dossier), e.message(), *difference));
  } else {
    // The link returns only once the folder is back; otherwise it would name an empty place or
    // whatever has taken it.
    remettre_lien(app, projet, dossier);
    journal::ecrire(app, fmt::format("stockage : « {} » revient à « {} » ({})", texte_chemin(vers),
                                     texte_chemin(dossier), *difference));
  }
  return difference;
}

// Takes its arguments by value so that they live in this frame while examiner, which takes
// references, is suspended.
asio::awaitable<Resultat<Examen>> examiner_projet(Appli& app, std::string projet, fs::path dossier) {
  co_return co_await examiner(app, projet, dossier);
}

asio::awaitable<Bilan> passe(Appli& app, bool immediat) {
  auto verrou = app.etat_ou_nouveau<VerrouPasse>().avec([](const VerrouPasse& v) { return v.verrou; });
  // The permit is held until this coroutine ends, so a second call waits here before reading the
  // journal or the command file.
  auto garde = co_await verrou->prendre(1);

  std::uint64_t rendus = 0;
  auto quarantaine = fichiers::chemin(app, DOSSIER_QUARANTAINE);
  auto journal_q = fichiers::chemin(app, NOM_JOURNAL_QUARANTAINE);
  if (quarantaine && journal_q) {
    const fs::path* j = &*journal_q;
    const std::string texte = co_await app.bloquant([j] { return fichiers::lire_tout(*j).value_or(""); });
    rendus = co_await revoir_quarantaines(app, *quarantaine, *journal_q, texte);
  }

  const Reglages reglages = lire_reglages(app);
  std::vector<ProjetLocal> inventaire;
  try {
    inventaire = co_await app.bloquant([&app] { return projets_du_mac(app); });
  } catch (const std::exception&) {
    // A failed inventory leaves nothing to choose. Written requests can still find their folder
    // through the registry.
    inventaire.clear();
  }
  const auto choix = choisir(inventaire, reglages, commun::maintenant(app));

  // The first timed pass is a rehearsal: it lists what would move, writes that list as the marker
  // file and stops. The marker's presence lets later passes act, and `immediat` goes past this
  // step.
  if (!immediat) {
    auto marque = ouvrir::fichier_de_donnees(app, NOM_PREMIER_PASSAGE);
    struct stat s {};
    if (marque && ::stat(marque->c_str(), &s) != 0) {
      json liste = json::array();
      std::uint64_t octets = 0;
      std::vector<std::string> dossiers;
      for (const auto& p : inventaire) {
        if (std::ranges::find(choix, p.projet) == choix.end()) continue;
        liste.push_back({{"dernier", p.dernier}, {"dossier", texte_chemin(p.dossier)}, {"octets", p.octets}});
        octets += p.octets;
        dossiers.push_back(texte_chemin(p.dossier));
      }
      journal::ecrire(app, fmt::format("stockage, à blanc : {} projet(s) sur {} repasseraient en ligne seulement "
                                       "({} Mo), rien ne bouge ce coup-ci : {}",
                                       liste.size(), inventaire.size(), en_mo(octets), fmt::join(dossiers, " ; ")));
      const std::string octets_liste = liste.dump(2, ' ', false, json::error_handler_t::replace);
      (void)co_await app.bloquant([&] { return fichiers::ecrire_atomique(*marque, octets_liste); });
      // Leaves before the command file is read, so the requests in it wait for the next pass.
      co_return Bilan{0, 0};
    }
  }

  Bilan bilan{0, 0};
  for (const auto& id : choix) {
    auto p = std::ranges::find(inventaire, id, &ProjetLocal::projet);
    if (p == inventaire.end()) continue;
    // Copies kept in this frame, as examiner holds references to them while it is suspended.
    std::string projet = p->projet;
    fs::path dossier = p->dossier;
    auto issue = co_await examiner(app, projet, dossier);
    if (issue) {
      journal::ecrire(app, fmt::format("stockage : « {} » repasse en ligne seulement ({} fichiers identiques sur "
                                       "VRIX, {} Mo, en quarantaine un jour)",
                                       texte_chemin(dossier), issue->fichiers, en_mo(issue->octets)));
      ++bilan.first;
      bilan.second += issue->octets;
    } else {
      journal::ecrire(app, fmt::format("stockage : « {} » reste sur ce poste ({})", texte_chemin(dossier),
                                       issue.error()));
    }
  }

  // Requests name projects directly and do not go through choisir, but examiner applies the same
  // refusals to them.
  auto commande = ouvrir::fichier_de_donnees(app, NOM_COMMANDE);
  std::error_code ec;
  if (commande && fs::exists(fs::symlink_status(*commande, ec))) {
    const auto demandes = co_await app.bloquant([&] { return lire_demandes(*commande); });
    const auto racine = bibliotheque::racine();
    const auto reg = co_await registre::lire_attendu(app);
    std::vector<std::string> gardees;
    for (const auto& id : demandes.ids) {
      std::optional<fs::path> dossier;
      if (auto p = std::ranges::find(inventaire, id, &ProjetLocal::projet); p != inventaire.end()) {
        dossier = p->dossier;
      } else if (racine) {
        for (const auto& [chemin, lie] : reg->projets) {
          std::error_code e;
          // The registry may remember old or outside places, so the path must lie in the library
          // and still be a folder.
          if (lie == id && commun::est_dans(fs::path(chemin), *racine) && fs::is_directory(fs::path(chemin), e)) {
            dossier = fs::path(chemin);
            break;
          }
        }
      }
      if (!dossier) {
        journal::ecrire(app, fmt::format("stockage, demande : {} sans dossier sur ce poste", id));
        // A request without a folder is not kept, since there is nothing here to move.
        continue;
      }
      std::string projet = id;
      fs::path chemin = *dossier;
      auto issue = co_await examiner(app, projet, chemin);
      if (issue) {
        journal::ecrire(app, fmt::format("stockage, demande : « {} » repasse en ligne seulement ({} fichiers "
                                         "identiques sur VRIX, {} Mo, en quarantaine un jour)",
                                         texte_chemin(chemin), issue->fichiers, en_mo(issue->octets)));
        ++bilan.first;
        bilan.second += issue->octets;
      } else {
        journal::ecrire(app, fmt::format("stockage, demande : « {} » reste sur ce poste ({})", texte_chemin(chemin),
                                         issue.error()));
        // Kept so that a refusal that may pass, such as an open project, is tried again at the
        // next pass.
        gardees.push_back(id);
      }
    }
    // Of three requests, one moved, one without a folder and one refused, the file is rewritten
    // with the refused one alone. With none refused it is removed.
    if (gardees.empty()) {
      fs::remove(*commande, ec);
    } else {
      const std::string octets_gardees = compact(json{{"projets", gardees}});
      (void)co_await app.bloquant([&] { return fichiers::ecrire_atomique(*commande, octets_gardees); });
    }
  }

  // The figures come from different folders: the projects moved now still take up their space in
  // quarantine, while `rendus` comes from quarantines deleted at the start of this pass. The
  // returned Bilan leaves `rendus` out.
  if (bilan.first > 0 || rendus > 0) {
    journal::ecrire(app, fmt::format("stockage : {} projet(s) en ligne seulement ({} Mo), {} Mo rendus au disque",
                                     bilan.first, en_mo(bilan.second), en_mo(rendus)));
  }
  co_return bilan;
}

}  // namespace vrix::stockage
