/*
 * Speaks the site's upload protocol: open an upload, send the file whole or in numbered pieces,
 * then finish it. ouvrir_envoi comes first, since its answer says whether there is nothing to
 * send, one simple request to make, or pieces to send; the envoiId it gives is then passed to
 * envoyer_morceau and finir_envoi. Each request checks the project id, waits in passer for a
 * permit, sends, and turns the answer into a value or an error text for the user. No state is kept
 * here between calls.
 */
#include "envois/depot_requetes.hpp"

#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "envois/depot_porte.hpp"

namespace vrix::depot {

namespace {

using json = nlohmann::json;

constexpr std::string_view CONNEXION_INTERROMPUE = "La connexion s'est interrompue : {}";
constexpr std::string_view PAS_D_ENVOI = "Le site n'a pas ouvert d'envoi.";
constexpr std::string_view SANS_TOTAL = "Le site n'a pas dit combien de morceaux.";
// The REFUS_ templates take two arguments in this order: the sentence from lire_refus, then the
// answer's body as compact JSON.
constexpr std::string_view REFUS_INIT = "{} [POST /init, réponse : {}]";
constexpr std::string_view REFUS_SIMPLE = "{} [POST (envoi simple), réponse : {}]";
constexpr std::string_view REFUS_MORCEAU = "{} [PUT /morceau, réponse : {}]";
constexpr std::string_view REFUS_FIN = "{} [POST /fin, réponse : {}]";
constexpr std::size_t LONGUEUR_RESUME = 300;
constexpr std::uint64_t DELAI_DEFAUT = 10;
constexpr std::uint64_t DELAI_MAX = 120;

// The replace handler matters: by default dump throws on a string that is not valid UTF-8, such as
// a file name in another encoding.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* membre(const json& j, const char* cle) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(cle);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> entier_positif(const json* j) {
  // The qualification is needed: inside this unnamed namespace the pointer overload hides the one
  // that takes a json reference.
  return j == nullptr ? std::nullopt : depot::entier_positif(*j);
}

std::string adresse(const Contexte& c, std::string_view suffixe) {
  return fmt::format("{}/api/depot/{}{}", c.site, c.projet, suffixe);
}

main::Entetes entetes_json(const Contexte& c) {
  return {{"Authorization", "Bearer " + c.jeton}, {"Content-Type", "application/json"}};
}

// The gate first, then the request is built and sent; the hold goes once
// the answer's body has been read, whatever ends the wait.
asio::awaitable<Resultat<Reponse>> passer(const Contexte& c, std::function<main::Requete()> construire) {
  // Kept in the coroutine's frame to the end, so the permit also goes back if the send throws or
  // the coroutine is destroyed while waiting. construire runs only after this wait and only once,
  // which lets callers move the file's bytes out of their own frame.
  auto permis = co_await porte();
  main::Issue issue = co_await c.client->envoyer(construire());
  co_return envoyer_requete(std::move(issue));
}

std::string refus(std::string_view modele, const Reponse& r) {
  return fmt::format(fmt::runtime(modele), lire_refus(r.statut, r.corps), compact(r.corps));
}

}  // namespace

json corps_init(const Fichier& f) {
  json corps = {{"nom", f.nom}, {"octets", f.octets}, {"sha256", f.sha256}, {"nature", f.nature}};
  // Optional fields are left out when unset, never sent as null.
  if (f.fileId) corps["fileId"] = *f.fileId;
  if (f.dossierId) corps["dossierId"] = *f.dossierId;
  if (f.modifieLe) corps["modifieLe"] = *f.modifieLe;
  if (f.plusieursPlaces) corps["plusieursPlaces"] = true;
  return corps;
}

main::Entetes entetes_envoi_simple(const Contexte& c, const Fichier& f) {
  // Header values cannot carry arbitrary characters, so the file name travels percent-encoded,
  // unlike in the JSON body of corps_init.
  main::Entetes e = {{"Authorization", "Bearer " + c.jeton},
                     {"Content-Type", "application/octet-stream"},
                     {"x-nom-fichier", url::encoder_pourcent(f.nom)},
                     {"x-enregistrer", "1"},
                     {"x-nature", f.nature}};
  if (f.modifieLe) e.emplace_back("x-modifie-le", std::to_string(*f.modifieLe));
  if (f.fileId) e.emplace_back("x-file-id", *f.fileId);
  if (f.dossierId) e.emplace_back("x-dossier-id", *f.dossierId);
  return e;
}

// The coroutine keeps references and reads them again after the wait at the gate: the context and
// the file must outlive the await.
asio::awaitable<Resultat<Ouverture>> ouvrir_envoi(const Contexte& c, const Fichier& f) {
  // adresse puts the project id into the path unescaped, so anything but a UUID is turned away
  // before a permit is asked for.
  if (!texte::est_uuid(c.projet)) co_return Erreur(std::string(PROJET_INVALIDE));
  auto lu = co_await passer(c, [&] {
    main::Requete requete;
    requete.methode = "POST";
    requete.url = adresse(c, "/init");
    requete.entetes = entetes_json(c);
    requete.corps = compact(corps_init(f));
    return requete;
  });
  if (!lu) co_return Erreur(std::move(lu.error()));
  if (!main::reussie(lu->statut)) co_return Erreur(refus(REFUS_INIT, *lu));
  co_return lire_ouverture(lu->corps);
}

