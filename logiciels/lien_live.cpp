/*
 * Links the application to a running Live through AbletonOSC, over UDP. A watch looks for the Live
 * process, probes it, and once it answers stays in a session that follows playback, recognises the
 * song among the rows of the current set and broadcasts the position. Orders go the other way: the
 * page's text is parsed, queued only while the link is up, then taken by the session loop, which
 * turns each into OSC messages. The link flag, the current set and the queue are shared through
 * the application; the tracking state belongs to one session and ends with it.
 */
#include "logiciels/lien_live.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "envois/empreinte.hpp"
#include "miroir/chemins_projets.hpp"
#include "service/ableton.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"

namespace vrix::ableton {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The orders envoyer_commande lets through. preparer_commande handles "lecture", "pause" and
// "suivant" by name and treats the remaining two as a start at a given song.
constexpr std::array<std::string_view, 5> ACTIONS = {"lancer", "position", "pause", "lecture", "suivant"};
constexpr std::size_t TAMPON_SONDE = 2048;
// Holds the largest UDP payload IPv4 allows, 65507 bytes, so a long list of cue points is not cut.
constexpr std::size_t TAMPON_SESSION = 65536;
constexpr int ESSAIS_SONDE = 4;

// The flag sits behind a shared pointer because an atomic cannot be copied, while this state is
// read by copy.
struct EtatLienLive {
  std::shared_ptr<std::atomic<bool>> lien = std::make_shared<std::atomic<bool>>(false);
};

void envoyer_a(PriseOsc& prise, Extremite live, std::string_view adresse, std::initializer_list<ArgOsc> args = {}) {
  prise.envoyer(message_osc(adresse, std::span<const ArgOsc>(args.begin(), args.size())), live);
}

// For the regular polls: a failed send is dropped, since the same question goes out again at the
// next poll.
void envoyer_par(const EnvoiOsc& envoyer, std::string_view adresse, std::initializer_list<ArgOsc> args = {}) {
  (void)envoyer(message_osc(adresse, std::span<const ArgOsc>(args.begin(), args.size())));
}

// ---- Reading an order ------------------------------------------------------

Resultat<std::optional<std::string>> texte_ou_rien(const Json& v, std::string_view cle) {
  // An explicit null means the same as an absent field.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(fmt::format("champ « {} » : texte attendu", cle));
  return std::optional<std::string>(v.get<std::string>());
}

// Takes an object, or an array read by position as [id, titre]. Both fields are optional: an empty
// object gives a song with neither, which titre_voulu cannot name, so an order that needs a song
// is refused later as missing one.
Resultat<std::optional<Morceau>> lire_morceau(const Json& v) {
  if (v.is_null()) return std::optional<Morceau>();
  const Json* id = nullptr;
  const Json* titre = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) id = &*it;
    if (auto it = v.find("titre"); it != v.end()) titre = &*it;
  } else if (v.is_array() && v.size() <= 2) {
    if (v.size() > 0) id = &v[0];
    if (v.size() > 1) titre = &v[1];
  } else {
    return std::unexpected(std::string("champ « morceau » : objet attendu"));
  }
  Morceau m;
  if (id) {
    auto t = texte_ou_rien(*id, "id");
    if (!t) return std::unexpected(t.error());
    m.id = std::move(*t);
  }
  if (titre) {
    auto t = texte_ou_rien(*titre, "titre");
    if (!t) return std::unexpected(t.error());
    m.titre = std::move(*t);
  }
  return std::optional<Morceau>(std::move(m));
}

// The first key an object repeats, at any depth; none when there is none.
std::optional<std::string> cle_repetee(std::string_view texte) {
  std::optional<std::string> trouvee;
  // One list of keys for each object still open, the innermost last. The same key in two different
  // objects is thus no repeat: {"a":{"b":1},"b":2} gives none, {"a":1,"a":2} gives "a".
  std::vector<std::vector<std::string>> vues;
  [[maybe_unused]] const Json lu = Json::parse(
      texte,
      [&](int, Json::parse_event_t evenement, Json& valeur) {
        if (evenement == Json::parse_event_t::object_start) vues.emplace_back();
        if (evenement == Json::parse_event_t::object_end && !vues.empty()) vues.pop_back();
        if (evenement == Json::parse_event_t::key && !vues.empty()) {
          const auto cle = valeur.get<std::string>();
          if (std::ranges::find(vues.back(), cle) != vues.back().end() && !trouvee) trouvee = cle;
          vues.back().push_back(cle);
        }
        return true;
      },
      false);
  return trouvee;
}

