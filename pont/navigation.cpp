/*
 * Decides what becomes of an address the window wants to visit: load it, play a video, go back to
 * the site's project page, or pass it to the system. decider reads the text with lire, sorts it
 * with classer_adresse and lets main::politique_navigation act on the class; true lets the view
 * load the address, false stops it. Sorting depends only on the settings and the address, while
 * logging, opening and window scripts belong to the policy. The player table feeds both
 * classer_adresse and hotes_gardes, so a new entry changes both.
 */
#include "pont/navigation.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "noyau/reglages.hpp"
#include "plateforme/pages_locales.hpp"
#include "service/connexion.hpp"
#include "service/journal.hpp"

namespace vrix::navigation {

namespace {

constexpr std::size_t LONGUEUR_CHEMIN = 80;

// The hosts of the services the window knows, written once.
constexpr std::array<std::string_view, 2> HOTES_CONNEXION = {"accounts.google.com", "appleid.apple.com"};
constexpr std::string_view FIN_AUTORISATION = "/auth/v1/authorize";
constexpr std::array<std::string_view, 2> CHEMINS_DORSALE = {"/auth/v1/", "/storage/v1/object/sign/"};
constexpr std::array<std::string_view, 9> SECTIONS_CACHEES = {
    "/event", "/stage", "/gear", "/deals", "/go", "/app/outings", "/app/orders", "/app/referral", "/app/tastes"};
constexpr std::string_view HOTE_PAGES_LOCALES = "localhost";
constexpr std::array<std::string_view, 4> SCHEMAS_DEHORS = {"tel", "http", "https", "mailto"};

// An address fits an entry when its host matches one of hotes and its path starts with prefixe.
// Entries with a single host fill the second slot with an empty string, which loops over the table
// must skip.
struct Lecteur {
  // A host starting with "." matches that domain and every sub-domain of it.
  std::array<std::string_view, 2> hotes;
  std::string_view prefixe;
};
constexpr std::array<Lecteur, 9> LECTEURS = {{
    {{"youtube-nocookie.com", "www.youtube-nocookie.com"}, "/embed/"},
    {{"youtube.com", "www.youtube.com"}, "/embed/"},
    {{"player.vimeo.com", ""}, "/video/"},
    {{"w.soundcloud.com", ""}, "/player"},
    {{"open.spotify.com", ""}, "/embed"},
    {{".bandcamp.com", ""}, "/EmbeddedPlayer"},
    {{"embed.music.apple.com", ""}, "/"},
    {{"widget.deezer.com", ""}, "/"},
    {{"www.deezer.com", ""}, "/plugins/player"},
}};

constexpr std::string_view YOUTUBE_COURT = "youtu.be";
constexpr std::array<std::string_view, 4> HOTES_YOUTUBE = {"youtube.com", "www.youtube.com", "m.youtube.com",
                                                          "music.youtube.com"};
constexpr std::string_view DEEZER = "deezer.com";
constexpr std::string_view APPLE_MUSIC = "music.apple.com";
constexpr std::string_view SPOTIFY = "open.spotify.com";
constexpr std::array<std::string_view, 6> GENRES_SPOTIFY = {"show", "track", "album", "artist", "episode", "playlist"};

template <std::size_t N>
bool parmi(std::string_view v, const std::array<std::string_view, N>& liste) {
  for (auto e : liste) {
    if (e == v) return true;
  }
  return false;
}

// Byte length of the first `n` characters of UTF-8 text (or of all of it).
std::size_t octets_des_premiers(std::string_view t, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t vus = 0; i < t.size() && vus < n; ++vus) {
    // Steps over a first byte, then over its continuation bytes (10xxxxxx), so a cut at the result
    // does not split a character. For "éa" and n = 1 the result is 2, as é takes two bytes.
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::string hote_du_site(const Reglages& r) {
  const auto a = url::analyser(r.site);
  return a ? a->hote : std::string{};
}

std::string hote_dorsale(const Reglages& r) {
  // Both parts are needed: with one missing, the join would give a malformed host that starts or
  // ends with a dot.
  if (r.reference.empty() || r.domaine_supabase.empty()) return {};
  return r.reference + "." + r.domaine_supabase;
}

bool section_cachee(std::string_view chemin) {
  if (chemin.empty() || chemin == "/") return true;
  for (auto s : SECTIONS_CACHEES) {
    // The slash test keeps a prefix from catching its neighbours: "/event" hides "/event" and
    // "/event/12" but not "/events".
    if (chemin == s || (chemin.starts_with(s) && chemin.size() > s.size() && chemin[s.size()] == '/')) return true;
  }
  return false;
}

bool lecteur_integre(const url::Adresse& a) {
  for (const auto& l : LECTEURS) {
    bool hote = false;
    for (auto h : l.hotes) {
      if (h.empty()) continue;
      // The leading dot is only a mark in the table and is removed before the domain test. Entries
      // without it need the exact host.
      hote = hote || (h.front() == '.' ? url::sur_hote(a.hote, h.substr(1)) : a.hote == h);
    }
    if (hote && a.chemin.starts_with(l.prefixe)) return true;
  }
  return false;
}

// Splits on slashes and keeps empty pieces: "/a//b" gives "a", "", "b", and "/a/" gives "a", "".
// The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> segments(std::string_view chemin) {
  std::vector<std::string_view> s;
  while (!chemin.empty()) {
    if (chemin.front() == '/') chemin.remove_prefix(1);
    const auto fin = chemin.find('/');
    s.push_back(chemin.substr(0, fin));
    chemin = fin == std::string_view::npos ? std::string_view{} : chemin.substr(fin);
  }
  return s;
}

bool lettres_et_chiffres(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, texte::alphanumerique_ascii);
}

// The music service's own address for a web link, when it has one.
std::optional<std::string> forme_application(const url::Adresse& a) {
  if (a.schema != "https") return std::nullopt;
  if (a.hote == DEEZER || a.hote == "www." + std::string(DEEZER)) return "deezer://www." + std::string(DEEZER) + a.chemin;
  if (a.hote == APPLE_MUSIC) {
    return "music://" + std::string(APPLE_MUSIC) + a.chemin + (a.requete.empty() ? "" : "?" + a.requete);
  }
  if (a.hote != SPOTIFY) return std::nullopt;
  std::vector<std::string_view> restants;
  for (auto s : segments(a.chemin)) {
    // Drops a language segment, so "/intl-fr/track/abc" becomes "spotify:track:abc".
    if (s.size() >= 5 && s.starts_with("intl-")) continue;
    restants.push_back(s);
  }
  // The kind must be in the list and the identifier plain ASCII letters and digits before they
  // enter the app address. Segments after these two are ignored.
  if (restants.size() < 2 || !parmi(restants[0], GENRES_SPOTIFY) || !lettres_et_chiffres(restants[1])) {
    return std::nullopt;
  }
  return fmt::format("spotify:{}:{}", restants[0], restants[1]);
}

// The whole address to hand on; one without an authority keeps its form.
std::string texte_entier(const url::Adresse& a) {
  if (!a.hote.empty()) return a.texte();
  std::string t = a.schema + ":" + a.chemin;
  if (!a.requete.empty()) t += "?" + a.requete;
  if (!a.fragment.empty()) t += "#" + a.fragment;
  return t;
}

// Recognises a sign-in that has to run in the browser, by a provider's host or by the
// authorisation path on the backend's domain or the site. The policy asks this before looking at
// the class, because "/auth/v1/" on the backend host would otherwise load as Dedans.
bool connexion_fournisseur(const Reglages& r, const url::Adresse& a) {
  for (auto h : HOTES_CONNEXION) {
    if (url::sur_hote(a.hote, h)) return true;
  }
  return (url::sur_hote(a.hote, r.domaine_supabase) || url::sur_hote(a.hote, hote_du_site(r))) &&
         a.chemin.ends_with(FIN_AUTORISATION);
}

}  // namespace

