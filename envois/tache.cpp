// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "envois/tache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/morceaux.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"

namespace vrix::envois {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Used while the queue is suspended, and also after a turn that threw.
constexpr auto PAS_PAUSE = 1000ms;
constexpr auto PAS_REPOS = 700ms;
// Covers both being offline and having no valid session; neither costs the task an attempt.
constexpr auto PAS_SANS_RESEAU = 3000ms;
constexpr auto ATTENTE_ECHEC = 5000ms;
constexpr std::int64_t MARGE_SESSION = 30;
constexpr std::uint64_t DELAI_503_COMPTE = 10;

constexpr std::string_view FICHIER_PARTI = "Le fichier n'est plus à sa place.";
constexpr std::string_view BASE_INJOIGNABLE =
    "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
constexpr std::string_view PROJET_PLEIN = "L'espace de stockage du projet est plein.";
constexpr std::string_view LECTURE_IMPOSSIBLE = "Lecture impossible";
constexpr std::string_view SANS_CHEMIN = "Le site n'a pas renvoyé de chemin.";
constexpr std::string_view SESSION_EXPIREE = "Session expirée, renouvelée, l'envoi reprend.";
constexpr std::string_view PROJET_INTERDIT = "Projet interdit. Reconnecte-toi dans la fenêtre VRIX.";
// These patterns go through fmt::runtime, so the compiler does not match them with their
// arguments: a placeholder without an argument throws when the message is built.
constexpr std::string_view REFUSE = "Refusé par le site ({}). {}";
constexpr std::string_view SITE_A_REPONDU = "Le site a répondu {}. {}";
constexpr std::string_view NON_RATTACHE = "Le fichier est arrivé mais n'a pas pu être rattaché au projet ({}). {}";
constexpr std::string_view REFUS_503 = "Refusé par le site (503). Le stockage est occupé, nouvel essai dans {} s.";
constexpr std::string_view STOCKAGE_OCCUPE = "Le stockage est occupé, nouvel essai dans {} s.";

// A file open for the single upload, closed when the attempt is done with it.
class Ouvert {
 public:
  // Takes over the descriptor; the caller must not close it as well.
  explicit Ouvert(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and the second close could hit a file opened in
  // between.
  Ouvert(const Ouvert&) = delete;
  Ouvert& operator=(const Ouvert&) = delete;
  ~Ouvert() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string texte_errno(int e) { return std::generic_category().message(e); }

// Hands out a copy, so a hook is called once the access to the shared state is over, and a later
// installer does not change it midway.
Suites suites(Appli& app) { return app.etat_ou_nouveau<Suites>().copie(); }

// The task by id under the queue lock; false when it is gone.
template <class F>
bool modifier(Appli& app, const std::string& id, F&& changer) {
  // changer runs while the queue is held, so it should stay short and must not go back to the
  // queue itself. The search stops at the first task with this id.
  return app.etat<File>().avec([&](File& f) {
    for (auto& t : f.taches) {
      if (t.id != id) continue;
      changer(t);
      return true;
    }
    return false;
  });
}

// Returns a copy that stays valid after the lock is released, or nullopt when the task has been
// removed.
std::optional<Tache> copie(Appli& app, const std::string& id) {
  return app.etat<File>().avec([&](const File& f) -> std::optional<Tache> {
    for (const auto& t : f.taches)
      if (t.id == id) return t;
    return std::nullopt;
  });
}

// POST of a JSON body to one of the project's remote procedures.
main::Requete appel_rpc(const std::string& base, const std::string& cle, const session::Session& s,
                        std::string_view nom, const json& corps) {
  main::Requete r;
  r.methode = "POST";
  r.url = fmt::format("{}/rpc/{}", base, nom);
  r.entetes = rest::entetes(cle, s.jeton);
  r.entetes.emplace_back("Content-Type", "application/json");
  // File names on disk need not be valid UTF-8, and a plain dump() would throw on them; replace
  // writes a substitution character instead.
  r.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// The kind of issue, for the journal line and the event.
std::string ligne_journal(const Tache& t, const Issue& issue) {
  if (std::holds_alternative<Depose>(issue)) return fmt::format("« {} » déposé dans le projet", t.nom);
  if (const auto* r = std::get_if<AReprendre>(&issue)) return fmt::format("« {} » à reprendre : {}", t.nom, r->message);
  if (const auto* a = std::get_if<Abandonne>(&issue)) return fmt::format("« {} » abandonné : {}", t.nom, a->message);
  // The last alternative is assumed here: a new kind of Issue without its own test above would
  // make std::get throw.
  return fmt::format("« {} » attend : stockage occupé, nouvel essai dans {} s", t.nom, std::get<Attend>(issue).secondes);
}

// An absent value is sent as an explicit null, so the key is still present in the object.
json ou_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Sends the whole file in one POST and returns the storage path the site answers with. Statuses
// become issues here: 503 waits, 401 and unexpected ones are tried again, and 403, 409 and 413 end
// the task. The descriptor is borrowed and must stay open until the answer has come.
asio::awaitable<Etape<std::string>> envoyer_simple(Appli& app, const Tache& t, const session::Session& s, int fd,
                                                   std::uint64_t taille) {
  main::Requete r;
  r.methode = "POST";
  r.url = app.reglages().site + std::string(ROUTE_DEPOT) + t.projet;
  // The site's own cookies, never the token: this route reads the session cookie.
  r.entetes = {{"Cookie", s.cookies},
               {"Content-Type", type_mime(t.chemin)},
               {"Content-Length", std::to_string(taille)},
               {"x-nom-fichier", url::encoder_pourcent(t.nom)}};
  r.corps = corps_suivi(app, t.id, fd, taille);
  auto reponse = co_await demander(app, std::move(r));
  if (!reponse) co_return std::unexpected(std::move(reponse.error()));
  const long statut = reponse->statut;
  // Taken before the other statuses because a busy store is not a failure: Attend leaves the
  // task's attempt count alone. The dereference relies on a 503 yielding a delay, whatever the
  // header holds.
  if (statut == 503)
    co_return std::unexpected(Attend{*depot::delai_retry_after(statut, reponse->entete("retry-after"))});
  if (main::reussie(statut)) {
    auto lu = lire_json(reponse->corps);
    if (!lu) co_return std::unexpected(AReprendre{reponse_illisible(app, lu.error())});
    // Without a path there is nothing to register, so even a 2xx is tried again.
    if (!lu->is_object() || !lu->contains("chemin") || !(*lu)["chemin"].is_string())
      co_return std::unexpected(AReprendre{std::string(SANS_CHEMIN)});
    co_return (*lu)["chemin"].get<std::string>();
  }
  const std::string r2 = resume(*reponse);
  // 401 can be retried because the next turn asks for a valid session again; 403, 409 and 413 go
  // straight to echec through Abandonne.
  switch (statut) {
    case 401: co_return std::unexpected(AReprendre{std::string(SESSION_EXPIREE)});
    case 403: co_return std::unexpected(Abandonne{std::string(PROJET_INTERDIT)});
    case 409:
    case 413: co_return std::unexpected(Abandonne{fmt::format(fmt::runtime(REFUSE), statut, r2)});
    default: co_return std::unexpected(AReprendre{fmt::format(fmt::runtime(SITE_A_REPONDU), statut, r2)});
  }
}

Suites suites_installees(Appli& app) { return suites(app); }

void installer(Appli& app, Suites s) {
  app.etat_ou_nouveau<Suites>().avec([&](Suites& place) { place = std::move(s); });
}

// Describes the file as a request body read from the descriptor, with a callback that publishes
// progress. It does not own the descriptor. The id is kept instead of the task, so a task removed
// during the upload is simply no longer found.
main::CorpsFichier corps_suivi(Appli& app, std::string id, int descripteur, std::uint64_t octets) {
  main::CorpsFichier corps;
  corps.descripteur = descripteur;
  corps.depuis = 0;
  corps.octets = octets;
  corps.morceau = MORCEAU_LECTURE;
  // Held by shared_ptr so that copies of the callback go on from the same last announced value.
  auto dernier = std::make_shared<std::uint64_t>(0);
  corps.apres_morceau = [&app, id = std::move(id), dernier](std::uint64_t envoyes) {
    // Thins out the announcements. If the step were 100, reports of 60, 120, 190 and 230 would
    // announce 120 and 230 only, since 190 is below 120 + 100. The last bytes may thus go
    // unannounced; noter_issue sets the full size on success.
    if (envoyes < *dernier + PAS_PROGRESSION) return;
    *dernier = envoyes;
    // Announced, not saved: envois.json is written when the attempt ends.
    std::vector<Tache> liste;
    app.etat<File>().avec([&](File& f) {
      for (auto& t : f.taches)
        if (t.id == id) t.envoye = envoyes;
      // Copied under the lock and announced after it, so listeners do not run while the queue is
      // held.
      liste = f.taches;
    });
    annoncer_file(app, liste);
    annoncer_liste(app, liste);
  };
  return corps;
}

// Attaches stored content to the project through register_file, then notes the new file's id on
// the task. It runs only once the upload has given a path. A refusal is AReprendre, so the next
// attempt goes through tenter from the start.
asio::awaitable<Issue> inscrire_fichier(Appli& app, Tache t, session::Session s, std::string cle,
                                        std::string stockage, std::uint64_t taille) {
  // tenter has already ended the attempt if this address could not be formed.
  const auto base = session::adresse_rest(app.reglages(), s.reference).value_or("");
  const json corps = {{"p_project", t.projet},     {"p_name", t.nom},         {"p_kind", "audio"},
                      {"p_path", stockage},        {"p_size", taille},        {"p_provider", "r2"},
                      {"p_folder", ou_null(t.dossier_id)}, {"p_empreinte", ou_null(t.empreinte)}};
  main::Requete requete = appel_rpc(base, cle, s, "register_file", corps);
  auto reponse = co_await demander(app, std::move(requete));
  if (!reponse) co_return std::move(reponse.error());
  if (!main::reussie(reponse->statut))
    co_return AReprendre{fmt::format(fmt::runtime(NON_RATTACHE), reponse->statut, resume(*reponse))};
  // The 2xx alone decides success. If the body gives no id, the file still counts as deposited;
  // only the notes on the task and the fingerprint hook are skipped.
  std::string id;
  if (auto lu = lire_json(reponse->corps); lu && lu->is_object() && lu->contains("id") && (*lu)["id"].is_string())
    id = (*lu)["id"].get<std::string>();
  journal::ecrire(app, fmt::format("« {} » enregistré : {} (fichier {})", t.nom, stockage, id));
  if (!id.empty()) {
    modifier(app, t.id, [&](Tache& x) {
      x.fichier_id = id;
      x.chemin_r2 = stockage;
    });
    if (t.empreinte) {
      // The hook is optional, and it needs both the fingerprint and the id to link them.
      if (auto noter = suites(app).noter_envoye) noter(app, *t.empreinte, id);
    }
  }
  co_return Depose{};
}

// Runs one whole attempt and turns each expected failure into an Issue, leaving the task's state
// to noter_issue. The cheap checks come first, so a missing file or a full project is found before
// any content is sent. Task and session are taken by value, since the coroutine outlives many
// suspensions.
asio::awaitable<Issue> tenter(Appli& app, Tache t, session::Session s) {
  // 1. The file as it is now, not as it was queued.
  struct stat st {};
  if (::stat(t.chemin.c_str(), &st) != 0) co_return Abandonne{std::string(FICHIER_PARTI)};
  const auto taille = static_cast<std::uint64_t>(st.st_size);
  // A date before 1970 is negative; cast directly, -1 would become 18446744073709551615, so it is
  // raised to 0 first.
  const auto modifie = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.st_mtim.tv_sec));
  // envois.json can be edited by any local program: the project goes into
  // the site's addresses, so it must be an identifier and nothing else.
  if (!texte::est_uuid(t.projet)) co_return Abandonne{std::string(depot::PROJET_INVALIDE)};

  // 2. The project's public key.
  std::string reference = s.reference;
  auto cle = co_await config::cle_publique(app, std::move(reference));
  if (!cle) co_return AReprendre{cle.error()};
  const auto base = session::adresse_rest(app.reglages(), s.reference);
  if (!base) co_return AReprendre{std::string(BASE_INJOIGNABLE)};

  // 3. Room check: only an explicit "ok": false refuses.
  const json demande = {{"p_octets", taille}, {"p_projet", t.projet}};
  main::Requete requete = appel_rpc(*base, *cle, s, "depot_autorise", demande);
  auto place = co_await demander(app, std::move(requete));
  if (!place) co_return std::move(place.error());
  auto avis = lire_json(place->corps);
  // An unreadable answer says nothing about the room left, so it is tried again and not taken as a
  // refusal.
  if (!avis) co_return AReprendre{std::string(BASE_INJOIGNABLE)};
  // {"ok": false} refuses, while {}, {"ok": "false"} or an array lets the upload go on. Testing
  // the type first also keeps get<bool>() from throwing.
  if (avis->is_object() && avis->contains("ok") && (*avis)["ok"].is_boolean() && !(*avis)["ok"].get<bool>())
    co_return Abandonne{std::string(PROJET_PLEIN)};

  // 4. The file opened for reading.
  int fd = -1;
  // A signal can interrupt open before it has done anything; only that error is worth an immediate
  // second call.
  do {
    fd = ::open(t.chemin.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) co_return Abandonne{message_erreur(app, LECTURE_IMPOSSIBLE, texte_errno(errno))};
  // Lives to the end of the attempt, past the upload that reads from it. The multipart branch gets
  // the path instead, so there this descriptor only shows that the file can be opened.
  Ouvert ouvert(fd);

  // 5. to 7.
  journal::ecrire(app, fmt::format("envoi de « {} » ({} octets) vers le projet {}", t.nom, taille, t.projet));
  Etape<std::string> stockage;
  // A file of exactly the threshold goes in parts.
  if (taille >= SEUIL_MORCEAUX) {
    const std::filesystem::path chemin(t.chemin);
    stockage = co_await envoyer_en_morceaux(app, t, s, chemin, taille, modifie);
  } else {
    stockage = co_await envoyer_simple(app, t, s, ouvert.fd(), taille);
  }
  // Leaving here keeps a file whose content did not arrive from being registered.
  if (!stockage) co_return std::move(stockage.error());

  // 8. Registration.
  co_return co_await inscrire_fichier(app, std::move(t), std::move(s), std::move(*cle), std::move(*stockage), taille);
}

// Writes the outcome into the task and returns how long to wait before the next turn. Only
// AReprendre adds to the attempt count; Attend adds to the separate count in attentes, which tour
// reads. If the task has been removed, the changes find nothing to act on.
std::chrono::milliseconds noter_issue(Appli& app, const std::string& id, const Issue& issue, Attentes503& attentes) {
  std::chrono::milliseconds attente{0};
  if (std::holds_alternative<Depose>(issue)) {
    modifier(app, id, [](Tache& t) {
      t.etat = EtatTache::fait;
      t.envoye = t.taille;
      t.message.reset();
    });
  } else if (const auto* r = std::get_if<AReprendre>(&issue)) {
    // Stays true when the task is gone, as the lambda then never runs.
    bool echec = true;
    const bool vue = modifier(app, id, [&](Tache& t) {
      ++t.essais;
      t.envoye = 0;
      t.message = r->message;
      // The count is raised before the comparison, so the failure that reaches ESSAIS_MAX is
      // already the final one and sets no wait.
      echec = t.essais >= ESSAIS_MAX;
      t.etat = echec ? EtatTache::echec : EtatTache::attente;
    });
    if (vue && !echec) attente = ATTENTE_ECHEC;
  } else if (const auto* a = std::get_if<Abandonne>(&issue)) {
    modifier(app, id, [&](Tache& t) {
      t.etat = EtatTache::echec;
      // Filled up to the limit, so the task shows no attempts left, just like one that ran out of
      // them.
      t.essais = ESSAIS_MAX;
      t.message = a->message;
    });
  } else {
    const auto secondes = std::get<Attend>(issue).secondes;
    // Counted by id outside the task, so these waits do not use up its attempts.
    ++attentes[id];
    modifier(app, id, [&](Tache& t) {
      t.etat = EtatTache::attente;
      t.envoye = 0;
      t.message = fmt::format(fmt::runtime(STOCKAGE_OCCUPE), secondes);
    });
    attente = std::chrono::seconds(secondes);
  }
  enregistrer(app);
  return attente;
}

// Rereads the task, because its state is decided by noter_issue and not by the issue alone: an
// AReprendre may mean another try or the end. The event goes out only for fait or echec, while the
// journal line is written even if the task has been removed.
void annoncer_fin(Appli& app, const Tache& tache, const Issue& issue) {
  if (auto t = copie(app, tache.id); t && (t->etat == EtatTache::fait || t->etat == EtatTache::echec)) {
    const json fin = {{"id", t->id},
                      {"nom", t->nom},
                      {"projet", t->projet},
                      {"projet_titre", t->projet_titre},
                      {"ok", t->etat == EtatTache::fait},
                      {"message", ou_null(t->message)},
                      {"fichier_id", ou_null(t->fichier_id)}};
    app.bureau().emettre(std::string(EVENEMENT_FINI), fin.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  journal::ecrire(app, ligne_journal(tache, issue));
}

// One turn of the queue: pick the first waiting task that can be reached, attempt it, record the
// outcome. The result is the pause the caller should make, and zero asks for the next turn at
// once. The early returns come before any change to the task, so being suspended, idle or offline
// leaves it as it was.
asio::awaitable<std::chrono::milliseconds> tour(Appli& app, Attentes503& attentes) {
  // 1. and 2.
  if (suspendu.load()) co_return PAS_PAUSE;
  // A task whose volume is not mounted waits for it; the next one goes meanwhile.
  const Volumes v = volumes(app);
  // Copied out because the loop below suspends on disk checks, and the lock must not be held
  // across them.
  auto en_attente = app.etat<File>().avec([&](const File& f) {
    std::vector<Tache> a;
    for (const auto& t : f.taches)
      if (t.etat == EtatTache::attente) a.push_back(t);
    return a;
  });
  std::optional<Tache> prise;
  for (auto& t : en_attente) {
    // Only paths under a mount point need the check, which touches the disk and so runs off the
    // workers.
    if (point_de_montage(t.chemin, v)) {
      const fs::path chemin = t.chemin;
      const bool absent = co_await app.bloquant([&v, &chemin] { return volume_absent(chemin, v); });
      if (absent) continue;
    }
    prise = std::move(t);
    break;
  }
  if (!prise) co_return PAS_REPOS;
  // 3. and 4.: the task is not touched.
  if (!reseau::en_ligne(app)) co_return PAS_SANS_RESEAU;
  auto s = co_await main::session_valable(app, MARGE_SESSION);
  if (!s) co_return PAS_SANS_RESEAU;

  // 5. The attempt runs on the copy even when the task was removed meanwhile.
  modifier(app, prise->id, [](Tache& t) {
    t.etat = EtatTache::encours;
    t.envoye = 0;
    t.message.reset();
  });
  enregistrer(app);

  // 6. to 8.
  Issue issue;
  {
    // Kept for this block only: the machine is held awake during the attempt, not during the wait
    // that may follow.
    auto eveil = commun::garder_eveille(app);
    // A second copy, as tenter consumes its own while prise is still needed for the outcome and
    // the announcement.
    Tache essai = *prise;
    issue = co_await tenter(app, std::move(essai), std::move(*s));
  }

  // 9. Past its 30 waits, a busy store counts as a failure.
  const auto deja = attentes.find(prise->id);
  if (std::holds_alternative<Attend>(issue) && deja != attentes.end() && deja->second >= ATTENTES_503_MAX)
    issue = AReprendre{fmt::format(fmt::runtime(REFUS_503), DELAI_503_COMPTE)};

  // 10.
  const auto attente = noter_issue(app, prise->id, issue, attentes);
  // A wait is set only when the task goes back to attente, so a finished or failed one is
  // announced without delay.
  if (attente > std::chrono::milliseconds::zero()) co_await app.horloge().attendre(attente);
  annoncer_fin(app, *prise, issue);
  co_return std::chrono::milliseconds::zero();
}

// The queue's endless loop, which takes one task at a time: the next turn starts only when the
// previous one has ended.
asio::awaitable<void> tache(Appli& app) {
  // Lives in memory only, so the counts of busy answers start again from zero after a restart.
  Attentes503 attentes;
  for (;;) {
    // One turn that throws is a panic of that turn alone: the queue goes on
    // after its usual pause.
    std::chrono::milliseconds attente = PAS_PAUSE;
    // If tour throws, attente keeps the value set above. The pause comes after the handler because
    // co_await is not allowed inside a catch block.
    try {
      attente = co_await tour(app, attentes);
    } catch (...) {
      app.panique("envois::tache", std::current_exception());
    }
    if (attente > std::chrono::milliseconds::zero()) co_await app.horloge().attendre(attente);
  }
}

}  // namespace vrix::envois