// ---- Recognition -----------------------------------------------------------

std::string empreinte_section(const Section& section, std::size_t lignes) {
  // Identifies what was matched against what, so reconnaitre can skip a section it has already
  // handled. The number of rows is part of it: adding or removing one in the set makes the same
  // section be matched again.
  std::string noms;
  for (std::size_t i = 0; i < section.noms.size(); ++i) {
    if (i > 0) noms += '|';
    noms += section.noms[i];
  }
  // "!" alone for no file; a file always comes after "=".
  const std::string fichier = section.fichier ? "=" + section.fichier->string() : std::string("!");
  return fmt::format("{}:{}:{}:{}#{}", section.genre, section.index, noms, fichier, lignes);
}

std::optional<std::string> cle_de_balise(std::string_view nom) {
  // Lower-casing ASCII letters keeps every byte in place, so a position found here is valid in the
  // original name. The key is cut from the original and keeps its case: "Intro [VRIX:Ab12]" gives
  // "Ab12".
  const std::string bas = texte::minuscules_ascii(nom);
  const auto debut = bas.find("[vrix:");
  if (debut == std::string::npos) return std::nullopt;
  const auto apres = debut + 6;
  const auto fin = nom.find(']', apres);
  if (fin == std::string_view::npos) return std::nullopt;
  const auto cle = texte::rogner(nom.substr(apres, fin - apres));
  if (cle.empty()) return std::nullopt;
  return std::string(cle);
}

using Lignes = std::vector<LigneDuSet>;

// The first of `candidates` when they all name one song.
const LigneDuSet* seul_morceau(const std::vector<const LigneDuSet*>& candidates) {
  if (candidates.empty()) return nullptr;
  for (const auto* l : candidates) {
    if (l->morceau_id != candidates.front()->morceau_id) return nullptr;
  }
  return candidates.front();
}

// The first row whose field equals `valeur`, when every later such row names its song.
const LigneDuSet* premiere_sans_conflit(const Lignes& lignes, std::optional<std::string> LigneDuSet::*champ,
                                        const std::string& valeur) {
  std::vector<const LigneDuSet*> memes;
  for (const auto& l : lignes) {
    // A row without the field holds an empty optional, which equals no string and so never
    // matches.
    if (l.*champ == valeur) memes.push_back(&l);
  }
  return seul_morceau(memes);
}

// The tag may carry the song's identifier or the row's own. A tag that matches no row does not end
// the search, as the section's next name may carry another.
const LigneDuSet* par_balise(const Section& section, const Lignes& lignes) {
  for (const auto& nom : section.noms) {
    const auto cle = cle_de_balise(nom);
    if (!cle) continue;
    for (const auto& l : lignes) {
      if (l.morceau_id == *cle || l.id == *cle) return &l;
    }
  }
  return nullptr;
}

// Tries each of the section's names in turn, first for an equal title, then for one contient_titre
// accepts. When the candidates disagree on the song, the search goes on to the looser test or the
// next name instead of picking one.
const LigneDuSet* par_nom(const Section& section, const Lignes& lignes) {
  for (const auto& nom : section.noms) {
    const std::string k = sans_crochets(nom);
    if (k.empty()) continue;
    std::vector<const LigneDuSet*> egales;
    for (const auto& l : lignes) {
      if (sans_crochets(l.titre) == k) egales.push_back(&l);
    }
    if (const auto* l = seul_morceau(egales)) return l;
    std::vector<const LigneDuSet*> contenues;
    std::size_t longueur = 0;
    for (const auto& l : lignes) {
      if (!contient_titre(k, l.titre)) continue;
      const std::size_t n = sans_crochets(l.titre).size();
      // Only the longest accepted titles stay. With lengths 4, 12, 12 and 4 in row order, the
      // second clears the first, the third joins it and the last is ignored; the two left must
      // then name one song.
      if (n > longueur) {
        contenues.clear();
        longueur = n;
      }
      if (n == longueur) contenues.push_back(&l);
    }
    if (const auto* l = seul_morceau(contenues)) return l;
  }
  return nullptr;
}

