// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "envois/morceaux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/differe.hpp"
#include "base/texte.hpp"
#include "envois/depot_requetes.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"

namespace vrix::envois {

namespace {

using json = nlohmann::json;

constexpr std::string_view SESSION_EXPIREE = "Session expirée, renouvelée, l'envoi reprend.";
constexpr std::string_view PROJET_INTERDIT = "Projet interdit. Reconnecte-toi dans la fenêtre VRIX.";
// The texts with {} are filled through fmt::runtime, so the compiler does not check them: a
// placeholder added here needs its argument at each use, or formatting throws.
constexpr std::string_view DEPOT_REFUSE = "Dépôt refusé par le site. {}";
constexpr std::string_view ESPACE_PLEIN = "Espace de stockage plein. {}";
constexpr std::string_view SITE_A_REPONDU = "Le site a répondu {}. {}";
constexpr std::string_view SANS_CLE = "Le site n'a pas renvoyé « {} ».";
constexpr std::string_view PAS_SIGNES = "Le site n'a pas signé les morceaux.";
constexpr std::string_view SANS_NUMERO = "Morceau sans numéro.";
constexpr std::string_view SANS_ADRESSE = "Morceau sans adresse.";
constexpr std::string_view R2_REFUSE = "R2 a refusé le morceau {} ({}).";
constexpr std::string_view LECTURE_IMPOSSIBLE = "Lecture impossible";
constexpr std::string_view TROP_COURT = "Fichier plus court que prévu";

// Null for a missing key and also when `j` is not an object, so answers of any shape can be
// probed. The pointer leads into `j` and is valid only while `j` lives.
const json* membre(const json& j, const char* cle) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(cle);
  return it == j.end() ? nullptr : &*it;
}

// Accepts the null of `membre`, so both calls chain without a test in between.
std::optional<std::uint64_t> entier(const json* j) {
  return j == nullptr ? std::nullopt : depot::entier_positif(*j);
}

// The task's progress, under the queue lock.
void noter_envoye(Appli& app, const std::string& id, std::uint64_t envoye) {
  app.etat<File>().avec([&](File& f) {
    for (auto& t : f.taches)
      if (t.id == id) t.envoye = envoye;
  });
}

// The same, then saved and announced.
void poser_envoye(Appli& app, const std::string& id, std::uint64_t envoye) {
  // The queue lock is released when this call returns, so the save below does not run under it.
  noter_envoye(app, id, envoye);
  enregistrer(app);
}

// One part read from the file just before it is sent.
Etape<std::string> lire_morceau(Appli& app, const std::filesystem::path& chemin, Plage plage) {
  const auto [depuis, longueur] = plage;
  int fd = -1;
  // A signal can interrupt the opening; that is no failure of the file, so it is tried again.
  do {
    fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(Abandonne{message_erreur(app, LECTURE_IMPOSSIBLE, std::generic_category().message(errno))});
  }
  std::string octets(longueur, '\0');
  std::uint64_t lu = 0;
  std::optional<std::string> erreur;
  while (lu < longueur) {
    // `pread` may return fewer bytes than asked, so each turn continues after what was read. For a
    // part at 800 of length 100, a first read of 60 leaves 40 to read at 860.
    const ssize_t n = ::pread(fd, octets.data() + lu, longueur - lu, static_cast<off_t>(depuis + lu));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before the descriptor is closed, since closing may change errno.
      erreur = std::generic_category().message(errno);
      break;
    }
    if (n == 0) break;
    lu += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (erreur) return std::unexpected(Abandonne{message_erreur(app, LECTURE_IMPOSSIBLE, *erreur)});
  // The file ended before the planned range did. The short part is refused, as its length would no
  // longer match the announced Content-Length.
  if (lu < longueur) {
    return std::unexpected(Abandonne{message_erreur(
        app, TROP_COURT, fmt::format("fin du fichier après {} octets sur {} attendus", lu, longueur))});
  }
  return octets;
}

// A part read ahead of its turn, with its number.
struct Avance {
  // Compared with the number the site really gives next; the bytes serve only if both agree.
  std::uint64_t numero;
  Differe<Etape<std::string>> octets;
};

// Owns what the request needs: it may end after the attempt that asked for it.
asio::awaitable<Etape<json>> signer(Appli& app, std::string adresse, session::Session session, json corps) {
  // `demander_morceaux` takes the session by reference. It refers here to this coroutine's own
  // copy, which lives until the request ends.
  co_return co_await demander_morceaux(app, std::move(adresse), session, std::move(corps));
}

// The keys shared by the requests about an upload already open; the caller adds what its action
// needs, such as the numbers to sign.
json demande(std::string_view action, const Tache& t, const EnvoiOuvert& e) {
  return {{"action", action}, {"projetId", t.projet}, {"chemin", e.chemin}, {"envoiId", e.envoi_id}};
}

}  // namespace

