// Filing an export into the open project, and the banner's two actions.
// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "import/exports.hpp"
#include "import/nom_d_export.hpp"
#include "miroir/monter_projet.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "pont/bannieres.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::exports {

namespace {

// Most of these are format strings, so the number and order of their braces must agree with the
// arguments at the place where each is used.
constexpr std::string_view LIGNE_NON_RANGE = "export : « {} » non rangé ({})";
constexpr std::string_view LIGNE_EN_PLACE = "export : « {} » pris, déjà à sa place";
constexpr std::string_view LIGNE_PRIS = "export : « {} » pris, à « {} »";
constexpr std::string_view LIGNE_IMPORT_COUPE =
    "export : « {} » laissé sur le Mac, importation automatique coupée pour ce projet";
constexpr std::string_view LIGNE_PAS_SUR_VRIX = "export : « {} » rangé, pas encore sur VRIX";
constexpr std::string_view LIGNE_ANNULATION_IMPOSSIBLE = "export : annulation impossible ({})";
constexpr std::string_view PLUS_ANNULABLE = "Cet export n'est plus annulable.";
constexpr std::string_view PAS_REVENU = "« {} » n'a pas pu revenir ({})";
constexpr std::string_view LIGNE_ANNULE = "export annulé : « {} » revenu en « {} »";
constexpr std::string_view LIGNE_PUBLIER_TROP_TOT =
    "export : « Publier » avant la fin de l'envoi, rien à ouvrir encore";
constexpr std::string_view LIGNE_PUBLIER = "export : « Publier » ouvre l'écran de publication pour le fichier {}";
constexpr std::string_view TITRE_BANNIERE = "{} ajouté à {}";
constexpr std::string_view ENVOYE = "Envoyé sur VRIX.";
constexpr std::string_view PAS_ENVOYE = "Pas encore sur VRIX.";
// A name taken again at each try is no reason to loop for ever.
constexpr int ESSAIS_DEPLACEMENT = 100;

// The function is empty until `installer_ouverture` fills it, and `publier` tests it before the
// call.
struct OuvertureInstallee {
  OuvrirSurSite ouvrir{};
};

std::string nouvelle_cle() {
  // One generator per thread: it is seeded once for each, and no two threads ever touch the same
  // one.
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

void ajouter_en_cours(Appli& app, const fs::path& chemin) {
  // Adds without looking for a duplicate; `retirer_en_cours` removes all equal entries at once, so
  // a path entered twice leaves no remainder.
  app.etat_ou_nouveau<ExportsEnCours>().avec([&](ExportsEnCours& e) { e.chemins.push_back(chemin); });
}

// Adds `chemin` unless it is there already; false then.
bool prendre(Appli& app, const fs::path& chemin) {
  // The search and the insertion happen within one `avec`, so two filings started for the same
  // path cannot both go on.
  return app.etat_ou_nouveau<ExportsEnCours>().avec([&](ExportsEnCours& e) {
    if (std::ranges::any_of(e.chemins, [&](const fs::path& p) { return meme_chemin(p, chemin); })) return false;
    e.chemins.push_back(chemin);
    return true;
  });
}

// The last component as text; none when the path has no name.
std::optional<std::string> nom_texte(const fs::path& chemin) {
  auto nom = commun::nom_final(chemin);
  if (!nom) return std::nullopt;
  return texte::remplacer_invalides(*nom);
}

// The size of the file, links followed; none when it cannot be examined.
std::optional<std::uintmax_t> taille(const fs::path& chemin) {
  std::error_code ec;
  const auto t = fs::file_size(chemin, ec);
  if (ec) return std::nullopt;
  return t;
}

// The second check and the choice of the place: none when the file is no
// export any more.
struct Place {
  ProjetOuvert projet;
  fs::path destination;
};
std::optional<Place> choisir_place(Appli& app, const fs::path& chemin) {
  auto projet = projet_ouvert(app);
  if (!projet) return std::nullopt;
  // The open project may have changed while the file was settling, so the tests of the watch are
  // made again here.
  if (refus(chemin, projet->dossier, dossiers_guettes(), racines_guettees(app)) || descendu_recemment(app, chemin)) {
    return std::nullopt;
  }
  auto vers = destination(projet->dossier, chemin);
  // A name given by `nom_d_export` replaces the last component, and since that new name may itself
  // be taken, it goes through `nom_libre` again. This applies to a file already inside the project
  // too, which is then renamed where it lies.
  if (auto nom = rendu::nom_d_export(nom_texte(vers), projet->dossier)) vers = nom_libre(vers.parent_path() / *nom);
  return Place{std::move(*projet), std::move(vers)};
}

// Moves `de` to `vers`, or to the next free name when `vers` was taken
// meanwhile; each place tried enters EXPORTS_EN_COURS. The place reached, or
// the system's error.
std::pair<fs::path, std::error_code> deplacer(Appli& app, const fs::path& de, fs::path vers,
                                              std::vector<fs::path>& tenus) {
  std::error_code ec;
  for (int essai = 0; essai < ESSAIS_DEPLACEMENT; ++essai) {
    // The caller already holds the first place. Each further one is entered before the rename, so
    // that the watch finds it held when the move is notified, and is noted in `tenus` so that the
    // caller can release it.
    if (essai > 0) {
      // The suffix is added to the name just tried: if "Mix (2).wav" was taken meanwhile, the next
      // try is "Mix (2) (2).wav".
      vers = nom_libre(vers);
      ajouter_en_cours(app, vers);
      tenus.push_back(vers);
    }
    // The rename fails rather than overwrite, which settles the gap between finding a free name
    // and using it. Only "file exists" leads to another try; success or another error ends the
    // loop. After the last try that same error goes back to the caller.
    ec = plateforme::renommer_sans_remplacer(de, vers);
    if (ec != std::errc::file_exists) break;
  }
  return {std::move(vers), ec};
}

// The registry's file id for `chemin` when the file on disk is the one recorded.
std::optional<std::string> fichier_enregistre(const registre::Registre& registre, const fs::path& chemin) {
  auto it = registre.fichiers.find(registre::cle_du_chemin(chemin));
  // An entry with an empty file id counts as not sent.
  if (it == registre.fichiers.end() || it->second.fichier.empty()) return std::nullopt;
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  // Size and modification time, in whole seconds, must both match the record. A file rewritten
  // since then is not given the id of the earlier content.
  if (static_cast<std::uint64_t>(s.st_size) != it->second.taille ||
      static_cast<std::uint64_t>(s.st_mtim.tv_sec) != it->second.modifie) {
    return std::nullopt;
  }
  return it->second.fichier;
}

// `fichier` and `nom` are always present, null when unknown, whereas `annule` appears only for an
// undo.
void emettre(Appli& app, const ExportAnnulable& e, const std::optional<std::string>& nom, bool annule) {
  if (!app.a_un_bureau()) return;
  nlohmann::ordered_json charge = {{"projet", e.projet}};
  charge["fichier"] = e.fichier ? nlohmann::ordered_json(*e.fichier) : nlohmann::ordered_json(nullptr);
  charge["nom"] = nom ? nlohmann::ordered_json(*nom) : nlohmann::ordered_json(nullptr);
  if (annule) charge["annule"] = true;
  app.bureau().emettre(std::string(EVENEMENT_EXPORT), charge.dump());
}

// Without a notification centre there is no banner, and nothing to say.
void poser_banniere(Appli& app, const std::string& cle, std::string titre, bool envoye) {
  if (!bannieres::centre(app)) return;
  bannieres::installer(app);
  bannieres::declarer_categories(app);
  (void)bannieres::poser_contenu(app, {.titre = std::move(titre),
                                       .corps = std::string(envoye ? ENVOYE : PAS_ENVOYE),
                                       .infos = {{"annuler", cle}},
                                       .categorie = std::string(bannieres::CATEGORIE_EXPORT),
                                       .identifiant = cle});
}

nlohmann::json corps_corbeille(const std::string& fichier) { return {{"p_id", fichier}}; }

}  // namespace

bool en_cours(Appli& app, const fs::path& chemin) {
  return app.etat_ou_nouveau<ExportsEnCours>().avec([&](const ExportsEnCours& e) {
    return std::ranges::any_of(e.chemins, [&](const fs::path& p) { return meme_chemin(p, chemin); });
  });
}

void retirer_en_cours(Appli& app, const fs::path& chemin) {
  app.etat_ou_nouveau<ExportsEnCours>().avec(
      [&](ExportsEnCours& e) { std::erase_if(e.chemins, [&](const fs::path& p) { return meme_chemin(p, chemin); }); });
}

// The path is taken by value because the coroutine goes on long after its caller's variable is
// gone.
asio::awaitable<void> oublier_retour(Appli& app, fs::path chemin) {
  co_await app.horloge().attendre(GARDE_RETOUR);
  retirer_en_cours(app, chemin);
}

fs::path nom_libre(const fs::path& chemin) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(chemin, ec))) return chemin;
  const auto nom = commun::nom_final(chemin).value_or(std::string());
  // The last dot splits the name: "Mix.v1.wav" gives "Mix.v1 (2).wav". With ".wav" the dot is at
  // position 0, so the whole name is the stem and the result is ".wav (2)".
  const auto point = nom.rfind('.');
  // A leading dot starts no extension, as for the stem of ".wav".
  const bool extension = point != std::string::npos && point > 0;
  const std::string tige = extension ? nom.substr(0, point) : nom;
  const std::string ext = extension ? nom.substr(point) : std::string();
  // The answer holds only at the moment of the test, which is why the moves use a rename that
  // never replaces.
  for (unsigned n = 2;; ++n) {
    auto essai = chemin.parent_path() / fmt::format("{} ({}){}", tige, n, ext);
    if (!fs::exists(fs::symlink_status(essai, ec))) return essai;
  }
}