const LigneDuSet* par_fichier(Appli& app, const Section& section, const Lignes& lignes) {
  if (!section.fichier) return nullptr;
  const auto& chemin = *section.fichier;
  // The fingerprint needs the file's content, so a file whose data is not on this computer is not
  // tried.
  if (app.nuage().sans_donnees(chemin)) return nullptr;
  std::error_code ec;
  const auto taille = std::filesystem::file_size(chemin, ec);
  if (!ec) {
    // Equal content settles it at once, whatever the file is called. Failing that, or if the size
    // cannot be read, the search goes on with the project the file belongs to.
    if (const auto e = importation::empreinte(app, chemin, taille)) {
      for (const auto& l : lignes) {
        if (l.empreinte_live == *e) return &l;
      }
    }
  }
  const auto registre = registre::lire(app);
  std::optional<std::string> projet;
  // The file's own entry in the registry comes first; a path without one goes by the registered
  // project that contains it.
  if (auto it = registre->fichiers.find(registre::cle_du_chemin(chemin)); it != registre->fichiers.end()) {
    projet = it->second.projet;
  } else if (auto p = miroir::projet_contenant(registre->projets, chemin)) {
    projet = p->second;
  }
  if (!projet) return nullptr;
  return premiere_sans_conflit(lignes, &LigneDuSet::projet_live, *projet);
}

// Last resort, which ignores the section: it relies on the session open in Live, and only if the
// registry knows that file. The rows that starred it must all name one song.
const LigneDuSet* par_session(Appli& app, const Lignes& lignes) {
  const auto etat = live::session_ouverte(app);
  if (etat.genre != live::EtatLive::Genre::Ouvert) return nullptr;
  const auto registre = registre::lire(app);
  const auto it = registre->fichiers.find(registre::cle_du_chemin(etat.chemin));
  if (it == registre->fichiers.end()) return nullptr;
  return premiere_sans_conflit(lignes, &LigneDuSet::session_etoilee, it->second.fichier);
}

// ---- Orders ----------------------------------------------------------------

struct Entree {
  double temps = 0;  // cue songs only
  std::int32_t scene = 0;  // scene songs only
  std::string cle;
};

// A title given in the order wins over its identifier. An identifier alone is looked up in the
// current set, and one that no row carries gives nothing.
std::optional<std::string> titre_voulu(Appli& app, const Commande& c) {
  if (!c.morceau) return std::nullopt;
  if (c.morceau->titre) return c.morceau->titre;
  if (!c.morceau->id) return std::nullopt;
  return set_en_cours(app).avec([&](const SetEnCours& set) -> std::optional<std::string> {
    for (const auto& l : set.lignes) {
      if (l.morceau_id == *c.morceau->id) return l.titre;
    }
    return std::nullopt;
  });
}

std::vector<Entree> morceaux_des_scenes(const SuiviLive& s) {
  std::vector<Entree> entrees;
  for (const auto& [index, nom] : s.scenes) {
    std::string cle = cle_du_nom(nom);
    // Keeps a scene only when cle_du_nom and sans_crochets reduce its name to the same text;
    // scenes with an empty key and those named "pause" are not songs.
    if (cle.empty() || cle != sans_crochets(nom) || cle == "pause") continue;
    // The first scene of a name stands for the song. Without this, "suivant" could land on a
    // second scene of the song already playing.
    if (std::ranges::any_of(entrees, [&](const Entree& e) { return e.cle == cle; })) continue;
    entrees.push_back({0, index, std::move(cle)});
  }
  return entrees;
}

std::vector<Entree> morceaux_des_reperes(const SuiviLive& s) {
  std::vector<Entree> entrees;
  for (const auto& r : s.reperes) {
    if (est_morceau(r.nom)) entrees.push_back({r.temps, 0, sans_crochets(r.nom)});
  }
  return entrees;
}