// Only a request without any answer becomes an issue here. An answer with an error status is
// returned as a result, and the caller judges it. The network observer sees both outcomes because
// it runs before the test.
asio::awaitable<Etape<main::Reponse>> demander(Appli& app, main::Requete requete) {
  main::Issue issue = co_await main::client_http(app).envoyer(std::move(requete));
  reseau::observer(app, issue);
  if (!issue) co_return std::unexpected(AReprendre{reseau::erreur_site(app, issue.error())});
  co_return std::move(*issue);
}

std::expected<json, std::string> lire_json(std::string_view corps) {
  try {
    return json::parse(corps);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string resume(const main::Reponse& reponse) { return depot::resumer_reponse(reponse.corps); }

// Sends one JSON request to the site and sorts the answer: parsed JSON on success, a wait on 503,
// otherwise an issue that is final or may be retried. `statut` is written only once an answer
// arrives and keeps its value when the network fails.
asio::awaitable<Etape<json>> demander_morceaux(Appli& app, std::string adresse, const session::Session& session,
                                               json corps, long* statut) {
  main::Requete requete;
  requete.methode = "POST";
  requete.url = std::move(adresse);
  requete.entetes = {{"Authorization", "Bearer " + session.jeton}, {"Content-Type", "application/json"}};
  // A file name may hold bytes that are not UTF-8. They are replaced, where the default handler
  // would throw.
  requete.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
  auto reponse = co_await demander(app, std::move(requete));
  if (!reponse) co_return std::unexpected(std::move(reponse.error()));
  const long s = reponse->statut;
  if (statut != nullptr) *statut = s;
  // The dereference relies on `delai_retry_after` giving a delay for every 503, with or without
  // the header.
  if (s == 503) co_return std::unexpected(Attend{*depot::delai_retry_after(s, reponse->entete("retry-after"))});
  if (main::reussie(s)) {
    auto lu = lire_json(reponse->corps);
    if (!lu) co_return std::unexpected(AReprendre{reponse_illisible(app, lu.error())});
    co_return std::move(*lu);
  }
  const std::string r = resume(*reponse);
  // 400, 403 and 413 would meet the same refusal again, so they end the task; 401 and the
  // remaining statuses may be retried.
  switch (s) {
    case 400: co_return std::unexpected(Abandonne{fmt::format(fmt::runtime(DEPOT_REFUSE), r)});
    case 401: co_return std::unexpected(AReprendre{std::string(SESSION_EXPIREE)});
    case 403: co_return std::unexpected(Abandonne{std::string(PROJET_INTERDIT)});
    case 413: co_return std::unexpected(Abandonne{fmt::format(fmt::runtime(ESPACE_PLEIN), r)});
    default: co_return std::unexpected(AReprendre{fmt::format(fmt::runtime(SITE_A_REPONDU), s, r)});
  }
}

Etape<std::string> texte_requis(const json& reponse, std::string_view cle) {
  // A string_view need not end with a null character, hence the temporary string, which lives
  // until the call is over.
  const json* v = membre(reponse, std::string(cle).c_str());
  if (v == nullptr || !v->is_string()) return std::unexpected(AReprendre{fmt::format(fmt::runtime(SANS_CLE), cle)});
  return v->get<std::string>();
}

// Rounds up without adding to `taille` first, which could overflow: 20 bytes in parts of 8 give 2
// + 1 = 3, 16 give 2, and 0 give none. `morceau` must not be zero.
std::uint64_t nombre_morceaux(std::uint64_t taille, std::uint64_t morceau) {
  return taille / morceau + (taille % morceau != 0 ? 1 : 0);
}

std::optional<Plage> plage_du_morceau(std::uint64_t numero, std::uint64_t morceau, std::uint64_t taille) {
  if (numero == 0 || morceau == 0) return std::nullopt;
  // Past the last part: compared before multiplying, which could wrap.
  if (numero - 1 >= nombre_morceaux(taille, morceau)) return std::nullopt;
  // With 20 bytes in parts of 8, part 1 is {0, 8} and part 3 is {16, 4}, cut to what is left. Part
  // 4 was turned away above, so the subtraction cannot go below zero.
  const std::uint64_t depuis = (numero - 1) * morceau;
  return Plage{depuis, std::min(morceau, taille - depuis)};
}

// An answer without a usable list gives an empty map, so every part is sent. Entries lacking a
// number or a size are skipped, and a repeated number keeps its last size, which counts it once in
// the sum.
std::map<std::uint64_t, std::uint64_t> lire_recus(const json& reponse) {
  std::map<std::uint64_t, std::uint64_t> recus;
  const json* liste = membre(reponse, "recus");
  if (liste == nullptr || !liste->is_array()) return recus;
  for (const json& e : *liste) {
    const auto numero = entier(membre(e, "numero"));
    const auto octets = entier(membre(e, "octets"));
    if (numero && octets) recus.insert_or_assign(*numero, *octets);
  }
  return recus;
}

// Opens or resumes an upload, sends the parts the site lacks, then closes it and returns the
// storage path. Once the upload is saved in the task, a failure leaves it there for the next
// attempt to resume, except when the site rejects a reused one. The parameters are taken by value
// because the coroutine may run on after the caller's objects are gone.
asio::awaitable<Etape<std::string>> envoyer_en_morceaux(Appli& app, Tache t, session::Session session,
                                                        std::filesystem::path chemin, std::uint64_t taille,
                                                        std::uint64_t modifie) {
  const std::string adresse = app.reglages().site + std::string(ROUTE_MORCEAUX);

  // 1. Reuse the saved upload, or open one.
  std::optional<EnvoiOuvert> envoi;
  bool reutilise = false;
  if (t.envoi) {
    // Zero would divide by zero in the count of parts, and the upper bound limits memory, since a
    // part is held whole while it is sent.
    const bool taille_sure = t.envoi->taille_morceau > 0 && t.envoi->taille_morceau <= TAILLE_MORCEAU_MAX;
    // Parts already stored fit only the same content, judged by size and modification time.
    if (t.envoi->taille == taille && t.envoi->modifie == modifie && taille_sure) {
      envoi = t.envoi;
      reutilise = true;
    } else {
      // A part size out of bounds can only come from an edited file: never
      // used to cut the file, the upload opens anew.
      if (taille_sure) journal::ecrire(app, fmt::format("« {} » a changé : l'envoi repart de zéro", t.nom));
      noter_envoi_ouvert(app, t.id, std::nullopt);
    }
  }
  if (!envoi) {
    json corps = {{"action", "ouvrir"},
                  {"projetId", t.projet},
                  {"octets", taille},
                  {"nom", t.nom},
                  {"type", type_mime(chemin)}};
    auto ouvert = co_await demander_morceaux(app, adresse, session, std::move(corps));
    if (!ouvert) co_return std::unexpected(std::move(ouvert.error()));
    auto cle = texte_requis(*ouvert, "chemin");
    if (!cle) co_return std::unexpected(std::move(cle.error()));
    auto id = texte_requis(*ouvert, "envoiId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    // A missing size takes the default, but a size that is given and out of bounds ends the task
    // rather than being adjusted.
    const std::uint64_t morceau = entier(membre(*ouvert, "tailleMorceau")).value_or(TAILLE_MORCEAU_DEFAUT);
    if (morceau == 0 || morceau > TAILLE_MORCEAU_MAX)
      co_return std::unexpected(Abandonne{fmt::format(fmt::runtime(depot::MORCEAUX_REFUSES), morceau)});
    envoi = EnvoiOuvert{*cle, *id, morceau, taille, modifie};
    // Saved before any part leaves, so that a stop from here on can resume this upload.
    noter_envoi_ouvert(app, t.id, envoi);
  }
  const EnvoiOuvert e = *envoi;

  // 2. to 4. What the site already holds, and what is left to send.
  const std::uint64_t n = nombre_morceaux(taille, e.taille_morceau);
  // Stays 0 when no answer comes, so a network failure does not discard the saved upload below.
  long statut = 0;
  json question = demande("recus", t, e);
  auto recus_lus = co_await demander_morceaux(app, adresse, session, std::move(question), &statut);
  if (!recus_lus) {
    // An upload the site no longer knows would be refused at every attempt:
    // the next one opens a new upload.
    if (reutilise && (statut == 400 || statut == 404)) noter_envoi_ouvert(app, t.id, std::nullopt);
    co_return std::unexpected(std::move(recus_lus.error()));
  }
  const auto recus = lire_recus(*recus_lus);
  std::uint64_t fait = 0;
  // The site's numbers: a sum that would wrap stops at the top.
  for (const auto& [numero, octets] : recus) fait = octets > UINT64_MAX - fait ? UINT64_MAX : fait + octets;
  // Increasing part numbers, chosen by number alone: with 5 parts and 1, 2 and 4 received, 3 and 5
  // remain.
  std::vector<std::uint64_t> a_envoyer;
  for (std::uint64_t k = 1; k <= n; ++k)
    if (!recus.contains(k)) a_envoyer.push_back(k);

  // 5. and 6.
  if (!recus.empty()) {
    journal::ecrire(app, fmt::format("« {} » reprend : {} morceaux sur {} déjà chez R2 ({} octets), reste {} à envoyer",
                                     t.nom, recus.size(), n, fait, a_envoyer.size()));
  }
  // Progress restarts from what the site holds, which may differ from the value saved by the last
  // attempt.
  poser_envoye(app, t.id, fait);

  // 7. Groups of at most 8 numbers. One part in flight at a time, but the
  // next group is signed and the next part read while a part is sent, and the
  // queue's file is written beside the next part: the store's connection
  // never waits for the site, the disk or the queue's file.
  const auto signature = [&](std::size_t debut) {
    // The last group may be short: 20 numbers in groups of 8 start at 0, 8 and 16, and the last
    // holds 4. The captured references are used only during the call, as `signer` receives its own
    // copies.
    const std::size_t fin = std::min(a_envoyer.size(), debut + NUMEROS_PAR_DEMANDE);
    json corps = demande("morceaux", t, e);
    corps["numeros"] = std::vector<std::uint64_t>(a_envoyer.begin() + static_cast<std::ptrdiff_t>(debut),
                                                  a_envoyer.begin() + static_cast<std::ptrdiff_t>(fin));
    return Differe<Etape<json>>(app.executeur(), signer(app, adresse, session, std::move(corps)));
  };
  std::optional<Differe<Etape<json>>> signes_ensuite;
  if (!a_envoyer.empty()) signes_ensuite.emplace(signature(0));
  std::optional<Avance> avance;
  std::optional<Differe<bool>> inscription;
  // An attempt that stops waits for the queue's file it is writing first.
  std::optional<Issue> arret;
  for (std::size_t debut = 0; !arret && debut < a_envoyer.size(); debut += NUMEROS_PAR_DEMANDE) {
    // A request is always pending here: it is set before the loop when there is something to send,
    // then in each turn under the same condition that allows the next one.
    auto signes = co_await signes_ensuite->attendre();
    signes_ensuite.reset();
    if (!signes) {
      arret = std::move(signes.error());
      break;
    }
    const json* urls = membre(*signes, "urls");
    if (urls == nullptr || !urls->is_array()) {
      arret = AReprendre{std::string(PAS_SIGNES)};
      break;
    }
    const std::size_t suivant = debut + NUMEROS_PAR_DEMANDE;
    // Asked for before this group is sent, so that the signatures can arrive in the meantime.
    if (suivant < a_envoyer.size()) signes_ensuite.emplace(signature(suivant));
    // Follows the site's answer, not the numbers asked for. A break leaves only this loop;
    // `arret`, set beforehand, is what stops the outer one.
    for (std::size_t i = 0; i < urls->size(); ++i) {
      const json& element = (*urls)[i];
      const auto numero = entier(membre(element, "numero"));
      // Part 0 would begin before the file.
      if (!numero || *numero == 0) {
        arret = AReprendre{std::string(SANS_NUMERO)};
        break;
      }
      const json* url = membre(element, "url");
      if (url == nullptr || !url->is_string()) {
        arret = AReprendre{std::string(SANS_ADRESSE)};
        break;
      }
      const auto plage = plage_du_morceau(*numero, e.taille_morceau, taille);
      // A number past the end of the file has no bytes to send.
      if (!plage) continue;

      Etape<std::string> octets = std::string();
      // The part read ahead was a guess; if the site gives another number, the right part is read
      // now.
      if (avance && avance->numero == *numero) {
        octets = co_await avance->octets.attendre();
      } else {
        octets = co_await app.bloquant([&app, &chemin, p = *plage] { return lire_morceau(app, chemin, p); });
      }
      avance.reset();
      if (!octets) {
        arret = std::move(octets.error());
        break;
      }
      // The part after this one, as far as it is known: the next element of
      // this answer, or the first number of the next group.
      std::optional<std::uint64_t> apres;
      if (i + 1 < urls->size()) {
        apres = entier(membre((*urls)[i + 1], "numero"));
      } else if (suivant < a_envoyer.size()) {
        // Assumes that the next group will begin with the first number asked for. A wrong guess
        // costs one read and nothing else.
        apres = a_envoyer[suivant];
      }
      if (apres) {
        if (const auto p = plage_du_morceau(*apres, e.taille_morceau, taille)) {
          avance.emplace(*apres, Differe<Etape<std::string>>(
                                     app.executeur(), app.bloquant([&app, chemin, p = *p] {
                                       return lire_morceau(app, chemin, p);
                                     })));
        }
      }
      main::Requete put;
      put.methode = "PUT";
      put.url = url->get<std::string>();
      // The length comes from the range and equals the body's, since `lire_morceau` refuses a
      // short read.
      put.entetes = {{"Content-Length", std::to_string(plage->longueur)}};
      put.corps = std::move(*octets);
      auto envoye = co_await demander(app, std::move(put));
      if (!envoye) {
        arret = std::move(envoye.error());
        break;
      }
      // Retried rather than abandoned: the next attempt asks again which parts are held and has
      // the rest signed anew.
      if (!main::reussie(envoye->statut)) {
        arret = AReprendre{fmt::format(fmt::runtime(R2_REFUSE), *numero, envoye->statut)};
        break;
      }
      // Counted only once the store has accepted the part. The list in memory is updated at once,
      // while the file is written beside the next part.
      fait += plage->longueur;
      noter_envoye(app, t.id, fait);
      // Saved in order: the previous part's write ends before this one's starts.
      if (inscription) co_await inscription->attendre();
      inscription.emplace(app.executeur(), app.bloquant([&app] {
                            enregistrer(app);
                            return true;
                          }));
    }
  }
  // Waits on success as well, so the last progress write is over before the saves that follow the
  // closing.
  if (inscription) co_await inscription->attendre();
  if (arret) co_return std::unexpected(std::move(*arret));

  // 8. to 11.
  json fermeture = demande("terminer", t, e);
  auto termine = co_await demander_morceaux(app, adresse, session, std::move(fermeture));
  if (!termine) co_return std::unexpected(std::move(termine.error()));
  // Without a count in the answer the expected size is assumed. A different count is only logged
  // and does not fail the upload.
  const std::uint64_t recu = entier(membre(*termine, "octets")).value_or(taille);
  if (recu != taille)
    journal::ecrire(app, fmt::format("« {} » : {} octets annoncés, {} reçus par R2", t.nom, taille, recu));
  // Forgotten only after the site has confirmed the closing. If that request fails, the next
  // attempt can find the parts already held and go straight to closing again.
  noter_envoi_ouvert(app, t.id, std::nullopt);
  const json* cle = membre(*termine, "chemin");
  // The path given at the closing wins; the one received at the opening serves when the answer has
  // none.
  std::string stockage = cle != nullptr && cle->is_string() ? cle->get<std::string>() : e.chemin;
  journal::ecrire(app, fmt::format("« {} » complet : {} morceaux, {} octets", t.nom, n, recu));
  co_return stockage;
}

}  // namespace vrix::envois