fs::path destination(const fs::path& projet, const fs::path& chemin) {
  if (commun::chemin_sous(projet, chemin)) return chemin;
  return nom_libre(projet / commun::nom_final(chemin).value_or(std::string()));
}

// Holds the path, waits for the size to settle, chooses a place, moves the file, sends it, then
// records the undo entry and posts the banner. Each `co_return` after `prendre` succeeds must
// first release what is held, or later filings of that path would end at once.
asio::awaitable<void> ranger(Appli& app, fs::path chemin) {
  if (!prendre(app, chemin)) co_return;

  std::optional<std::uintmax_t> vue;
  int inchanges = 0;
  bool complet = false;
  // Sizes 10, 20, 20, 20, 20 complete at the fifth examination: the change to 20 resets the count,
  // and three equal sizes follow. With a one-second pause, 1800 examinations give up after about
  // half an hour.
  for (int examen = 0; examen < EXAMENS_MAX && !complet; ++examen) {
    const auto t = co_await app.bloquant([&] { return taille(chemin); });
    // The file has gone or cannot be examined; the filing ends without a message.
    if (!t) break;
    if (vue && *t == *vue) {
      complet = ++inchanges >= EXAMENS_INCHANGES;
    } else {
      vue = t;
      inchanges = 0;
    }
    if (!complet) co_await app.horloge().attendre(PAUSE_EXAMEN);
  }
  if (!complet) {
    retirer_en_cours(app, chemin);
    co_return;
  }

  auto place = co_await app.bloquant([&] { return choisir_place(app, chemin); });
  if (!place) {
    retirer_en_cours(app, chemin);
    co_return;
  }
  // A reference into `place`, which must therefore stay untouched until the coroutine ends.
  const auto& projet = place->projet;
  // No braced lists in this coroutine: g++ 12 miscompiles their arrays.
  std::vector<fs::path> tenus;
  tenus.push_back(chemin);
  tenus.push_back(place->destination);
  // Entered before the move, so that the watch does not take the file's arrival there for a new
  // export.
  ajouter_en_cours(app, place->destination);
  auto relacher = [&] {
    for (const auto& p : tenus) retirer_en_cours(app, p);
  };

  fs::path vers = place->destination;
  if (!meme_chemin(vers, chemin)) {
    // The lambda refers to locals of the coroutine, which live on in its frame during the wait.
    // `deplacer` may add places to `tenus`.
    auto [atteint, ec] = co_await app.bloquant([&] { return deplacer(app, chemin, vers, tenus); });
    if (ec) {
      journal::ecrire(app, fmt::format(LIGNE_NON_RANGE, chemin.string(), ec.message()));
      relacher();
      co_return;
    }
    // The place reached may differ from the one chosen; everything after this uses the real one.
    vers = std::move(atteint);
  }
  // The move's own notification can reach the watch after the filing ends
  // (at once when nothing is sent): the new place stays held 10 s, as a
  // place an undo moved back to does.
  const bool deplace = !meme_chemin(vers, chemin);
  // For a file moved from the Desktop into the project, the Desktop path is released at once and
  // the new place only by `oublier_retour`. A file that did not move has all its paths released
  // here.
  auto terminer = [&] {
    for (const auto& p : tenus) {
      if (!deplace || !meme_chemin(p, vers)) retirer_en_cours(app, p);
    }
    if (deplace) app.lancer("exports::oublier_retour", oublier_retour(app, vers));
  };

  const std::string titre = titre_du_chemin(projet.dossier);
  const auto nom = nom_texte(vers);
  if (!deplace) {
    journal::ecrire(app, fmt::format(LIGNE_EN_PLACE, vers.string()));
  } else {
    journal::ecrire(app, fmt::format(LIGNE_PRIS, chemin.string(), vers.string()));
  }

  // With automatic import off, the file stays filed in the project folder, but nothing is sent and
  // there is neither an undo entry nor a banner.
  if (!reglages::import_auto(app, projet.projet)) {
    journal::ecrire(app, fmt::format(LIGNE_IMPORT_COUPE, vers.string()));
    terminer();
    co_return;
  }

  const auto envoyes = co_await ouvrir::monter_projet(app, projet.projet, projet.dossier, std::vector<fs::path>(1, vers));
  // Read after the send, so that an id recorded by it can be found. When there is none, the entry
  // is still made, with an empty `fichier`, and "Publier" then only logs.
  const auto registre = co_await registre::lire_attendu(app);
  auto fichier = co_await app.bloquant([&] { return fichier_enregistre(*registre, vers); });
  if (envoyes == 0) journal::ecrire(app, fmt::format(LIGNE_PAS_SUR_VRIX, vers.string()));

  const auto cle = nouvelle_cle();
  const ExportAnnulable filed{chemin, vers, projet.projet, std::move(fichier)};
  // Stored before the banner is posted, because both of its actions look the entry up by this key.
  app.etat_ou_nouveau<ExportsAnnulables>().avec([&](ExportsAnnulables& a) { a.exports.emplace(cle, filed); });
  emettre(app, filed, nom.value_or(std::string()), false);

  poser_banniere(app, cle, fmt::format(TITRE_BANNIERE, nom.value_or(std::string()), titre), envoyes > 0);
  terminer();
}