// The messages of an order, or the reason it is refused.
using Envois = std::vector<std::pair<std::string, std::vector<ArgOsc>>>;

// `session` chooses between scenes and cue points. `section`, what is being played, serves
// "suivant" only, and `voulu` serves the orders that name a song; neither is needed to resume or
// pause.
Resultat<Envois> preparer_commande(const SuiviLive& s, const Commande& c, const std::optional<std::string>& voulu,
                                   bool session, const std::optional<Section>& section) {
  if (c.action == "lecture") return Envois{{"/live/song/continue_playing", {}}};
  if (c.action == "pause") return Envois{{"/live/song/stop_playing", {}}};
  const auto scenes = morceaux_des_scenes(s);
  const auto reperes = morceaux_des_reperes(s);
  const auto& liste = session ? scenes : reperes;
  std::string cible;
  if (c.action == "suivant") {
    // The next song is relative to the first name of the current section, so this order needs a
    // section with a name, and an entry after it in the list.
    if (!section || section->noms.empty()) return std::unexpected(std::string("aucun morceau en cours"));
    const std::string courante = cle_du_nom(section->noms.front());
    const auto it = std::ranges::find_if(liste, [&](const Entree& e) { return e.cle == courante; });
    if (it == liste.end()) return std::unexpected(std::string("le morceau en cours n'est pas dans le set"));
    if (std::next(it) == liste.end()) return std::unexpected(std::string("c'est le dernier morceau"));
    cible = std::next(it)->cle;
  } else {
    if (!voulu) return std::unexpected(std::string("morceau manquant"));
    cible = sans_crochets(*voulu);
  }
  const auto it = std::ranges::find_if(liste, [&](const Entree& e) { return e.cle == cible; });
  if (session) {
    if (it == liste.end()) return std::unexpected(std::string("pas de scène pour ce morceau"));
    // A scene is fired from its start, so a position given in the order has no effect here.
    return Envois{{"/live/scene/fire", {Entier{it->scene}}}};
  }
  if (it == liste.end()) return std::unexpected(std::string("pas de repère pour ce morceau"));
  double t = it->temps;
  if (c.action == "position" && c.position_s) {
    // Seconds become beats at the current tempo, counted from 12 beats after the cue. At 120 BPM,
    // 30 s into a cue at beat 64 gives 120 * 30 / 60 + 76 = 136. The bounds keep a tempo under 1
    // or a negative position from moving the target backwards.
    t = std::max(s.tempo, 1.0) * std::max(*c.position_s, 0.0) / 60 + (it->temps + 12);
  }
  // The time is set before playback resumes, so that it resumes at the target.
  return Envois{{"/live/song/set/current_song_time", {Reel{static_cast<float>(t)}}},
                {"/live/song/continue_playing", {}}};
}

