// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "service/telechargement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/differe.hpp"
#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "plateforme/renommer.hpp"
#include "service/client_http.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"

namespace vrix::activite {

namespace {

constexpr std::string_view PAS_DE_SERVICE = "Le site ne sait pas encore servir les pistes à l'application.";
constexpr std::string_view LECTURE_REFUSEE = "Lecture refusée par le site ({}).";
constexpr std::string_view SANS_ADRESSE = "Le site n'a pas rendu d'adresse de lecture.";
constexpr std::string_view REPRISE_JOURNAL = "reprise d'une descente à {} Mio";
constexpr std::string_view REPRISE_REFUSEE = "La reprise n'a pas été acceptée, reprise depuis le début.";
constexpr std::string_view REESSAIE = "{} Réessaie, la reprise repartira d'où elle en est.";
constexpr std::uint64_t MIO = 1024 * 1024;
// Never shown: the caller that gave the download up has its own message.
constexpr std::string_view ABANDONNEE = "descente abandonnée";

bool abandonnee(const Abandon& abandon) { return abandon && abandon->load(); }

// Reads errno, so it must be called before another system call can change it; ouvrir_partiel takes
// the code before closing its descriptor for that reason.
std::error_code erreur_systeme() { return {errno, std::system_category()}; }

// ---- one download per destination at a time ------------------------------

// The downloads that hold a destination, each with the ones waiting for it.
struct VerrousDescentes {
  // A key in the map means its destination is taken, even with an empty queue. The key goes only
  // when a holder leaves with nobody waiting.
  std::map<std::string, std::deque<std::move_only_function<void()>>> tenus;
};

// Lets two spellings of one path share a key: "a/./b.wav" and "a/b.wav" give the same text. If the
// absolute path cannot be made, the path is normalised as given.
std::string cle_verrou(const fs::path& destination) {
  std::error_code ec;
  fs::path absolu = fs::absolute(destination, ec);
  return (ec ? destination : absolu).lexically_normal().string();
}

// Suspends the coroutine until the destination is its own. On return the caller holds the key and
// must give it back through rendre_destination, which the destructor of DestinationTenue does.
asio::awaitable<void> prendre_destination(Appli& app, std::string cle) {
  auto initier = [&app, cle = std::move(cle)](auto rappel) {
    // The handler is posted to the waiting coroutine's own executor, so whoever gives the key back
    // never runs the waiter inside its own call.
    std::move_only_function<void()> reprendre = [r = std::move(rappel)]() mutable {
      auto ex = asio::get_associated_executor(r);
      asio::post(ex, std::move(r));
    };
    // Testing and taking happen in one step: the first comer creates the key, and a later one
    // leaves its `reprendre` in the queue. Split in two, both could find the destination free.
    const bool libre = app.etat_ou_nouveau<VerrousDescentes>().avec([&](VerrousDescentes& v) {
      auto [it, nouveau] = v.tenus.try_emplace(cle);
      if (!nouveau) it->second.push_back(std::move(reprendre));
      return nouveau;
    });
    // `reprendre` is still here only when the key was free; otherwise it has been moved into the
    // queue.
    if (libre) reprendre();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initier), asio::use_awaitable);
}

// Hands the destination to the next download waiting for it, in arrival order.
void rendre_destination(Appli& app, const std::string& cle) {
  std::move_only_function<void()> suivant;
  app.etat_ou_nouveau<VerrousDescentes>().avec([&](VerrousDescentes& v) {
    auto it = v.tenus.find(cle);
    if (it == v.tenus.end()) return;
    if (it->second.empty()) {
      v.tenus.erase(it);
      return;
    }
    // The key stays in the map while it passes to the next download, so a newcomer finds it taken
    // and goes behind those already waiting.
    suivant = std::move(it->second.front());
    it->second.pop_front();
  });
  // Called once `avec` has returned, so the waiter is not woken from inside the access to the
  // shared state.
  if (suivant) suivant();
}

// Neither copied nor moved, so one taking leads to one giving back. Recu::Tenue holds it behind a
// pointer, which is what lets the hold travel with a `Recu`.
class DestinationTenue {
 public:
  DestinationTenue(Appli& app, std::string cle) : app_(app), cle_(std::move(cle)) {}
  ~DestinationTenue() { rendre_destination(app_, cle_); }
  DestinationTenue(const DestinationTenue&) = delete;
  DestinationTenue& operator=(const DestinationTenue&) = delete;