std::optional<url::Adresse> lire(std::string_view adresse) {
  if (auto a = url::analyser(adresse)) return a;
  const auto schema = adresses::schema(adresse);
  // The strict reader's word is final on the web's own schemes.
  if (!schema || schema->empty() || *schema == "http" || *schema == "https") return std::nullopt;
  // The lenient reading serves other schemes: "mailto:a@b" gives an empty host and the path "a@b".
  url::Adresse a;
  a.schema = *schema;
  std::string_view reste = adresse.substr(schema->size() + 1);
  // The fragment is cut before the query, since a question mark after '#' belongs to the fragment:
  // "x:a#b?c" has the fragment "b?c" and no query.
  if (const auto diese = reste.find('#'); diese != std::string_view::npos) {
    a.fragment = std::string(reste.substr(diese + 1));
    reste = reste.substr(0, diese);
  }
  if (const auto question = reste.find('?'); question != std::string_view::npos) {
    a.requete = std::string(reste.substr(question + 1));
    reste = reste.substr(0, question);
  }
  if (reste.starts_with("//")) {
    reste.remove_prefix(2);
    const auto barre = reste.find('/');
    std::string_view autorite = reste.substr(0, barre);
    // Never guess a host out of an authority the strict reader refused.
    if (autorite.find_first_of("@\\ ") != std::string_view::npos) return std::nullopt;
    // Lowercases the host and drops the last colon with what follows: "Hote:80" gives "hote".
    // Without a colon rfind returns npos, and the whole authority is kept.
    a.hote = texte::minuscules_ascii(autorite.substr(0, autorite.rfind(':')));
    reste = barre == std::string_view::npos ? std::string_view{} : reste.substr(barre);
  }
  a.chemin = std::string(reste);
  return a;
}