double mediane(std::vector<double> v) {
  if (v.empty()) return 0;
  // NaN last, so the order stays a strict weak one.
  std::ranges::sort(v, [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

// LIEN_LIVE back to false however the loop ends.
struct LienLeve {
  std::atomic<bool>& lien;
  explicit LienLeve(std::atomic<bool>& l) : lien(l) { lien = true; }
  ~LienLeve() { lien = false; }
  LienLeve(const LienLeve&) = delete;
  LienLeve& operator=(const LienLeve&) = delete;
};

// False asks the watch to end, which only a wait supplied in the options can do; the application's
// clock waits the whole time.
bool dormir(Appli& app, const OptionsLien& o, Duree d) {
  if (o.dormir) return o.dormir(d);
  app.horloge().dormir(d);
  return true;
}

}  // namespace

// ---- Orders from the page --------------------------------------------------

Resultat<Commande> lire_commande(std::string_view corps) {
  // Comes first so that the refusal can name the repeated key, even when the text after it is
  // unreadable.
  if (const auto cle = cle_repetee(corps)) return std::unexpected(fmt::format("champ « {} » en double", *cle));
  const auto v = commun::lire_json_strict(corps);
  if (!v) return std::unexpected(std::string("corps illisible : JSON attendu"));
  const Json* action = nullptr;
  const Json* morceau = nullptr;
  const Json* position = nullptr;
  if (v->is_object()) {
    if (auto it = v->find("action"); it != v->end()) action = &*it;
    if (auto it = v->find("morceau"); it != v->end()) morceau = &*it;
    if (auto it = v->find("position_s"); it != v->end()) position = &*it;
  } else if (v->is_array() && v->size() <= 3) {
    // The array form goes by position, as in ["position", ["id1"], 30]; an empty one is refused
    // below for its missing action.
    if (v->size() > 0) action = &(*v)[0];
    if (v->size() > 1) morceau = &(*v)[1];
    if (v->size() > 2) position = &(*v)[2];
  } else {
    return std::unexpected(std::string("corps illisible : objet attendu"));
  }
  if (!action) return std::unexpected(std::string("champ « action » manquant"));
  if (!action->is_string()) return std::unexpected(std::string("champ « action » : texte attendu"));
  Commande c;
  // Any text passes here; envoyer_commande checks it against the known orders.
  c.action = action->get<std::string>();
  if (morceau) {
    auto m = lire_morceau(*morceau);
    if (!m) return std::unexpected(m.error());
    c.morceau = std::move(*m);
  }
  // Null counts as no position given.
  if (position && !position->is_null()) {
    if (!position->is_number()) return std::unexpected(std::string("champ « position_s » : nombre attendu"));
    c.position_s = position->get<double>();
  }
  return c;
}

// The copy ends with this line, but the application's state still holds the same flag, so the
// reference stays valid as long as that state does.
std::atomic<bool>& lien_live(Appli& app) { return *app.etat_ou_nouveau<EtatLienLive>().copie().lien; }
Partage<SetEnCours>& set_en_cours(Appli& app) { return app.etat_ou_nouveau<SetEnCours>(); }
Partage<FileCommandes>& file_commandes(Appli& app) { return app.etat_ou_nouveau<FileCommandes>(); }

// Success means the order is queued, not carried out: the session loop runs it later, and a
// refusal at that point only reaches the journal.
Resultat<void> envoyer_commande(Appli& app, Commande commande) {
  if (std::ranges::find(ACTIONS, commande.action) == ACTIONS.end()) {
    return std::unexpected(fmt::format("ordre inconnu : {}", commande.action));
  }
  // Without this check, an order given while nobody listens would stay in the queue and start a
  // song when Live comes back.
  if (!lien_live(app).load()) {
    return std::unexpected(
        std::string("Live n'est pas écouté (Live fermé, ou AbletonOSC pas choisi dans les préférences de Live)."));
  }
  file_commandes(app).avec([&](FileCommandes& f) { f.commandes.push_back(std::move(commande)); });
  return {};
}

// ---- The socket ------------------------------------------------------------

bool vient_de(const Expediteur& de, Extremite live) {
  in_addr a{};
  // Only a numeric IPv4 address is understood; a host name such as "localhost" matches no sender.
  // The result is in network order and the sender's address in host order, hence the conversion
  // before they are compared.
  if (inet_pton(AF_INET, std::string(live.hote).c_str(), &a) != 1) return false;
  return de.adresse == ntohl(a.s_addr) && de.port == live.port;
}

namespace {
sockaddr_in adresse_de(Extremite e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  (void)inet_pton(AF_INET, std::string(e.hote).c_str(), &a.sin_addr);
  return a;
}
}  // namespace

Resultat<PriseOsc> PriseOsc::lier(Extremite ici) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket : ") + std::strerror(errno));
  // Owns the descriptor before the bind, so a port already taken closes it on return.
  PriseOsc prise(fd);
  const auto a = adresse_de(ici);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(fmt::format("port {} : {}", ici.port, std::strerror(errno)));
  }
  return prise;
}

// The source is left at -1, so only one of the two objects closes the descriptor.
PriseOsc::PriseOsc(PriseOsc&& autre) noexcept : fd_(std::exchange(autre.fd_, -1)) {}

PriseOsc::~PriseOsc() {
  if (fd_ >= 0) ::close(fd_);
}