// The order of the tests decides: an explicit aEnvoyer false wins over simple true, and either one
// makes envoiId unnecessary. A flag that is absent or not a boolean counts as not given.
Resultat<Ouverture> lire_ouverture(const json& r) {
  if (const json* a = membre(r, "aEnvoyer"); a != nullptr && a->is_boolean() && !a->get<bool>())
    return Deja{r};
  if (const json* s = membre(r, "simple"); s != nullptr && s->is_boolean() && s->get<bool>()) return Simple{};
  const json* id = membre(r, "envoiId");
  if (id == nullptr || !id->is_string()) return Erreur(std::string(PAS_D_ENVOI));
  Morceaux m;
  m.envoiId = id->get<std::string>();
  // A size that is absent, negative or not an integer takes the default; 0 or one above the
  // maximum is an error. morceauxTotal has no such fallback, because the number of pieces cannot
  // be assumed.
  m.tailleMorceau = entier_positif(membre(r, "tailleMorceau")).value_or(TAILLE_MORCEAU_DEFAUT);
  if (m.tailleMorceau == 0 || m.tailleMorceau > TAILLE_MORCEAU_MAX)
    return Erreur(fmt::format(fmt::runtime(MORCEAUX_REFUSES), m.tailleMorceau));
  auto total = entier_positif(membre(r, "morceauxTotal"));
  if (!total) return Erreur(std::string(SANS_TOTAL));
  m.morceauxTotal = *total;
  m.recu = entier_positif(membre(r, "recu")).value_or(0);
  if (const json* liste = membre(r, "morceaux"); liste != nullptr && liste->is_array()) {
    for (const json& e : *liste) {
      // An entry is either a bare number or an object: 4, {"n": 4} and {"numero": 4} all add 4.
      // Unusable entries are skipped without failing the opening.
      std::optional<std::uint64_t> n = depot::entier_positif(e);
      if (e.is_object()) {
        // `n` first: when present, `numero` is not looked at, even if `n` is unusable.
        const json* cle = membre(e, "n");
        n = entier_positif(cle != nullptr ? cle : membre(e, "numero"));
      }
      if (n) m.morceaux.push_back(*n);
    }
  }
  return m;
}

asio::awaitable<Resultat<json>> envoi_simple(const Contexte& c, const Fichier& f, std::string octets) {
  if (!texte::est_uuid(c.projet)) co_return Erreur(std::string(PROJET_INVALIDE));
  auto lu = co_await passer(c, [&] {
    main::Requete requete;
    requete.methode = "POST";
    requete.url = adresse(c, "");
    requete.entetes = entetes_envoi_simple(c, f);
    requete.corps = std::move(octets);
    return requete;
  });
  if (!lu) co_return Erreur(std::move(lu.error()));
  if (!main::reussie(lu->statut)) co_return Erreur(refus(REFUS_SIMPLE, *lu));
  co_return std::move(lu->corps);
}

asio::awaitable<Resultat<void>> envoyer_morceau(const Contexte& c, const std::string& envoiId, std::uint64_t n,
                                                std::string octets) {
  if (!texte::est_uuid(c.projet)) co_return Erreur(std::string(PROJET_INVALIDE));
  auto lu = co_await passer(c, [&] {
    main::Requete requete;
    requete.methode = "PUT";
    // The upload id comes from the site as free text, so it is encoded to keep a character such as
    // & from starting another parameter.
    requete.url = fmt::format("{}?envoi={}&n={}", adresse(c, "/morceau"), url::encoder_pourcent(envoiId), n);
    requete.entetes = {{"Authorization", "Bearer " + c.jeton}, {"Content-Type", "application/octet-stream"}};
    requete.corps = std::move(octets);
    return requete;
  });
  if (!lu) co_return Erreur(std::move(lu.error()));
  if (!main::reussie(lu->statut)) co_return Erreur(refus(REFUS_MORCEAU, *lu));
  co_return Resultat<void>{};
}

asio::awaitable<Resultat<Fin>> finir_envoi(const Contexte& c, const std::string& envoiId) {
  if (!texte::est_uuid(c.projet)) co_return Erreur(std::string(PROJET_INVALIDE));
  auto lu = co_await passer(c, [&] {
    main::Requete requete;
    requete.methode = "POST";
    requete.url = adresse(c, "/fin");
    requete.entetes = entetes_json(c);
    requete.corps = compact(json{{"envoiId", envoiId}});
    return requete;
  });
  if (!lu) co_return Erreur(std::move(lu.error()));
  if (main::reussie(lu->statut)) co_return Complet{std::move(lu->corps)};
  // A 409 is a result, not an error: it lists the pieces the site still lacks. If manquants is
  // absent or not an array, the caller gets an empty list.
  if (lu->statut == 409) {
    Manquants m;
    if (const json* liste = membre(lu->corps, "manquants"); liste != nullptr && liste->is_array()) {
      for (const json& e : *liste)
        if (auto n = depot::entier_positif(e)) m.numeros.push_back(*n);
    }
    co_return m;
  }
  co_return Erreur(refus(REFUS_FIN, *lu));
}