// The first match wins, so the order matters. Hidden sections come before the general site rule,
// which would keep them inside, and players come before videos, so an https "/embed/" page stays
// in the view while "/watch" becomes a Video. What matches nothing is Dehors.
Classe classer_adresse(const Reglages& r, const url::Adresse& a) {
  const std::string site = hote_du_site(r);
  if (!site.empty() && (a.hote == site || a.hote == "www." + site) && section_cachee(a.chemin)) {
    return Classe::hors_du_radivo();
  }
  // On the site's own host and its www form, "/go/" was already caught above as a hidden section.
  // This exception concerns the other sub-domains, where such a path falls through to the rules
  // below.
  if (url::sur_hote(a.hote, site) && !a.chemin.starts_with("/go/")) return Classe::dedans();
  const std::string dorsale = hote_dorsale(r);
  if (!dorsale.empty() && a.hote == dorsale) {
    // Only sign-in and signed storage paths of the backend load in the view; its other paths fall
    // through.
    for (auto p : CHEMINS_DORSALE) {
      if (a.chemin.starts_with(p)) return Classe::dedans();
    }
  }
  if (a.schema == "blob" || a.schema == "about" || a.schema == plateforme::SCHEMA_LOCAL) return Classe::dedans();
  if (a.hote == HOTE_PAGES_LOCALES && (a.schema == "http" || a.schema == "https")) return Classe::dedans();
  if (a.schema == "https" && !a.hote.empty() && lecteur_integre(a)) return Classe::dedans();
  if (auto id = identifiant_video(a)) return {Classe::Type::Video, std::move(*id)};
  return Classe::dehors();
}

Classe classer_adresse(Appli& app, const url::Adresse& adresse) { return classer_adresse(app.reglages(), adresse); }