asio::awaitable<void> annuler(Appli& app, std::string cle) {
  // Found and erased in one step under the lock, so a second click finds nothing and ends at the
  // message below instead of moving the file again.
  auto pris = app.etat_ou_nouveau<ExportsAnnulables>().avec([&](ExportsAnnulables& a) {
    std::optional<ExportAnnulable> e;
    if (auto it = a.exports.find(cle); it != a.exports.end()) {
      e = std::move(it->second);
      a.exports.erase(it);
    }
    return e;
  });
  if (!pris) {
    journal::ecrire(app, fmt::format(LIGNE_ANNULATION_IMPOSSIBLE, PLUS_ANNULABLE));
    co_return;
  }
  const auto& e = *pris;

  fs::path retour = e.origine;
  // The original place may have been taken since: with a new "Mix.wav" there, the file returns as
  // "Mix (2).wav". An export that was already in place keeps its path and skips the move.
  if (!meme_chemin(e.destination, e.origine)) retour = co_await app.bloquant([&] { return nom_libre(e.origine); });
  if (!meme_chemin(retour, e.destination)) {
    // Held before the rename; otherwise the watch could see the returning file as a new export and
    // file it again.
    ajouter_en_cours(app, retour);
    const auto ec = co_await app.bloquant([&] { return plateforme::renommer_sans_remplacer(e.destination, retour); });
    // Started before `ec` is looked at, so that the path is released after a failed move as well.
    app.lancer("exports::oublier_retour", oublier_retour(app, retour));
    if (ec) {
      journal::ecrire(app, fmt::format(LIGNE_ANNULATION_IMPOSSIBLE,
                                       fmt::format(PAS_REVENU, e.destination.string(), ec.message())));
      co_return;
    }
  }

  // Reached only once the file is back, or when it never moved; a failed move leaves the registry
  // as it was.
  co_await app.bloquant([&] { return registre::oublier(app, e.destination); });

  if (e.fichier) {
    // The local part of the undo is already done here. If access or the trash call fails, the file
    // stays where it returned, the reason is logged and no event is sent to the page.
    auto acces = co_await miroir::acces(app);
    if (!acces) {
      journal::ecrire(app, fmt::format(LIGNE_ANNULATION_IMPOSSIBLE, acces.error()));
      co_return;
    }
    auto jete = co_await miroir::rpc(app, *acces, "trash_file", corps_corbeille(*e.fichier));
    if (!jete) {
      journal::ecrire(app, fmt::format(LIGNE_ANNULATION_IMPOSSIBLE, jete.error()));
      co_return;
    }
  }

  journal::ecrire(app, fmt::format(LIGNE_ANNULE, e.destination.string(), retour.string()));
  emettre(app, e, nom_texte(retour), true);
}

