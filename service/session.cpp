/*
 * Turns the main window's cookies into a session, works out how long its token still lives, and
 * has the site's page renew it when it runs short. lire fetches the cookies and depuis_cookies
 * rebuilds the token from its pieces; secondes_restantes sets its expiry against the application's
 * clock; session_valable and suivre_session build on these. The session is not cached, so awaiting
 * a renewal means reading the cookies again until a better token appears. What lasts between calls
 * is the reload stamp shared by the process and the watcher's SuiviSession.
 */
#include "service/session.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "service/base64.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"

namespace vrix::session {

namespace {

using nlohmann::json;

constexpr std::string_view PREFIXE = "sb-";
constexpr std::string_view JETON_AUTH = "-auth-token";
constexpr std::string_view DEBUT_BASE64 = "base64-";

// The domain rule: no domain, or the site's host or one of its sub-domains
// once every leading "." is gone. Bytes compared as they are.
bool du_site(const plateforme::Cookie& c, std::string_view hote) {
  if (c.domaine.empty()) return true;
  std::string_view d = c.domaine;
  while (d.starts_with('.')) d.remove_prefix(1);
  if (d == hote) return true;
  // The byte before the host must be a dot. For host "exemple.test" (12 bytes), "app.exemple.test"
  // has one at 16 - 12 - 1 = 3 and passes, while "monexemple.test" has an "n" at 2 and fails. The
  // size test comes first so that this index cannot wrap below zero.
  return d.size() > hote.size() && d.ends_with(hote) && d[d.size() - hote.size() - 1] == '.';
}

// An unsigned 32-bit decimal number, with an optional leading "+"; 0 otherwise.
std::uint32_t indice_morceau(std::string_view suffixe) {
  while (suffixe.starts_with('.')) suffixe.remove_prefix(1);
  // from_chars does not accept a plus sign, so it is removed by hand.
  if (suffixe.starts_with('+')) suffixe.remove_prefix(1);
  std::uint32_t n = 0;
  auto [fin, erreur] = std::from_chars(suffixe.data(), suffixe.data() + suffixe.size(), n);
  // The whole suffix has to be used up: ".12" gives 12, but ".1a" stops early and gives 0, as does
  // a number too large for 32 bits.
  if (suffixe.empty() || erreur != std::errc{} || fin != suffixe.data() + suffixe.size()) return 0;
  return n;
}

std::optional<json> lire_json(std::string_view texte) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which becomes "none"
  // here.
  json j = json::parse(texte, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The reassembled value: JSON as it is, or "base64-" and base64 in one of
// three forms, tried in this order.
std::optional<json> decoder_valeur(std::string_view texte) {
  if (texte.starts_with('{')) return lire_json(texte);
  if (!texte.starts_with(DEBUT_BASE64)) return std::nullopt;
  texte.remove_prefix(DEBUT_BASE64.size());
  using base64::Alphabet;
  using base64::Remplissage;
  auto octets = base64::decoder(texte, Alphabet::Url, Remplissage::Sans);
  if (!octets) octets = base64::decoder(texte, Alphabet::Standard, Remplissage::Canonique);
  if (!octets) octets = base64::decoder(texte, Alphabet::Standard, Remplissage::Sans);
  if (!octets) return std::nullopt;
  return lire_json(*octets);
}

std::optional<std::string> texte_membre(const json& objet, const char* nom) {
  if (!objet.is_object()) return std::nullopt;
  auto it = objet.find(nom);
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json en_json(const EtatSession& etat) {
  nlohmann::ordered_json j;
  j["connecte"] = etat.connecte;
  j["jeton_valide"] = etat.jeton_valide;
  j["courriel"] = etat.courriel ? nlohmann::ordered_json(*etat.courriel) : nlohmann::ordered_json(nullptr);
  return j;
}

bool reference_valide(std::string_view reference) {
  // The empty case needs its own test, because all_of is true on an empty range.
  if (reference.empty() || reference.size() > 63) return false;
  return std::ranges::all_of(reference, [](char c) { return (c >= 'a' && c <= 'z') || texte::chiffre_ascii(c) || c == '-'; });
}

namespace {

// The project's host; the bearer token goes nowhere else.
std::optional<std::string> hote_projet(const Reglages& reglages, std::string_view reference) {
  // Both service addresses are built from this host, so a reference that fails the check yields no
  // address at all.
  if (!reference_valide(reference)) return std::nullopt;
  return std::string(reference) + "." + reglages.domaine_supabase;
}

}  // namespace

std::optional<std::string> adresse_rest(const Reglages& reglages, std::string_view reference) {
  auto hote = hote_projet(reglages, reference);
  if (!hote) return std::nullopt;
  return "https://" + *hote + "/rest/v1";
}

std::optional<std::string> adresse_temps_reel(const Reglages& reglages, std::string_view reference,
                                              std::string_view cle) {
  auto hote = hote_projet(reglages, reference);
  if (!hote) return std::nullopt;
  return "wss://" + *hote + "/realtime/v1/websocket?apikey=" + std::string(cle) + "&vsn=1.0.0";
}

std::optional<Session> depuis_cookies(const std::vector<plateforme::Cookie>& cookies, std::string_view hote_site) {
  Session s;
  bool trouve = false;
  // The views point into the caller's cookies, which outlive this vector; the pieces are copied
  // only when they are joined.
  std::vector<std::pair<std::uint32_t, std::string_view>> morceaux;
  for (const auto& c : cookies) {
    if (!du_site(c, hote_site)) continue;
    if (!s.cookies.empty()) s.cookies += "; ";
    // Every cookie of the site goes into this header text, before the filters below keep just the
    // token pieces.
    s.cookies += c.nom + "=" + c.valeur;

    std::string_view nom = c.nom;
    if (!nom.starts_with(PREFIXE)) continue;
    const auto position = nom.find(JETON_AUTH, PREFIXE.size());
    if (position == std::string_view::npos) continue;
    std::string_view suffixe = nom.substr(position + JETON_AUTH.size());
    // "sb-abc-auth-token" and "sb-abc-auth-token.1" are pieces 0 and 1 for reference "abc"; a name
    // that goes on differently, such as "sb-abc-auth-token-x", is another cookie and is skipped.
    if (!suffixe.empty() && !suffixe.starts_with('.')) continue;
    s.reference = std::string(nom.substr(PREFIXE.size(), position - PREFIXE.size()));
    morceaux.emplace_back(indice_morceau(suffixe), c.valeur);
    trouve = true;
  }
  if (!trouve || !reference_valide(s.reference)) return std::nullopt;

  // Pieces are ordered by number, so 10 follows 2, which a sort on names would reverse. Pieces
  // with equal numbers keep the store's order.
  std::ranges::stable_sort(morceaux, {}, &std::pair<std::uint32_t, std::string_view>::first);
  std::string brut;
  for (const auto& m : morceaux) brut += m.second;
  std::string decode = url::decoder_pourcent(brut);
  // If percent-decoding yields bytes that are not valid UTF-8, the text is used as it was stored.
  if (!texte::utf8_valide(decode)) decode = std::move(brut);

  auto valeur = decoder_valeur(texte::rogner(decode));
  if (!valeur) return std::nullopt;
  auto jeton = texte_membre(*valeur, "access_token");
  if (!jeton) return std::nullopt;
  s.jeton = std::move(*jeton);
  // The token alone makes a session; the user's id and address stay empty when missing or not
  // strings.
  if (auto u = valeur->find("user"); u != valeur->end()) {
    s.utilisateur = texte_membre(*u, "id");
    s.courriel = texte_membre(*u, "email");
  }
  return s;
}

std::optional<Session> lire(Appli& app) {
  try {
    if (!app.a_un_bureau()) return std::nullopt;
    auto fenetre = app.bureau().fenetre(main::LIBELLE_PRINCIPALE);
    if (!fenetre) return std::nullopt;
    auto site = url::analyser(app.reglages().site);
    if (!site) return std::nullopt;
    auto cookies = fenetre->cookies();
    if (!cookies) return std::nullopt;
    return depuis_cookies(*cookies, site->hote);
  } catch (...) {
    // A store that cannot answer is no session, never an error.
    return std::nullopt;
  }
}

// Reads the part between the first and second dots, or all that follows the first when there is no
// second. A missing "exp", a fraction or a value beyond the signed 64-bit range gives none, which
// secondes_restantes turns into 0 seconds left.
std::optional<std::int64_t> expiration(std::string_view jeton) {
  const auto point = jeton.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  std::string_view charge = jeton.substr(point + 1);
  charge = charge.substr(0, charge.find('.'));
  auto octets = base64::decoder(charge, base64::Alphabet::Url, base64::Remplissage::Sans);
  if (!octets) return std::nullopt;
  auto j = lire_json(*octets);
  if (!j || !j->is_object()) return std::nullopt;
  auto exp = j->find("exp");
  if (exp == j->end()) return std::nullopt;
  // Tested before the general integer case, which is also true for unsigned numbers and would skip
  // the range check.
  if (exp->is_number_unsigned()) {
    const auto n = exp->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t secondes_restantes(Appli& app, std::string_view jeton) {
  auto exp = expiration(jeton);
  if (!exp) return 0;
  const auto maintenant = static_cast<std::int64_t>(
      std::min<std::uint64_t>(commun::maintenant(app), std::numeric_limits<std::int64_t>::max()));
  std::int64_t reste = 0;
  // The current time is between 0 and the maximum, so the subtraction can overflow only downwards,
  // with a very negative "exp"; the minimum then stands for "long expired".
  if (__builtin_sub_overflow(*exp, maintenant, &reste)) return std::numeric_limits<std::int64_t>::min();
  return reste;
}

EtatSession etat(Appli& app) {
  auto s = lire(app);
  if (!s) return {};
  return {true, secondes_restantes(app, s->jeton) > 30, s->courriel};
}

}  // namespace vrix::session

namespace vrix::main {

namespace {

constexpr std::int64_t RENOUVELLEMENT = 90;
constexpr auto UNE_MINUTE = std::chrono::seconds(60);
// 40 waits of 500 ms make the 20 seconds given to the page to store a new token.
constexpr int ATTENTES = 40;
constexpr auto PAS = std::chrono::milliseconds(500);

// Steps 3 to 5 of the renewal, off the runtime: the window's questions wait
// for the main thread. False when there is no main window.
bool demander_renouvellement(Appli& app, std::int64_t reste) {
  std::shared_ptr<plateforme::Fenetre> fenetre;
  try {
    fenetre = app.bureau().fenetre(LIBELLE_PRINCIPALE);
  } catch (...) {
  }
  if (!fenetre) return false;
  bool focus = false;
  try {
    focus = fenetre->a_le_focus();
  } catch (...) {
  }
  // A page the user is looking at is never reloaded.
  if (focus || reste > RENOUVELLEMENT) return true;
  const auto maintenant = app.horloge().instant();
  const bool recharger = app.etat_ou_nouveau<session::Rechargement>().avec([&](session::Rechargement& r) {
    if (r.dernier && maintenant - *r.dernier <= UNE_MINUTE) return false;
    // Stamped before the reload is tried, so a reload that fails also uses up the minute.
    r.dernier = maintenant;
    return true;
  });
  if (!recharger) return true;
  journal::ecrire(app, "jeton périmé : la page est rechargée pour le renouveler");
  try {
    fenetre->recharger();
  } catch (...) {
    // The wait still runs.
  }
  return true;
}

}  // namespace

asio::awaitable<std::optional<session::Session>> session_valable(Appli& app, std::int64_t marge) {
  auto lire = [&app] { return session::lire(app); };
  auto s = co_await app.bloquant(lire);
  if (!s) co_return std::nullopt;
  const std::int64_t reste = session::secondes_restantes(app, s->jeton);
  if (reste > marge) co_return s;
  // The cookie reads and this request wait for the main thread, so they go through app.bloquant
  // and do not hold up the coroutine's executor.
  if (!co_await app.bloquant([&app, reste] { return demander_renouvellement(app, reste); })) co_return std::nullopt;
  // With a margin of 600, a token with 300 seconds left is returned here at once, without a
  // reload; one with 60 goes on to the wait below.
  if (reste > RENOUVELLEMENT) co_return s;
  for (int i = 0; i < ATTENTES; ++i) {
    co_await app.horloge().attendre(PAS);
    auto nouvelle = co_await app.bloquant(lire);
    if (nouvelle && session::secondes_restantes(app, nouvelle->jeton) > marge) co_return nouvelle;
  }
  // After the wait the margin is given up: a token with more than 30 seconds left is still better
  // than none.
  auto derniere = co_await app.bloquant(lire);
  if (derniere && session::secondes_restantes(app, derniere->jeton) > 30) co_return derniere;
  co_return std::nullopt;
}

std::int64_t marge_envoi(std::uint64_t octets) {
  // 10,000,000 bytes ask for 125 s. The cap is reached at 6,360,000,000 bytes, so the result does
  // not exceed 3,300 s.
  return 120 + static_cast<std::int64_t>(std::min<std::uint64_t>(octets / 2'000'000, 3'180));
}

void suivre_session(Appli& app, SuiviSession& suivi) {
  const session::EtatSession e = session::etat(app);
  std::optional<std::string> cle;
  if (e.connecte) cle = e.courriel.value_or("connecté") + "|" + (e.jeton_valide ? "true" : "false");
  // A signed-out state has no key, just like a fresh SuiviSession, so starting without a session
  // logs and sends nothing. With a session, a change of address or of token validity changes the
  // key.
  if (cle == suivi.cle) return;
  // Kept before the event is sent, so a failed send is not repeated on the next round.
  suivi.cle = std::move(cle);
  std::string ligne = e.connecte ? "session ouverte" : "session absente";
  // Only the first line logged with this SuiviSession carries the time since launch; without a
  // recorded launch it reads 0 s.
  if (!std::exchange(suivi.deja_journalise, true)) {
    const auto lancement = LANCEMENT.lire().value_or(app.horloge().instant());
    const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(app.horloge().instant() - lancement);
    ligne += " (" + std::to_string(secondes.count()) + " s après le lancement)";
  }
  journal::ecrire(app, ligne);
  try {
    app.bureau().emettre(std::string(session::EVENEMENT), session::en_json(e).dump());
  } catch (...) {
    // A failed send is ignored.
  }
}

}  // namespace vrix::main