void PriseOsc::limite_reception(std::chrono::milliseconds limite) {
  timeval t{};
  // The limit is split into whole seconds and microseconds: 500 ms gives 0 and 500000. A limit of
  // zero would mean waiting without end.
  t.tv_sec = static_cast<time_t>(limite.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((limite.count() % 1000) * 1000);
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

// A failed send is not reported: UDP promises no delivery anyway, and the callers judge the link
// by what comes back.
void PriseOsc::envoyer(std::span<const std::uint8_t> octets, Extremite vers) {
  const auto a = adresse_de(vers);
  (void)::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// None covers both the time limit and a socket error. An empty datagram is still a datagram, of
// size 0, and one larger than the buffer is cut to fit.
std::optional<std::size_t> PriseOsc::recevoir(std::span<std::uint8_t> tampon, Expediteur& de) {
  sockaddr_in a{};
  socklen_t longueur = sizeof a;
  const auto n = ::recvfrom(fd_, tampon.data(), tampon.size(), 0, reinterpret_cast<sockaddr*>(&a), &longueur);
  if (n < 0) return std::nullopt;
  // Kept in host order, as vient_de expects; a sender outside IPv4 becomes 0.
  de.adresse = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
  de.port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
  return static_cast<std::size_t>(n);
}

// Subscribes to what changes while playing and asks once for the rest. It may be called again on
// the same socket, which the session does after a silence.
void abonner(PriseOsc& prise, Extremite live) {
  for (const char* valeur : {"is_playing", "tempo", "signature_numerator", "signature_denominator"}) {
    envoyer_a(prise, live, fmt::format("/live/song/start_listen/{}", valeur));
  }
  envoyer_a(prise, live, "/live/song/start_listen/beat");
  envoyer_a(prise, live, "/live/song/get/current_song_time");
  envoyer_a(prise, live, "/live/song/get/num_tracks");
  envoyer_a(prise, live, "/live/song/get/cue_points");
  envoyer_a(prise, live, "/live/song/get/num_scenes");
}

// ---- The loop --------------------------------------------------------------

bool traiter_datagramme(Appli& app, SuiviLive& s, std::span<const std::uint8_t> octets, const Expediteur& de,
                        Extremite live, const EnvoiOsc& envoyer) {
  if (!vient_de(de, live)) return false;
  // Noted before the message is read: even one that cannot be understood proves that Live is still
  // there.
  s.dernier_datagramme = app.horloge().instant();
  const auto m = lire_osc(octets);
  if (!m) return false;
  appliquer_reponse(app, s, *m, envoyer);
  return true;
}

void reconnaitre(Appli& app, SuiviLive& s, const Section& section) {
  const std::size_t nombre = set_en_cours(app).avec([](const SetEnCours& set) { return set.lignes.size(); });
  std::string cle = empreinte_section(section, nombre);
  // The loop calls this about thirty times a second while playing. An unchanged section keeps its
  // last result, found or not, without reading files again or repeating the journal line.
  if (cle == s.cle_correspondance) return;
  s.cle_correspondance = std::move(cle);
  // A copy, so the shared set is not held while the steps below read files and the registry.
  const Lignes lignes = set_en_cours(app).copie().lignes;

  const LigneDuSet* trouvee = nullptr;
  std::string par;
  // From the most explicit clue to the weakest, each tried only when those before it gave nothing:
  // a tag written in the name, the title, the file played, then the session open in Live.
  if ((trouvee = par_balise(section, lignes))) {
    par = "balise";
  } else if ((trouvee = par_nom(section, lignes))) {
    par = "nom";
  } else if ((trouvee = par_fichier(app, section, lignes))) {
    par = "fichier";
  } else if ((trouvee = par_session(app, lignes))) {
    par = "session";
  }
  const std::string premier = section.noms.empty() ? std::string() : section.noms.front();
  if (!trouvee) {
    // An unrecognised section clears the song, so the previous one is not shown in its place.
    s.morceau.reset();
    journal::ecrire(app, fmt::format("ableton : {} « {} » → pas sûr", section.genre, premier));
    return;
  }
  s.morceau = MorceauCourant{trouvee->morceau_id, trouvee->id, par};
  const auto titre = std::ranges::find_if(lignes, [&](const LigneDuSet& l) { return l.morceau_id == trouvee->morceau_id; });
  journal::ecrire(app, fmt::format("ableton : {} « {} » → {} (par {})", section.genre, premier,
                                   titre == lignes.end() ? std::string("?") : titre->titre, par));
}

void executer_commande(Appli& app, SuiviLive& s, const Commande& c, const EnvoiOsc& envoyer) {
  const auto voulu = titre_voulu(app, c);
  // One entry at zero or above is enough to aim the order at scenes; with none, the Arrangement's
  // cue points are used.
  const bool session = std::ranges::any_of(s.emplacements, [](const auto& e) { return e.second >= 0; });
  const Instant maintenant = app.horloge().instant();
  const auto envois = preparer_commande(s, c, voulu, session, section_courante(s, maintenant));
  if (!envois) {
    journal::ecrire(app, fmt::format("ableton : ordre de VRIX « {} » refusé : {}", c.action, envois.error()));
    return;
  }
  for (const auto& [adresse, args] : *envois) (void)envoyer(message_osc(adresse, args));
  // A refused order has already returned, so only an order that was sent sets this two-second
  // mark.
  s.origine_jusqu_a = maintenant + 2s;
  journal::ecrire(app, fmt::format("ableton : ordre de VRIX « {} » {} exécuté ({})", c.action, voulu.value_or(""),
                                   session ? "Session" : "Arrangement"));
}

void bilan_horloge(Appli& app, SuiviLive& s, Instant maintenant) {
  // At most one line a minute, and only with eight measures or more. Until then they stay and
  // count towards a later report.
  if (!(maintenant - s.dernier_bilan > 60s) || s.ecarts_ms.size() < 8) return;
  s.dernier_bilan = maintenant;
  std::vector<double> absolus;
  double max = 0;
  for (double e : s.ecarts_ms) {
    absolus.push_back(std::fabs(e));
    // Kept out of the maximum; the median keeps such values but sorts them last.
    if (!std::isnan(e)) max = std::max(max, std::fabs(e));
  }
  journal::ecrire(app, fmt::format("ableton : horloge sur {} temps à {:.1f} BPM, écart médian {:.1f} ms, max {:.1f} ms, "
                                   "un temps toutes les {:.0f} ms",
                                   s.ecarts_ms.size() + 1, s.tempo, mediane(absolus), max, mediane(s.intervalles_ms)));
  // Each report starts from empty lists and so covers only the beats since the one before.
  s.ecarts_ms.clear();
  s.intervalles_ms.clear();
}

void session_osc(Appli& app, PriseOsc& prise, const OptionsLien& o) {
  auto& horloge = app.horloge();
  SuiviLive s(horloge.instant());
  LienLeve leve(lien_live(app));
  const EnvoiOsc envoyer = [&prise, &o](std::span<const std::uint8_t> d) -> Resultat<void> {
    prise.envoyer(d, o.live);
    return {};
  };
  abonner(prise, o.live);
  const Instant debut = horloge.instant();
  // Every timer starts now, so the first poll, the silence limit and the first report are all
  // counted from the session's start.
  s.dernier_datagramme = s.dernier_sondage = s.dernier_evenement = s.dernier_bilan = debut;
  // Short enough for the loop to keep its 33 ms rhythm when nothing arrives, while the wait itself
  // keeps it from spinning.
  prise.limite_reception(10ms);
  std::vector<std::uint8_t> tampon(TAMPON_SESSION);

  while (!o.continuer || o.continuer()) {
    Expediteur de;
    // A stranger's datagram counts as nothing came: a flood of them must not
    // keep the loop from its polls and its end.
    if (const auto n = prise.recevoir(tampon, de); n && vient_de(de, o.live)) {
      if (!traiter_datagramme(app, s, std::span(tampon.data(), *n), de, o.live, envoyer)) continue;
    }
    Instant maintenant = horloge.instant();
    if (maintenant - s.dernier_sondage > 5s) {
      s.dernier_sondage = maintenant;
      envoyer_par(envoyer, "/live/song/get/num_tracks");
      envoyer_par(envoyer, "/live/song/get/cue_points");
      // Tested only at a poll, so the session ends between 12 and about 17 s after the last
      // datagram.
      if (maintenant - s.dernier_datagramme > 12s) break;
      // A silence of 6 to 12 s may mean that the other side lost its subscriptions, so everything
      // is asked for again before giving up.
      if (maintenant - s.dernier_datagramme > 6s) {
        abonner(prise, o.live);
        s.nb_pistes = 0;
      }
    }
    // Takes the whole queue in one access and runs it afterwards, in order of arrival; an order
    // added meanwhile waits for the next round.
    const auto commandes = file_commandes(app).avec([](FileCommandes& f) { return std::exchange(f.commandes, {}); });
    for (const auto& c : commandes) executer_commande(app, s, c, envoyer);

    maintenant = horloge.instant();
    const auto ecoule = maintenant - s.dernier_evenement;
    // About thirty positions a second while playing, one a second when stopped.
    if ((!s.en_lecture && ecoule >= 1s) || (s.en_lecture && ecoule >= 33ms)) {
      s.dernier_evenement = maintenant;
      const auto section = section_courante(s, maintenant);
      // Nothing is recognised while stopped, so the last song stays on display during a pause.
      if (s.en_lecture && section) reconnaitre(app, s, *section);
      diffuser(app, detail(s, section, "position", maintenant_ms(app), maintenant));
    }
    bilan_horloge(app, s, horloge.instant());
  }
}

void cycle_de_guet(Appli& app, bool& deja_prevenu, const OptionsLien& o) {
  const auto liste = app.processus().processus();
  // A process list that cannot be read counts as Live being closed.
  const bool live = liste && std::ranges::any_of(*liste, [](const plateforme::ProcessusNomme& p) {
                      return texte::rogner(p.nom) == "Live";
                    });
  if (!live) {
    // Live is closed, so its next opening may log the warning again.
    deja_prevenu = false;
    return;
  }
  auto prise = PriseOsc::lier(o.ici);
  // The port may be taken by another program; the next cycle tries again.
  if (!prise) return;
  prise->limite_reception(500ms);
  envoyer_a(*prise, o.live, "/live/test");
  bool repond = false;
  // Each try waits up to 500 ms, so the probe lasts about 2 s at most. A datagram from another
  // sender, or another message from Live, uses up a try.
  for (int essai = 0; essai < ESSAIS_SONDE && !repond; ++essai) {
    std::array<std::uint8_t, TAMPON_SONDE> tampon{};
    Expediteur de;
    const auto n = prise->recevoir(tampon, de);
    if (!n || !vient_de(de, o.live)) continue;
    const auto m = lire_osc(std::span(tampon.data(), *n));
    repond = m && m->adresse == "/live/test";
  }
  if (repond) {
    journal::ecrire(app, "ableton : Live écouté (lecture seule)");
    // Blocks here for the whole session, and returns when Live falls silent or the options ask to
    // stop.
    session_osc(app, *prise, o);
    journal::ecrire(app, "ableton : Live s'est tu");
    deja_prevenu = false;
    return;
  }
  // Once per opening of Live, not at each cycle.
  if (!deja_prevenu) {
    journal::ecrire(app,
                    "ableton : Live ouvert, AbletonOSC ne répond pas (à choisir dans Préférences de Live, Link, "
                    "Tempo et MIDI)");
  }
  deja_prevenu = true;
}

void guetter_live(Appli& app, const OptionsLien& options) {
  // Outlives the cycles, which is what keeps the warning from being repeated every three seconds.
  bool deja_prevenu = false;
  do {
    if (options.continuer && !options.continuer()) return;
    try {
      cycle_de_guet(app, deja_prevenu, options);
    } catch (...) {
      // An exception ends one cycle, not the watch: it is reported and the next cycle starts after
      // the usual wait.
      app.panique("ableton::guetter_live", std::current_exception());
    }
  } while (dormir(app, options, 3s));
}

}  // namespace vrix::ableton