std::vector<std::string> hotes_gardes(const Reglages& r) {
  std::vector<std::string> hotes;
  // The leading dot stands for the domain with its sub-domains, as in the player table, whose
  // entries are copied unchanged below.
  if (const std::string site = hote_du_site(r); !site.empty()) hotes.push_back("." + site);
  if (std::string dorsale = hote_dorsale(r); !dorsale.empty()) hotes.push_back(std::move(dorsale));
  hotes.emplace_back(HOTE_PAGES_LOCALES);
  for (const auto& l : LECTEURS) {
    for (auto h : l.hotes) {
      if (!h.empty()) hotes.emplace_back(h);
    }
  }
  return hotes;
}

// The candidate is the first segment on the short host, the v value of a watch query, or the
// segment after shorts or live. It is kept only with exactly 11 characters, all ASCII letters,
// digits, '_' or '-', a form that politique_navigation can put between quotes in a script without
// escaping.
std::optional<std::string> identifiant_video(const url::Adresse& a) {
  if ((a.schema != "https" && a.schema != "http") || a.hote.empty()) return std::nullopt;
  const auto s = segments(a.chemin);
  std::optional<std::string> candidat;
  if (a.hote == YOUTUBE_COURT) {
    if (!s.empty()) candidat = std::string(s[0]);
  } else if (parmi(a.hote, HOTES_YOUTUBE) && !s.empty()) {
    if (s[0] == "watch") {
      std::string_view q = a.requete;
      while (!q.empty() && !candidat) {
        const auto et = q.find('&');
        const std::string_view paire = q.substr(0, et);
        q = et == std::string_view::npos ? std::string_view{} : q.substr(et + 1);
        const auto egal = paire.find('=');
        // In "t=3&v=ID" the first pair is passed over and the second gives ID. A v without a value
        // yields an empty candidate, which stops the search and then fails the length test.
        if (paire.substr(0, egal) == "v") {
          candidat = url::decoder_pourcent(egal == std::string_view::npos ? std::string_view{} : paire.substr(egal + 1));
        }
      }
    } else if ((s[0] == "shorts" || s[0] == "live") && s.size() > 1) {
      candidat = std::string(s[1]);
    }
  }
  if (!candidat || candidat->size() != 11) return std::nullopt;
  const bool valable = std::ranges::all_of(*candidat, [](char c) {
    return texte::chiffre_ascii(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
  return valable ? candidat : std::nullopt;
}

std::string adresse_courte(std::string_view adresse) {
  auto a = url::analyser(adresse);
  // The view's address may keep user information, which the reader refuses:
  // the short form never shows it.
  if (!a) {
    const auto schema = adresse.find("://");
    const auto fin = schema == std::string_view::npos ? schema : adresse.find_first_of("/?#", schema + 3);
    const auto arobase = schema == std::string_view::npos ? schema : adresse.substr(0, fin).rfind('@');
    if (arobase != std::string_view::npos && arobase > schema) {
      a = url::analyser(std::string(adresse.substr(0, schema + 3)) + std::string(adresse.substr(arobase + 1)));
    }
  }
  // Addresses without an authority ("mailto:a@b") read with an empty host.
  if (!a && adresse.find("://") == std::string_view::npos) a = lire(adresse);
  if (!a) return std::string(adresse);
  std::string chemin = a->chemin;
  if (chemin.size() > LONGUEUR_CHEMIN) chemin = chemin.substr(0, octets_des_premiers(chemin, LONGUEUR_CHEMIN)) + "…";
  return a->schema + "://" + (a->hote.empty() ? "?" : a->hote) + chemin;
}

bool decider(Appli& app, std::string_view texte, bool nouvelle) {
  const auto a = lire(texte);
  // What cannot be read safely is neither shown nor handed on.
  if (!a) return false;
  Classe c = classer_adresse(app, *a);
  // With nouvelle set, only the site and its sub-domains may stay inside: an embedded player or a
  // local page, otherwise Dedans, is treated as Dehors.
  if (nouvelle && c.type == Classe::Type::Dedans && !url::sur_hote(a->hote, hote_du_site(app.reglages()))) {
    c = Classe::dehors();
  }
  return main::politique_navigation(app, *a, c);
}

}  // namespace vrix::navigation

namespace vrix::main {

namespace {

constexpr std::string_view LIBELLE_PRINCIPALE = "principale";

// SCHEMAS_DEHORS sits in navigation's unnamed namespace, reachable from here because both belong
// to the same translation unit.
bool schema_dehors(std::string_view schema) {
  for (auto s : navigation::SCHEMAS_DEHORS) {
    if (s == schema) return true;
  }
  return false;
}

}  // namespace

bool politique_navigation(Appli& app, const url::Adresse& a, const navigation::Classe& classe) {
  using Type = navigation::Classe::Type;
  // Gives null without a desktop. The uses below test for that, and the address is still stopped
  // when there is no window to act on.
  const auto fenetre = [&app] { return app.a_un_bureau() ? app.bureau().fenetre(LIBELLE_PRINCIPALE) : nullptr; };
  if (navigation::connexion_fournisseur(app.reglages(), a)) {
    (void)connexion::noter_attente(app);
    // The wait is noted before the browser opens, so it is already in place if the sign-in comes
    // back quickly.
    journal::ecrire(app, "connexion par un fournisseur : le parcours part dans le navigateur");
    (void)app.ouvreur().ouvrir_adresse(navigation::texte_entier(a));
    return false;
  }
  switch (classe.type) {
    case Type::Dedans:
      return true;
    case Type::Video: {
      journal::ecrire(app, fmt::format("navigation : vidéo {} lue dans VRIX", classe.video));
      auto f = fenetre();
      // The class comes from the caller, so the identifier is worked out again from the address
      // and must agree before it enters the script.
      if (f && navigation::identifiant_video(a) == classe.video) {
        std::string adresse;
        try {
          // dump() gives a quoted and escaped string literal. It throws on text that is not valid
          // UTF-8; the script then receives an empty string beside the identifier.
          adresse = nlohmann::json(navigation::texte_entier(a)).dump();
        } catch (const nlohmann::json::exception&) {
          adresse = "\"\"";
        }
        std::string script = fmt::format(
            "window.__VRIX_RADIVO_LIRE_VIDEO__&&window.__VRIX_RADIVO_LIRE_VIDEO__(\"{}\",{})", classe.video, adresse);
        // Not awaited: the handler answers at once.
        app.lancer("navigation-video", [f, script = std::move(script)]() -> asio::awaitable<void> {
          // f and script live in the closure, not in the coroutine's frame, so the closure has to
          // stay alive until this has run.
          f->evaluer(script);
          co_return;
        });
      }
      return false;
    }
    case Type::HorsDuRadivo: {
      auto site = url::analyser(app.reglages().site);
      auto f = fenetre();
      // "/app/projects" is not a hidden section, so this second navigation is classed Dedans and
      // does not come back to this case.
      if (f && site && site->schema == "https") f->naviguer(site->origine() + "/app/projects");
      return false;
    }
    case Type::Dehors:
      break;
  }
  // The test is on the scheme that was asked for, not on the app form built below: a direct
  // "spotify:" link is refused, while an https link may leave in that form.
  if (!schema_dehors(a.schema)) {
    journal::ecrire(app, fmt::format("navigation : schéma « {} » refusé", a.schema));
    return false;
  }
  std::string libelle = "hors de VRIX";
  std::string a_ouvrir = navigation::texte_entier(a);
  // The app form replaces the web address only if it can be read back and the opener finds an
  // application for it; otherwise the web address is opened.
  if (auto forme = navigation::forme_application(a); forme && navigation::lire(*forme) &&
                                                     app.ouvreur().application_pour(*forme)) {
    a_ouvrir = *forme;
    libelle = "dans l'app de la plateforme";
  }
  // The journal gets the short form, without query or fragment, while the opener receives the full
  // address.
  journal::ecrire(app, fmt::format("navigation : {} part {}", navigation::adresse_courte(navigation::texte_entier(a)), libelle));
  (void)app.ouvreur().ouvrir_adresse(a_ouvrir);
  return false;
}

}  // namespace vrix::main
