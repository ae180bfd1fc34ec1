/*
 * Tracks whether the service can be reached, judging by the outcome of requests, and reports each
 * change to the log and the windows. An outcome is classed as a loss or an answer: the first loss
 * stores a start instant, and the next answer removes it, measures the outage and launches a
 * session check. Being online is derived from that instant alone, so repeated outcomes of the same
 * kind change nothing. While cut off, the probe sends a request and feeds its outcome through the
 * same path. The remaining helpers word durations, statuses and transport errors.
 */
#include "service/reseau.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "service/journal.hpp"
#include "service/session.hpp"

namespace vrix::reseau {

namespace {

enum class Sens {
  Perte,      // the service could not be reached
  Reponse,    // the service answered, or the fault is the application's own
  SelonTete,  // lost before the answer's head arrived, an answer after it
};

struct Ligne {
  CURLcode code;
  Sens sens;
};

// Codes not listed are transport failures (TLS, sending, receiving, nothing
// received, a cut body): they depend on whether the head had arrived.
constexpr Ligne CLASSEMENT[] = {
    {CURLE_COULDNT_RESOLVE_PROXY, Sens::Perte},
    {CURLE_COULDNT_RESOLVE_HOST, Sens::Perte},
    {CURLE_COULDNT_CONNECT, Sens::Perte},
    {CURLE_OPERATION_TIMEDOUT, Sens::Perte},
    // A malformed request, a redirect loop, an undecodable body, our own
    // files and callbacks: the network is not at fault.
    {CURLE_UNSUPPORTED_PROTOCOL, Sens::Reponse},
    {CURLE_URL_MALFORMAT, Sens::Reponse},
    {CURLE_NOT_BUILT_IN, Sens::Reponse},
    {CURLE_BAD_FUNCTION_ARGUMENT, Sens::Reponse},
    {CURLE_FAILED_INIT, Sens::Reponse},
    {CURLE_OUT_OF_MEMORY, Sens::Reponse},
    {CURLE_TOO_MANY_REDIRECTS, Sens::Reponse},
    {CURLE_BAD_CONTENT_ENCODING, Sens::Reponse},
    {CURLE_WRITE_ERROR, Sens::Reponse},
    {CURLE_READ_ERROR, Sens::Reponse},
    {CURLE_ABORTED_BY_CALLBACK, Sens::Reponse},
    {CURLE_FILESIZE_EXCEEDED, Sens::Reponse},
};

}  // namespace

bool perte_reseau(const main::Issue& issue) {
  if (issue) return false;
  // Starting value for codes absent from the table. A receive error with status 0 is then a loss,
  // while the same error with status 200 is an answer.
  Sens sens = Sens::SelonTete;
  for (const auto& l : CLASSEMENT) {
    if (l.code == issue.error().code) sens = l.sens;
  }
  switch (sens) {
    case Sens::Perte: return true;
    case Sens::Reponse: return false;
    case Sens::SelonTete: return issue.error().statut == 0;
  }
  return true;
}

nlohmann::ordered_json en_json(const EtatReseau& etat) {
  nlohmann::ordered_json j;
  j["en_ligne"] = etat.en_ligne;
  // The key is present in both states: seconds while cut off, null otherwise.
  j["coupe_depuis"] = etat.coupe_depuis ? nlohmann::ordered_json(*etat.coupe_depuis) : nlohmann::ordered_json(nullptr);
  return j;
}

namespace {

std::uint64_t secondes_depuis(Appli& app, plateforme::Horloge::instant_t debut) {
  const auto ecart = std::chrono::duration_cast<std::chrono::seconds>(app.horloge().instant() - debut).count();
  // The cast drops fractions, so 59.9 seconds count as 59. A negative gap is clamped to 0 because
  // it would wrap to a huge number once unsigned.
  return ecart < 0 ? 0 : static_cast<std::uint64_t>(ecart);
}

// A failed send is ignored: the windows ask again with the command.
void emettre(Appli& app, std::string_view nom, const std::string& charge) {
  // Nothing may escape from here: in revenu, an exception would skip the launch of the session
  // check that follows.
  try {
    app.bureau().emettre(std::string(nom), charge);
  } catch (...) {
  }
}

}  // namespace

void observer(Appli& app, const main::Issue& issue) {
  if (perte_reseau(issue)) {
    perdu(app);
  } else {
    revenu(app);
  }
}

void perdu(Appli& app) {
  const auto maintenant = app.horloge().instant();
  // The test and the write share one call of avec, and a start already set is kept, so later
  // failures neither shorten the measured outage nor repeat the announcement. Logging and emitting
  // wait until avec has returned, since etat enters the same state again.
  const bool nouvelle = app.etat_ou_nouveau<Reseau>().avec([&](Reseau& r) {
    if (r.coupe_depuis) return false;
    r.coupe_depuis = maintenant;
    return true;
  });
  if (!nouvelle) return;
  journal::ecrire(app, "réseau perdu : la file attend, rien n'est abandonné");
  emettre(app, EVENEMENT, en_json(etat(app)).dump());
}

void revenu(Appli& app) {
  // Takes the start and clears it in one step, so an outage is closed by a single answer; the
  // others find nothing and return.
  auto debut = app.etat_ou_nouveau<Reseau>().avec([](Reseau& r) { return std::exchange(r.coupe_depuis, std::nullopt); });
  if (!debut) return;
  const std::uint64_t d = secondes_depuis(app, *debut);
  journal::ecrire(app, "réseau revenu après " + duree_coupure(d));
  // Built after the start was cleared, so the windows are told of the restored state. The duration
  // had to be computed beforehand from the extracted value.
  emettre(app, EVENEMENT, en_json(etat(app)).dump());
  // Launched rather than awaited, as this function is not a coroutine. The task holds a reference
  // to app, which must outlive it.
  app.lancer("reseau-session", verifier_session(app, d));
}

bool en_ligne(Appli& app) {
  return !app.etat_ou_nouveau<Reseau>().avec([](const Reseau& r) { return r.coupe_depuis.has_value(); });
}

EtatReseau etat(Appli& app) {
  auto debut = app.etat_ou_nouveau<Reseau>().avec([](const Reseau& r) { return r.coupe_depuis; });
  if (!debut) return {};
  // The second value is an elapsed time, not a date, so it grows from one call to the next during
  // an outage.
  return {false, secondes_depuis(app, *debut)};
}

// Adding half a unit before dividing rounds to the nearest: 90 gives "90 secondes", 91 gives 121 /
// 60 = "2 minutes", 5400 gives "90 minutes" and 5401 gives 7201 / 3600 = "2 heures". Minutes and
// hours therefore start at 2, which suits the fixed plural.
std::string duree_coupure(std::uint64_t d) {
  if (d <= 90) return std::to_string(d) + " secondes";
  if (d <= 5400) return std::to_string((d + 30) / 60) + " minutes";
  return std::to_string((d + 1800) / 3600) + " heures";
}

namespace {

struct Phrase {
  long statut;
  std::string_view texte;
};

constexpr Phrase PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A status missing from the table keeps its number: 404 gives "404 Not Found", 599 gives "599
// <unknown status code>".
std::string texte_statut(long statut) {
  for (const auto& p : PHRASES) {
    if (p.statut == statut) return std::to_string(statut) + " " + std::string(p.texte);
  }
  return std::to_string(statut) + " <unknown status code>";
}

// The transport detail goes to the log only; the caller gets a fixed sentence without it.
std::string erreur_site(Appli& app, const main::ErreurTransport& erreur) {
  journal::ecrire(app, "réseau : " + erreur.texte);
  return "Le site n'a pas répondu.";
}

asio::awaitable<void> verifier_session(Appli& app, std::uint64_t secondes) {
  // Measured before session_valable is called, because a renewal there would hide whether the
  // session had survived the outage. A missing session counts as not valid.
  const bool valide_avant = co_await app.bloquant([&app] {
    auto s = session::lire(app);
    return s && session::secondes_restantes(app, s->jeton) > 30;
  });
  auto s = co_await main::session_valable(app, 30);
  if (!s) {
    journal::ecrire(app, "réseau revenu mais session à renouveler : rien n'est perdu, la file attend");
  } else if (valide_avant) {
    journal::ecrire(app, "session encore valable après la coupure");
  } else {
    journal::ecrire(app, "session renouvelée après la coupure");
  }
  // Reading the session and the window's questions wait for the main thread.
  co_await app.bloquant([&app, valide_avant, secondes] {
    // Sent whatever the outcome above, including when no valid session could be obtained.
    emettre(app, session::EVENEMENT, session::en_json(session::etat(app)).dump());
    // The window is reloaded only if the session was already valid and the outage lasted at least
    // a minute: 59 seconds stops here, 60 goes on.
    if (!valide_avant || secondes < 60) return;
    std::shared_ptr<plateforme::Fenetre> fenetre;
    try {
      fenetre = app.bureau().fenetre(main::LIBELLE_PRINCIPALE);
    } catch (...) {
    }
    // Covers both a missing window and a lookup that threw, since the pointer stays null in that
    // case.
    if (!fenetre) return;
    bool focus = false;
    try {
      focus = fenetre->a_le_focus();
    } catch (...) {
      // A failed question counts as not focused.
    }
    // A focused window is left as it is, so a reload does not interrupt someone using it.
    if (focus) return;
    try {
      fenetre->recharger();
    } catch (...) {
    }
  });
}

// Does nothing while online. Otherwise an answer ends the outage through revenu, and another loss
// reaches perdu, which keeps the original start.
asio::awaitable<void> sonder(Appli& app) {
  if (en_ligne(app)) co_return;
  main::Requete r;
  r.url = app.reglages().site + std::string(CHEMIN_SONDE);
  r.limite = std::chrono::duration_cast<std::chrono::milliseconds>(LIMITE_SONDE);
  observer(app, co_await main::client_http(app).envoyer(std::move(r)));
}

}  // namespace vrix::reseau