std::optional<std::uint64_t> entier_positif(const json& j) {
  // Zero is accepted. The parser stores non-negative integers as unsigned, while a json built from
  // a signed int takes the second test; 3.0 and "3" give nothing.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

// One leading plus is allowed: "+12" gives 12, while "++1", "-1" and "1.5" give nothing. A number
// too large for 64 bits also gives nothing instead of being capped.
std::optional<std::uint64_t> entier_decimal(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  // from_chars alone would take a sign or stop short: digits only, all of them.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [fin, erreur] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (erreur != std::errc{} || fin != t.data() + t.size()) return std::nullopt;
  return v;
}

Resultat<Reponse> envoyer_requete(main::Issue issue) {
  // The client's own text: never the address, which names the project and the upload.
  if (!issue) return Erreur(fmt::format(fmt::runtime(CONNEXION_INTERROMPUE), issue.error().texte));
  Reponse r;
  r.statut = static_cast<std::uint16_t>(issue->statut);
  const auto delai = delai_retry_after(issue->statut, issue->entete("retry-after"));
  // With exceptions turned off, a body that is not JSON comes back as discarded. It is wrapped as
  // an object with a texte field, which lire_refus can show.
  r.corps = json::parse(issue->corps, nullptr, false);
  if (r.corps.is_discarded()) r.corps = json{{"texte", resumer_reponse(issue->corps)}};
  // The header's delay replaces any retryAfter of the body. An array or a bare value has no place
  // for it, and lire_refus then falls back to DELAI_DEFAUT.
  if (r.corps.is_object() && delai) r.corps["retryAfter"] = *delai;
  return r;
}

std::optional<std::uint64_t> delai_retry_after(long statut, const std::optional<std::string>& entete) {
  if (statut != 503) return std::nullopt;
  if (!entete) return DELAI_DEFAUT;
  for (const char c : *entete) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return DELAI_DEFAUT;
  }
  std::string_view v = *entete;
  // On a blank value both searches find nothing: min caps the first at the full length, and npos +
  // 1 wraps to 0 in the second. The view ends up empty and the default applies.
  v.remove_prefix(std::min(v.size(), v.find_first_not_of(" \t")));
  v = v.substr(0, v.find_last_not_of(" \t") + 1);
  const auto n = entier_decimal(v);
  if (!n) return DELAI_DEFAUT;
  // "0" becomes 1 and "600" becomes 120. The date form of Retry-After is not all digits, so it has
  // already returned the default of 10.
  return std::clamp<std::uint64_t>(*n, 1, DELAI_MAX);
}

std::string resumer_reponse(std::string_view brut) {
  const std::string texte_ = texte::remplacer_invalides(brut);
  const std::string_view t = texte_;
  if (texte::rogner_debut(t).starts_with('<')) {
    // The 7 is the length of "<title>". In "<html><title>Panne</title>" debut is 6 and fin is 18,
    // so 5 characters are taken from 13: "Panne". The search is exact: a tag in capitals or with
    // attributes gives "sans titre".
    const auto debut = t.find("<title>");
    const auto fin = debut == std::string_view::npos ? debut : t.find("</title>", debut + 7);
    const std::string_view titre =
        fin == std::string_view::npos ? std::string_view{} : texte::rogner(t.substr(debut + 7, fin - debut - 7));
    return fmt::format("page HTML : {}", titre.empty() ? std::string_view("sans titre") : titre);
  }
  return std::string(texte::debut(t, LONGUEUR_RESUME));
}

std::string lire_refus(std::uint16_t statut, const json& corps) {
  switch (statut) {
    case 401: return "La session a expiré pendant l'envoi : VRIX la renouvelle et relance.";
    case 403: return "Ce projet ne t'est pas ouvert.";
    case 413: {
      const json* e = membre(corps, "error");
      // erreur is read only when error is absent; an error that is not a string leads to the fixed
      // sentence.
      if (e == nullptr) e = membre(corps, "erreur");
      if (e != nullptr && e->is_string()) return e->get<std::string>();
      return "L'espace de stockage est plein.";
    }
    case 422: return "Le site a relu le fichier et n'a pas trouvé la même empreinte : rien n'a été inscrit. Réessaie.";
    case 503:
      return fmt::format("Refusé par le site (503). Le stockage est occupé, nouvel essai dans {} s.",
                         entier_positif(membre(corps, "retryAfter")).value_or(DELAI_DEFAUT));
    default: break;
  }
  std::string detail;
  // The first key present wins, whatever its type. The value is shown as JSON, so a string keeps
  // its quotes: status 500 with {"error": "x"} ends in (500). "x".
  for (const char* cle : {"error", "erreur", "texte"}) {
    if (const json* d = membre(corps, cle)) {
      detail = compact(*d);
      break;
    }
  }
  return fmt::format("Refusé par le site ({}). {}", statut, detail);
}

}  // namespace vrix::depot