void publier(Appli& app, const std::string& cle) {
  // Works on a copy of the entry, so the lock is not held while the window is being opened.
  auto copie = app.etat_ou_nouveau<ExportsAnnulables>().avec([&](const ExportsAnnulables& a) {
    auto it = a.exports.find(cle);
    return it == a.exports.end() ? std::nullopt : std::optional<ExportAnnulable>(it->second);
  });
  if (!copie) return;
  if (!copie->fichier) {
    journal::ecrire(app, LIGNE_PUBLIER_TROP_TOT);
    return;
  }
  const auto adresse = adresse_publication(app.reglages().site, *copie->fichier, copie->projet);
  // The function is copied out of the shared state and called outside its lock.
  if (auto ouvrir = app.etat_ou_nouveau<OuvertureInstallee>().copie().ouvrir) ouvrir(app, adresse);
  journal::ecrire(app, fmt::format(LIGNE_PUBLIER, *copie->fichier));
}

// Both slots keep a reference to `app`, which must outlive them. The undo waits on disk and
// network, so it runs as a task, while `publier` runs directly.
void installer_actions(Appli& app) {
  (void)bannieres::action_annuler(app).remplir(
      [&app](const std::string& cle) { app.lancer("exports::annuler", annuler(app, cle)); });
  (void)bannieres::action_publier(app).remplir([&app](const std::string& cle) { publier(app, cle); });
}

void installer_ouverture(Appli& app, OuvrirSurSite ouvrir) {
  app.etat_ou_nouveau<OuvertureInstallee>().avec([&](OuvertureInstallee& o) { o.ouvrir = std::move(ouvrir); });
}

std::string adresse_publication(std::string_view site, std::string_view fichier, std::string_view projet) {
  // Encoding keeps an identifier inside its own parameter: "a&b" becomes "a%26b" instead of
  // starting a new one. `site` is inserted as it stands.
  return fmt::format("{}/app/posts/new?file={}&project={}", site, url::encoder_pourcent(fichier),
                     url::encoder_pourcent(projet));
}

}  // namespace vrix::exports