 private:
  Appli& app_;
  std::string cle_;
};

// ---- the partial file ------------------------------------------------------

class Descripteur {
 public:
  explicit Descripteur(int fd) : fd_(fd) {}
  ~Descripteur() { fermer(); }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  // The -1 makes a second call do nothing, so the destructor can follow an explicit close without
  // closing a number reused since.
  void fermer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An ETag is a short header: anything longer beside a partial is not ours.
constexpr off_t GARDE_MAX = 8192;

// The ETag that started the partial file: its attribute, else the file beside it.
std::optional<std::string> lire_garde(const fs::path& partiel) {
  if (auto etag = plateforme::lire_attribut(partiel, ATTRIBUT_ETAG); etag && !etag->empty()) return etag;
  const fs::path voisine = chemin_garde(partiel);
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused here along with folders; so are an
  // empty file and one above GARDE_MAX.
  if (::lstat(voisine.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > GARDE_MAX)
    return std::nullopt;
  return fichiers::lire_tout(voisine);
}

// Where the file system takes no attribute (exFAT, FAT, many network mounts),
// the ETag goes beside the partial file. Blocking.
void garder(const fs::path& partiel, const std::string& etag) {
  if (plateforme::poser_attribut(partiel, ATTRIBUT_ETAG, etag)) return;
  (void)fichiers::ecrire_atomique(chemin_garde(partiel), etag);
}

// Both places are cleared, since garder may have used either one.
void oublier_garde(const fs::path& partiel) {
  plateforme::retirer_attribut(partiel, ATTRIBUT_ETAG);
  ::unlink(chemin_garde(partiel).c_str());
}

void effacer_partiel(const fs::path& partiel) {
  ::unlink(partiel.c_str());
  ::unlink(chemin_garde(partiel).c_str());
}

// `fd` belongs to whoever receives this, as nothing here closes it; tenter hands it to a
// `Descripteur`. A file made anew has 0 bytes and no `garde`.
struct Partiel {
  int fd = -1;
  std::uint64_t octets = 0;
  std::optional<std::string> garde;
};

// Opened at its end when it holds bytes under a kept ETag; otherwise made
// anew, empty: bytes nothing vouches for may be of another content. Blocking.
std::expected<Partiel, std::error_code> ouvrir_partiel(const fs::path& partiel) {
  struct stat st {};
  const bool present = ::stat(partiel.c_str(), &st) == 0 && st.st_size > 0;
  if (present) {
    if (auto garde = lire_garde(partiel)) {
      int fd = ::open(partiel.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(erreur_systeme());
      const off_t fin = ::lseek(fd, 0, SEEK_END);
      if (fin < 0) {
        const auto ec = erreur_systeme();
        ::close(fd);
        return std::unexpected(ec);
      }
      return Partiel{fd, static_cast<std::uint64_t>(fin), std::move(garde)};
    }
  }
  effacer_partiel(partiel);
  int fd = ::open(partiel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(erreur_systeme());
  return Partiel{fd, 0, std::nullopt};
}

// The bytes already in the partial file handed to `suivi`, from the first.
// Blocking.
std::expected<void, std::error_code> relire(const fs::path& partiel, std::uint64_t octets, SuiviCorps& suivi) {
  // Reset first, even when there is nothing to read, so that a new attempt does not add its bytes
  // to those gathered in the one before.
  suivi.recommencer();
  if (octets == 0) return {};
  const int fd = ::open(partiel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(erreur_systeme());
  Descripteur lu(fd);
  // At most 1 MiB is held in memory: a partial file of 2.5 MiB takes at least three reads, the
  // last asking for no more than what is left.
  std::vector<unsigned char> tampon(static_cast<std::size_t>(std::min<std::uint64_t>(octets, MIO)));
  for (std::uint64_t fait = 0; fait < octets;) {
    const auto voulus = static_cast<std::size_t>(std::min<std::uint64_t>(tampon.size(), octets - fait));
    const ssize_t k = ::read(fd, tampon.data(), voulus);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(erreur_systeme());
    // The file ended before the `octets` bytes measured at its opening. Without this error `fait`
    // would stop growing and the loop would never end.
    if (k == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    suivi.ajouter(std::span(tampon.data(), static_cast<std::size_t>(k)));
    fait += static_cast<std::uint64_t>(k);
  }
  return {};
}

// ---- judging the answer ------------------------------------------------------

std::optional<std::uint64_t> entier(std::string_view s) {
  // from_chars takes no leading space and, for an unsigned type, no minus sign. The check on `fin`
  // refuses "12a", and a number too large for 64 bits gives an error rather than a cut value.
  std::uint64_t n = 0;
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || fin != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// "bytes <first>-<last>/<total or *>"
struct Plage {
  std::uint64_t debut = 0;
  std::optional<std::uint64_t> total;
};

std::optional<Plage> lire_plage(std::string_view valeur) {
  constexpr std::string_view unite = "bytes ";
  if (!valeur.starts_with(unite)) return std::nullopt;
  valeur.remove_prefix(unite.size());
  const auto tiret = valeur.find('-');
  const auto barre = valeur.find('/');
  if (tiret == std::string_view::npos || barre == std::string_view::npos || barre < tiret) return std::nullopt;
  auto debut = entier(valeur.substr(0, tiret));
  auto fin = entier(valeur.substr(tiret + 1, barre - tiret - 1));
  if (!debut || !fin || *fin < *debut) return std::nullopt;
  Plage p{*debut, std::nullopt};
  if (valeur.substr(barre + 1) != "*") {
    p.total = entier(valeur.substr(barre + 1));
    if (!p.total) return std::nullopt;
  }
  return p;
}

// What the answer's head said, filled before any byte of its body.
struct Tete {
  bool recue = false;
  long statut = 0;
  // The resume cannot go on: another status, another offset or other content.
  bool refusee = false;
  // The length the whole file must reach, when the answer tells it.
  std::optional<std::uint64_t> attendu;
  // The ETag of a fresh answer, to keep with the partial file.
  std::optional<std::string> etag_neuf;
  // Its keeping on the blocking pool, awaited before the partial is touched again.
  std::optional<Differe<bool>> garde;
};

// Judges the head of an attempt that starts at `deja` bytes; `etag_garde` is
// the partial file's: a resume goes on only under the same ETag.
void juger_tete(const main::Tete& t, std::uint64_t deja, const std::optional<std::string>& etag_garde,
                Tete& jugee) {
  // Set before anything here can throw, so tenter can tell a refused resume from an answer that
  // never came.
  jugee.recue = true;
  jugee.statut = t.statut;
  const auto etag = t.entete("ETag");
  std::optional<Plage> plage;
  if (auto cr = t.entete("Content-Range")) plage = lire_plage(*cr);
  // A 200 to a Range request carries the file from its first byte, which must not follow the bytes
  // already held.
  if (deja > 0 && t.statut != 206) jugee.refusee = true;
  // With 500 bytes held, "bytes 500-999/1000" goes on while "bytes 400-999/1000" is refused, as is
  // a 206 without a readable range.
  if (t.statut == 206 && (!plage || plage->debut != deja)) jugee.refusee = true;
  if (deja > 0 && (!etag || !etag_garde || *etag != *etag_garde)) jugee.refusee = true;
  // A failing status returns without throwing, and tenter reports it from `statut`. If bytes were
  // already held, `refusee` is set as well and comes first there.
  if (!main::reussie(t.statut)) return;
  // The callback has no return value, so it objects by throwing. tenter then goes by `refusee`,
  // not by the exception's text.
  if (jugee.refusee) throw std::runtime_error("reprise refusée");
  if (plage) {
    jugee.attendu = plage->total;
  } else if (auto longueur = t.entete("Content-Length")) {
    // Reached from byte 0 alone, since a resume needs a 206 and a 206 needs a range. An unreadable
    // length leaves `attendu` empty, and the size is then not checked.
    if (auto n = entier(*longueur)) jugee.attendu = deja + *n;
  }
  if (deja == 0 && etag) jugee.etag_neuf = *etag;
}

main::ErreurTransport erreur_sans_adresse(main::ErreurTransport erreur, std::string_view adresse) {
  erreur.texte = activite::sans_adresse(std::move(erreur.texte), adresse);
  return erreur;
}

// ---- one attempt -------------------------------------------------------------

struct Tentative {
  // `reessayer` sends recevoir_avec_reprise round its loop again, and the error is shown only if
  // the attempts run out. On success `resultat` is the size of the whole file, not of the part
  // this attempt brought.
  bool reessayer = false;
  Resultat<std::uint64_t> resultat;
};

Tentative fin(std::string message) { return {false, Erreur(std::move(message))}; }
Tentative a_reessayer(std::string message) { return {true, Erreur(std::move(message))}; }

std::expected<void, std::error_code> forcer_partiel(const fs::path& partiel) {
  // The guard only serves the resume; the user's file does not carry it.
  oublier_garde(partiel);
  return fichiers::synchroniser(partiel);
}

std::expected<void, std::error_code> renommer(Appli& app, const fs::path& partiel, const fs::path& destination,
                                              Nommage nommage) {
  // Noted before the rename, so that whoever reacts to the new name already finds it among the
  // recent downloads. The note stays even if the rename then fails.
  noter_descendu(app, destination);
  if (nommage == Nommage::sans_remplacer) {
    if (auto ec = plateforme::renommer_sans_remplacer(partiel, destination)) return std::unexpected(ec);
  } else if (::rename(partiel.c_str(), destination.c_str()) != 0) {
    return std::unexpected(erreur_systeme());
  }
  return {};
}

// Forced to disk before it takes the destination's name, and the name after:
// a crash never leaves a short file under the destination's name.
std::expected<void, std::error_code> poser(Appli& app, const fs::path& partiel, const fs::path& destination,
                                           Nommage nommage) {
  if (auto s = forcer_partiel(partiel); !s) return s;
  if (auto n = renommer(app, partiel, destination, nommage); !n) return n;
  // The new name is recorded in the folder, which therefore has to be forced to disk in its turn.
  // A bare file name has an empty parent, meaning the current folder.
  const fs::path dossier = destination.parent_path();
  return fichiers::synchroniser(dossier.empty() ? fs::path(".") : dossier);
}

// The body whole in the partial file, closed; the caller puts it in place.
asio::awaitable<Tentative> tenter(Appli& app, const std::string& adresse, const fs::path& partiel,
                                  const Abandon& abandon, const std::shared_ptr<SuiviCorps>& suivi) {
  // The disk work runs on the blocking pool. Its captures by reference hold because the coroutine
  // waits here until that work ends.
  auto ouvert = co_await app.bloquant([&partiel, &suivi]() -> std::expected<Partiel, std::error_code> {
    auto o = ouvrir_partiel(partiel);
    if (o && suivi) {
      // The descriptor has no owner yet at this point, so a failed rereading must close it by
      // hand.
      if (auto r = relire(partiel, o->octets, *suivi); !r) {
        ::close(o->fd);
        return std::unexpected(r.error());
      }
    }
    return o;
  });
  if (!ouvert) co_return fin(fichiers::message_disque(app, ouvert.error()));
  Descripteur fichier(ouvert->fd);
  const std::uint64_t deja = ouvert->octets;
  const std::optional<std::string> etag_garde = std::move(ouvert->garde);

  main::Requete requete;
  requete.url = adresse;
  requete.fichier_reponse = partiel;
  // With 3145728 bytes held the header is "bytes=3145728-" and the journal says 3 Mio, rounded
  // down. From byte 0 no Range is sent, and a plain 200 is accepted.
  if (deja > 0) {
    requete.entetes.emplace_back("Range", fmt::format("bytes={}-", deja));
    journal::ecrire(app, fmt::format(REPRISE_JOURNAL, deja / MIO));
  }
  auto tete = std::make_shared<Tete>();
  requete.a_la_tete = [&app, tete, deja, etag_garde, partiel](const main::Tete& t) {
    juger_tete(t, deja, etag_garde, *tete);
    if (!tete->etag_neuf) return;
    // Kept while the body comes down, so that a kill midway leaves a partial
    // file that can be resumed.
    auto tache = app.bloquant([partiel, etag = *tete->etag_neuf] {
      garder(partiel, etag);
      return true;
    });
    tete->garde.emplace(app.executeur(), std::move(tache));
  };
  // These pieces come after those relire handed over, so `suivi` sees the file from its first byte
  // and in order, resumed or not.
  if (suivi) requete.ecrit = [suivi](std::span<const unsigned char> piece) { suivi->ajouter(piece); };
  if (abandon) {
    requete.progression = [abandon](std::uint64_t, std::optional<std::uint64_t>) {
      if (abandon->load()) throw std::runtime_error(std::string(ABANDONNEE));
    };
  }
  main::Issue issue = co_await main::client_http(app).envoyer(std::move(requete));
  // Otherwise a late guard could be written after effacer_partiel below and end up beside a
  // partial file of other content.
  if (tete->garde) co_await tete->garde->attendre();
  // Stopped on purpose: neither a network failure nor a refusal.
  if (abandonnee(abandon)) co_return fin(std::string(ABANDONNEE));
  reseau::observer(app, issue);

  // No head came, so nothing speaks against the bytes already held: the partial file stays, and
  // the next attempt can resume from it.
  if (!tete->recue) {
    main::ErreurTransport e = issue ? main::ErreurTransport(CURLE_WEIRD_SERVER_REPLY, "réponse sans en-têtes")
                                    : erreur_sans_adresse(issue.error(), adresse);
    co_return a_reessayer(reseau::erreur_site(app, e));
  }
  // Checked before the status: a resume answered with 404 loses its partial file and is tried
  // again from byte 0, where a second 404 ends the download for good.
  if (tete->refusee) {
    effacer_partiel(partiel);
    co_return a_reessayer(std::string(REPRISE_REFUSEE));
  }
  if (!main::reussie(tete->statut)) {
    effacer_partiel(partiel);
    co_return fin(fmt::format(LECTURE_REFUSEE, reseau::texte_statut(tete->statut)));
  }
  if (!issue) {
    if (issue.error().disque) co_return a_reessayer(fichiers::message_disque(app, issue.error().disque));
    co_return a_reessayer(reseau::erreur_site(app, erreur_sans_adresse(issue.error(), adresse)));
  }
  const std::uint64_t total = deja + issue->octets_recus;
  // With 600 bytes held and 300 received against 1000 expected, the body is short. The partial
  // file stays, so the next attempt can ask for the rest from byte 900 if its ETag was kept.
  if (tete->attendu && total != *tete->attendu) {
    main::ErreurTransport courte(CURLE_PARTIAL_FILE,
                                 fmt::format("corps incomplet : {} octets sur {}", total, *tete->attendu),
                                 tete->statut);
    co_return a_reessayer(reseau::erreur_site(app, courte));
  }

  co_return Tentative{false, total};
}

}  // namespace

// Takes the query out of a message, as it may carry what grants the reading. The full address is
// replaced first: removing the query alone would leave its "?" behind. For the address "u?k=1",
// "GET u?k=1: k=1 expired" becomes "GET u:  expired". The search goes on after each replacement,
// and an empty query is skipped because it would match everywhere. Without a "?" the text comes
// back unchanged.
std::string sans_adresse(std::string texte, std::string_view adresse) {
  auto remplacer = [&texte](std::string_view quoi, std::string_view par) {
    if (quoi.empty()) return;
    for (auto p = texte.find(quoi); p != std::string::npos; p = texte.find(quoi, p + par.size()))
      texte.replace(p, quoi.size(), par);
  };
  const auto q = adresse.find('?');
  if (q == std::string_view::npos) return texte;
  remplacer(adresse, adresse.substr(0, q));
  remplacer(adresse.substr(q + 1), "");
  return texte;
}

// The suffix is added to the whole file name, so the partial file lies in the destination's folder
// and a rename to the destination stays within that folder.
fs::path chemin_partiel(const fs::path& destination) {
  fs::path p = destination;
  p += SUFFIXE_PARTIEL;
  return p;
}

fs::path chemin_garde(const fs::path& partiel) {
  fs::path p = partiel;
  p += SUFFIXE_GARDE;
  return p;
}

asio::awaitable<Resultat<std::string>> adresse_de_lecture(Appli& app, std::string jeton, std::string fichier,
                                                          std::optional<std::uint32_t> version) {
  nlohmann::ordered_json corps;
  corps["fileId"] = std::move(fichier);
  if (version) corps["versionNo"] = *version;
  main::Requete requete;
  requete.methode = "POST";
  requete.url = app.reglages().site + std::string(ROUTE_LECTURE);
  requete.entetes = {{"Authorization", "Bearer " + jeton}, {"Content-Type", "application/json"}};
  requete.corps = corps.dump();
  main::Issue issue = co_await main::client_http(app).envoyer(std::move(requete));
  reseau::observer(app, issue);
  if (!issue) co_return Erreur(reseau::erreur_site(app, issue.error()));
  // Tested ahead of the general refusal, which would otherwise show this status as an ordinary
  // one.
  if (issue->statut == 404) co_return Erreur(std::string(PAS_DE_SERVICE));
  if (!main::reussie(issue->statut))
    co_return Erreur(fmt::format(LECTURE_REFUSEE, reseau::texte_statut(issue->statut)));
  // The last argument turns exceptions off: a body that is not JSON comes back as discarded, and
  // gets another message than valid JSON without a text `url`.
  const auto reponse = nlohmann::json::parse(issue->corps, nullptr, false);
  if (reponse.is_discarded()) co_return Erreur(std::string(dossier::BASE_INJOIGNABLE));
  if (!reponse.is_object() || !reponse.contains("url") || !reponse["url"].is_string())
    co_return Erreur(std::string(SANS_ADRESSE));
  co_return reponse["url"].get<std::string>();
}

struct Recu::Tenue {
  Tenue(Appli& app, std::string cle) : destination(app, std::move(cle)) {}
  DestinationTenue destination;
};

// Defaulted here and not in the class, because destroying the hold needs `Tenue` to be complete.
Recu::Recu() = default;
Recu::Recu(Recu&&) noexcept = default;
Recu& Recu::operator=(Recu&&) noexcept = default;
Recu::~Recu() = default;

// Brings the whole body into the partial file and returns with the destination still held. The
// caller puts the file in place while the `Recu` lives: once it is dropped, the next download
// waiting for this destination may open the same partial file.
asio::awaitable<Resultat<Recu>> recevoir_avec_reprise(Appli& app, std::string adresse, fs::path destination,
                                                      Abandon abandon, std::shared_ptr<SuiviCorps> suivi) {
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) co_return Erreur(fichiers::message_disque(app, ec));
  }
  const fs::path partiel = chemin_partiel(destination);
  // Two downloads of one destination would append to one partial file.
  std::string cle = cle_verrou(destination);
  co_await prendre_destination(app, cle);
  auto tenue = std::make_unique<Recu::Tenue>(app, std::move(cle));

  // The first attempt starts at once, the next ones after 2 s, 4 s, 6 s and so on. REPRISES_MAX
  // counts the retries, so there are at most REPRISES_MAX + 1 attempts.
  for (int reprises = 0;; ++reprises) {
    if (reprises > 0) co_await app.horloge().attendre(std::chrono::seconds(2 * reprises));
    // Read after the wait, so a download given up during the pause sends no further request.
    if (abandonnee(abandon)) co_return Erreur(std::string(ABANDONNEE));
    Tentative t = co_await tenter(app, adresse, partiel, abandon, suivi);
    if (!t.reessayer) {
      if (!t.resultat) co_return Erreur(std::move(t.resultat.error()));
      Recu recu;
      recu.destination = destination;
      recu.octets = *t.resultat;
      recu.tenue_ = std::move(tenue);
      co_return recu;
    }
    if (reprises == REPRISES_MAX) co_return Erreur(fmt::format(REESSAIE, t.resultat.error()));
  }
}

Resultat<std::uint64_t> mettre_en_place(Appli& app, const Recu& recu) {
  if (auto place = poser(app, chemin_partiel(recu.destination), recu.destination, Nommage::remplacer); !place) {
    return Erreur(fichiers::message_disque(app, place.error()));
  }
  return recu.octets;
}

// Like mettre_en_place, but under a name of the caller's choosing and with the system's error code
// instead of a message, so the caller can act on the kind of failure.
std::expected<std::uint64_t, std::error_code> mettre_a(Appli& app, const Recu& recu, const fs::path& vers,
                                                       Nommage nommage) {
  if (auto place = poser(app, chemin_partiel(recu.destination), vers, nommage); !place) {
    return std::unexpected(place.error());
  }
  return recu.octets;
}

void lacher_garde(const Recu& recu) { oublier_garde(chemin_partiel(recu.destination)); }

// The rename alone: unlike poser, it neither removes the guard nor forces anything to disk. A
// caller that wants those has lacher_garde for the first and must see to the syncing itself.
std::expected<std::uint64_t, std::error_code> nommer_force(Appli& app, const Recu& recu, const fs::path& vers,
                                                           Nommage nommage) {
  if (auto n = renommer(app, chemin_partiel(recu.destination), vers, nommage); !n) return std::unexpected(n.error());
  return recu.octets;
}

asio::awaitable<Resultat<std::uint64_t>> telecharger_avec_reprise(Appli& app, std::string adresse,
                                                                  fs::path destination, Abandon abandon) {
  auto recu = co_await recevoir_avec_reprise(app, std::move(adresse), std::move(destination), abandon);
  if (!recu) co_return Erreur(std::move(recu.error()));
  // The last look at `abandon`: past this point the file takes its name even if the download is
  // given up.
  if (abandonnee(abandon)) co_return Erreur(std::string(ABANDONNEE));
  const Recu& r = *recu;
  // `recu` stays in this coroutine until the placing is done, which keeps both the reference valid
  // and the destination held.
  co_return co_await app.bloquant([&app, &r] { return mettre_en_place(app, r); });
}

asio::awaitable<Resultat<std::uint64_t>> telecharger(Appli& app, std::string jeton, std::string fichier,
                                                     std::optional<std::uint32_t> version, fs::path destination) {
  auto adresse = co_await adresse_de_lecture(app, std::move(jeton), std::move(fichier), version);
  if (!adresse) co_return Erreur(std::move(adresse.error()));
  co_return co_await telecharger_avec_reprise(app, std::move(*adresse), std::move(destination));
}

void noter_descendu(Appli& app, const fs::path& chemin) {
  const auto maintenant = app.horloge().instant();
  app.etat_ou_nouveau<DescentesRecentes>().avec([&](DescentesRecentes& d) {
    // Old entries are dropped at each new one, which keeps the list from growing without end; an
    // entry aged exactly AGE_DESCENTE_RECENTE goes too.
    std::erase_if(d.liste, [&](const DescenteRecente& e) { return maintenant - e.fin >= AGE_DESCENTE_RECENTE; });
    d.liste.push_back({chemin, maintenant});
  });
}

// Returns a copy, usable outside the shared state. Nothing is dropped here, so it can hold entries
// past that age when no download was noted since; `fin` tells how old each one is.
std::vector<DescenteRecente> descentes_recentes(Appli& app) {
  return app.etat_ou_nouveau<DescentesRecentes>().avec([](const DescentesRecentes& d) { return d.liste; });
}

}  // namespace vrix::activite
