#include "tests/double/double_service.hpp"

#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "tests/double/double_interne.hpp"

namespace vrix::essai::double_service {

// Sweeps over the instants in time order and keeps the highest running count. Two requests seen
// over 0 to 5 and 2 to 3 give counts 1, 2, 1, 0, so the result is 2. An empty list gives 0.
std::size_t simultanees_max(const std::vector<RequeteVue>& vues) {
  // +1 at each arrival, -1 at each answer; an answer before an arrival at the same instant.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> bords;
  for (const auto& v : vues) {
    bords.emplace_back(v.arrivee, 1);
    bords.emplace_back(v.reponse, -1);
  }
  // Pairs compare by time and then by the integer, so at equal instants -1 sorts ahead of +1. Two
  // requests that merely touch are therefore not counted as overlapping.
  std::sort(bords.begin(), bords.end());
  std::size_t max = 0;
  long n = 0;
  for (const auto& [t, d] : bords) {
    n += d;
    // A request whose arrival and answer share one instant takes n down to -1 for a moment.
    // Without the clamp the cast to an unsigned type would turn that into a huge maximum.
    max = std::max(max, static_cast<std::size_t>(std::max(n, 0L)));
  }
  return max;
}

const char* nom_service(Service s) {
  switch (s) {
    case Service::Site: return "site";
    case Service::Rest: return "rest";
    case Service::Stockage: return "stockage";
    case Service::Controle: return "controle";
    default: return "tous";
  }
}

std::string SessionEmise::entete_cookie() const {
  std::string r;
  // The separator is added only once something has been written, so two cookies give "a=1; b=2"
  // and no cookies give an empty string.
  for (const auto& [n, v] : cookies) r += (r.empty() ? "" : "; ") + n + "=" + v;
  return r;
}

// ---- request handling ---------------------------------------------------

void DoubleService::Etat::servir(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* lecteur) {
  // Host names are compared in lower case and without their port, so "Site.Test:8443" becomes
  // "site.test". A value containing ']' is a bracketed IPv6 literal whose last colon may belong to
  // the address, so it is left whole.
  std::string hote = texte::minuscules_ascii(req.get_header_value("Host"));
  if (auto dp = hote.rfind(':'); dp != std::string::npos && hote.find(']') == std::string::npos)
    hote.resize(dp);
  Service s = classer(hote, req.path);

  RequeteVue vue;
  // Taken before the body is read and before any fault delay, so the time a slow upload or a
  // sleeping fault takes counts as part of the request.
  vue.arrivee = std::chrono::steady_clock::now();
  vue.service = s;
  vue.methode = req.method;
  vue.hote = hote;
  vue.chemin = req.path;
  vue.cible = req.target;
  // Names are lowered so that a test can look a header up whatever case the client sent. A header
  // sent twice ends up with a single entry.
  for (const auto& [k, v] : req.headers) vue.entetes[texte::minuscules_ascii(k)] = v;
  {
    std::lock_guard l(verrou);
    vue.numero = ++numero;
  }

  // First of three lookups, made before the body is read because the fault may have to cut the
  // upload. The cut is fixed here, so a fault found later by action or body cannot tear the
  // request.
  auto panne = prendre_panne(s, req.method, req.path);
  std::optional<std::size_t> coupe_requete = panne ? panne->p.couper_requete_apres : std::nullopt;

  std::string corps;
  bool coupee = false;
  bool entier = true;
  if (lecteur != nullptr) {
    // Reads the body piece by piece. With a cut at 10 bytes and pieces of 6 and 6, the second call
    // keeps only 4 bytes and returns false, which stops the read. A body of exactly 10 bytes
    // counts as cut too, while a shorter one arrives whole.
    entier = (*lecteur)([&](const char* d, std::size_t n) {
      if (coupe_requete && corps.size() + n >= *coupe_requete) {
        corps.append(d, *coupe_requete - corps.size());
        coupee = true;
        return false;
      }
      corps.append(d, n);
      return true;
    });
  } else {
    // Without a reader the library has already received the body, so there is nothing to stop
    // midway: any configured cut applies whatever the size.
    corps = req.body;
    coupee = coupe_requete.has_value();
  }
  // The size is recorded even when the body exceeds garde_journal and is left out of the log.
  vue.taille = corps.size();
  if (corps.size() <= garde_journal) vue.corps = corps;
  // A body that did not arrive whole is never acted on: the real store keeps
  // no torn part of a client that died mid-body. (A request that announces
  // no body has nothing to tear: its read only ends with the connection.)
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) entier = true;
  if (coupee || !entier) {
    // Logged before the cut: the client may count its requests as soon as it sees it.
    vue.coupee = true;
    noter(std::move(vue));
    if (coupee) couper(req);
    res.status = 500;
    return;
  }
  // Requests to the site can share one path and differ only by the "action" in their JSON body, so
  // a second lookup passes it. Parsing is told not to throw: a body that is not JSON yields a
  // discarded value, which is no object, and the lookup is skipped.
  if (!panne && s == Service::Site) {
    const json entree = json::parse(corps, nullptr, false);
    if (entree.is_object() && entree.contains("action") && entree["action"].is_string()) {
      const std::string action = entree["action"].get<std::string>();
      panne = prendre_panne(s, req.method, req.path, &action);
    }
  }
  if (!panne) panne = prendre_panne(s, req.method, req.path, nullptr, &corps);

  // The hook runs before the answer is computed, so what it changes is visible to the handler
  // below. This method holds no lock at this point, so the hook may call public methods that take
  // verrou, and other requests go on during the delay.
  if (panne && panne->p.pendant) panne->p.pendant();
  if (panne && panne->p.delai.count() > 0) std::this_thread::sleep_for(panne->p.delai);

  Reponse r;
  // A fault with a status replaces the service: aiguiller is not called and nothing is saved.
  // Without a status the request really takes effect and only its answer is spoiled, which lets a
  // test show a client a bad reply to a write that succeeded.
  if (panne && panne->statut) {
    r = reponse_panne(panne->p, *panne->statut);
  } else {
    try {
      r = aiguiller(s, req, corps);
    } catch (const std::exception& ex) {
      r = erreur_site(500, std::string("double : ") + ex.what());
    }
    // Reads are skipped because they are not expected to change state. Other methods save even
    // when the handler failed, since it may have changed something before throwing.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") sauver();
    if (panne && panne->p.corps == Panne::Corps::Html) {
      Reponse h = reponse_panne(panne->p, r.statut);
      r.corps = h.corps;
      r.type = h.type;
      // Clearing plage marks the body as no longer the ranged object, so it leaves whole further
      // down instead of being trimmed to the requested bytes.
      r.plage = false;
    } else if (panne && panne->p.corps == Panne::Corps::Texte) {
      r.corps = "ceci n'est pas du JSON";
      r.type = "text/plain; charset=utf-8";
      r.plage = false;
    }
  }
  if (panne && panne->p.ignorer_plage) r.plage = false;
  if (panne && panne->p.sans_etag) std::erase_if(r.entetes, [](const auto& e) { return e.first == "ETag"; });
  // Answers with a different slice than the one requested. For a 100-byte object, plage_depuis 50
  // and plage_octets 10 give "bytes 50-59/100"; without plage_octets the slice runs to the end,
  // 50-99. Only a single range with an explicit start qualifies, as httplib marks a suffix range
  // with a negative start.
  if (panne && (panne->p.plage_depuis || panne->p.plage_octets) && r.plage && req.ranges.size() == 1 &&
      req.ranges[0].first >= 0) {
    // Another part of the object than the one asked.
    const std::size_t taille = r.corps.size();
    const std::size_t depuis = panne->p.plage_depuis.value_or(static_cast<std::uint64_t>(req.ranges[0].first));
    // A start at or past the end leaves the answer as it was; it also keeps the subtraction below
    // from wrapping around.
    if (depuis < taille) {
      const std::size_t octets = std::min<std::uint64_t>(panne->p.plage_octets.value_or(taille), taille - depuis);
      r.entetes.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", depuis, depuis + octets - 1, taille));
      r.corps = r.corps.substr(depuis, octets);
      r.statut = 206;
      r.plage = false;
    }
  }
  // The callback receives the genuine answer as JSON and returns the altered one. Bodies that do
  // not parse pass through untouched, and a fault status excludes the rewrite because there is no
  // genuine answer then.
  if (panne && panne->p.reecrire && !(panne->statut)) {
    const json propre = json::parse(r.corps, nullptr, false);
    if (!propre.is_discarded()) r.corps = panne->p.reecrire(propre).dump();
  }
  // Comes after the other body changes, so a given body wins over them. It also applies on top of
  // a fault status, which is how the canned answers of reponse_site are delivered.
  if (panne && panne->p.corps_donne) {
    r.corps = *panne->p.corps_donne;
    r.type = panne->p.type_donne.value_or("application/json; charset=utf-8");
    r.entetes.insert(r.entetes.end(), panne->p.entetes_donnes.begin(), panne->p.entetes_donnes.end());
    r.plage = false;
  }
  if (panne && panne->p.retry_after) r.entetes.emplace_back("Retry-After", *panne->p.retry_after);
  if (s == Service::Rest) r.entetes.emplace_back("Access-Control-Allow-Origin", "*");
  // A body after a 204 would be read as the start of the next answer on a kept connection.
  const bool sans_corps = r.statut == 204 || r.statut == 304;

  for (auto& [k, v] : r.entetes) res.headers.emplace(k, v);
  // When the body is still the ranged object, httplib does the slicing. Status -1 is its "not set
  // yet" value and lets it pick the partial status itself, so the log entry has to be given 206 by
  // hand.
  bool auto_plage = r.plage && !req.ranges.empty();
  res.status = auto_plage ? -1 : r.statut;
  vue.statut = auto_plage ? 206 : r.statut;

  // httplib cuts every body to a requested range; answers that are not the
  // ranged object (errors, faults) go out whole, in chunks, as the real one does.
  bool hors_plage = !auto_plage && !req.ranges.empty() && req.method != "HEAD";
  std::optional<std::size_t> limite = panne ? panne->p.couper_reponse_apres : std::nullopt;
  if (sans_corps) {
    // httplib writes no Content-Length for these statuses when no body is set.
  } else if (panne && panne->p.corps_sans_fin) {
    res.status = r.statut;
    // The body, or a lone 'x' when it is empty, is doubled until it holds at least 64 KiB, so that
    // each write is large: one byte needs 16 doublings. The string is shared because the provider
    // runs after this method has returned.
    auto motif = std::make_shared<std::string>(r.corps.empty() ? std::string(1, 'x') : std::move(r.corps));
    while (motif->size() < 64 * 1024) *motif += *motif;
    // The provider never calls done, so the stream goes on until a write fails or the connection
    // closes.
    res.set_chunked_content_provider(r.type, [motif](std::size_t, httplib::DataSink& puits) {
      return puits.write(motif->data(), motif->size());
    });
  } else if (limite || hors_plage) {
    auto contenu = std::make_shared<std::string>(std::move(r.corps));
    // Counts bytes across calls of the provider, which is invoked again for each piece. It sits
    // behind a shared pointer so that copies of the lambda advance the same counter.
    auto envoye = std::make_shared<std::size_t>(0);
    const httplib::Request* requete = &req;
    auto ecrire = [contenu, envoye, limite, requete](std::size_t debut, std::size_t longueur,
                                                     httplib::DataSink& puits) {
      std::size_t n = std::min<std::size_t>(longueur, 16 * 1024);
      // With a limit of 20000, the first call sends 16384 bytes; the second would reach 32768, so
      // it sends the remaining 3616 and drops the connection. A limit larger than the body is not
      // reached, and the body goes out complete.
      if (limite && *envoye + n >= *limite) {
        n = *limite - *envoye;
        if (n > 0) puits.write(contenu->data() + debut, n);
        *envoye += n;
        couper(*requete);
        return false;
      }
      puits.write(contenu->data() + debut, n);
      *envoye += n;
      return true;
    };
    if (hors_plage) {
      // Chunked transfer has no announced length, so the end must be signalled with done once the
      // offset reaches the size. An empty body ends on the first call.
      res.set_chunked_content_provider(r.type, [contenu, ecrire](std::size_t debut, httplib::DataSink& puits) {
        if (debut >= contenu->size()) {
          puits.done();
          return true;
        }
        return ecrire(debut, contenu->size() - debut, puits);
      });
    } else {
      // The full size is announced here, so a client whose connection is cut early can tell that
      // bytes are missing.
      res.set_content_provider(contenu->size(), r.type, ecrire);
    }
    // Derived from the limit itself, because the provider that sends the bytes has not run yet
    // when the entry is logged.
    vue.coupee = limite.has_value();
  } else if (req.method == "HEAD") {
    // A HEAD answer carries the type and length that the same GET would have, with the body left
    // out, so the length is written by hand.
    res.set_header("Content-Type", r.type);
    res.set_header("Content-Length", std::to_string(r.corps.size()));
  } else {
    res.set_content(std::move(r.corps), r.type);
  }
  noter(std::move(vue));
}

// Exceptions are left to servir, which turns them into a 500. A host that matches no service gets
// 421, which shows a misrouted client more clearly than a 404 would.
Reponse DoubleService::Etat::aiguiller(Service s, const httplib::Request& req, const std::string& corps) {
  switch (s) {
    case Service::Controle: return controle(req, corps);
    case Service::Site: return site(req, corps);
    case Service::Rest: return rest(req, corps);
    case Service::Stockage: return stockage(req, corps);
    default: return {421, "hôte inconnu du double", "text/plain; charset=utf-8"};
  }
}

// ---- public face ----------------------------------------------------------

namespace {

// The service's tables, the columns its clients name, and the foreign keys
// that embeds go through (the key of `enfant`.`colonne` is named
// "<enfant>_<colonne>_fkey", as the site's own queries hint them).
void declarer_schema(BaseRest& b) {
  // The relations declared further down use columns named here, so renaming a column means
  // changing both places.
  const std::map<std::string, std::vector<std::string>> tables = {
      {"projects", {"id", "slug", "org_id", "folder_id", "parent_id", "release_date", "title", "created_at", "updated_at",
                    "deleted_at", "bac", "instrus"}},
      {"files", {"id", "project_id", "folder_id", "name", "nom_disque", "kind", "size_bytes", "storage_path",
                 "current_version", "created_at", "updated_at", "deleted_at"}},
      {"file_versions",
       {"id", "file_id", "version_no", "size_bytes", "contenu_sha256", "empreinte", "storage_path", "created_at"}},
      {"file_folders", {"id", "project_id", "parent_id", "name", "created_at", "deleted_at"}},
      {"project_folders", {"id", "org_id", "owner_id", "parent_id", "name", "created_at", "deleted_at"}},
      {"organizations", {"id", "name", "kind"}},
      {"organization_members", {"id", "org_id", "user_id", "role", "status"}},
      {"contacts", {"id", "name"}},
      {"project_contacts", {"id", "project_id", "contact_id"}},
      {"notifications", {"id", "user_id", "type", "title", "body", "link", "created_at", "read_at"}},
      {"bookings", {"id", "org_id", "project_id", "starts_at", "annulee_le", "created_at"}},
      {"booking_projects", {"id", "booking_id", "project_id"}},
      {"sessions_en_etoile", {"id", "project_id", "cle", "sorte", "file_id"}},
      {"scene_sets", {"id", "lignes"}},
      {"evenements_projet",
       {"id", "org_id", "project_id", "objet", "objet_id", "action", "avant", "apres", "created_at"}},
      {"profiles", {"id", "email"}},
      // What the application's reports leave on the site.
      {"etat_montee", {"id", "org_id", "org", "projet", "dossier", "fichiers", "octets", "montes", "octets_montes",
                       "echecs", "etat", "motif", "quand", "updated_at"}},
      {"non_montes", {"id", "project_id", "fichiers", "updated_at"}},
      {"erreurs_radivo", {"id", "user_id", "version", "systeme", "ligne", "created_at"}},
      {"reglages_projets", {"id", "project_id", "import_auto", "reessayer_demande_le"}},
  };
  for (const auto& [t, colonnes] : tables) b.declarer_colonnes(t, colonnes);
  // Arguments are the referenced table, the table holding the key, and the key column: this one
  // gives the hint name "projects_org_id_fkey". Bookings reach projects through booking_projects;
  // their own project_id column has no relation declared.
  b.declarer_relation("organizations", "projects", "org_id");
  b.declarer_relation("project_folders", "projects", "folder_id");
  b.declarer_relation("projects", "files", "project_id");
  b.declarer_relation("file_folders", "files", "folder_id");
  b.declarer_relation("files", "file_versions", "file_id");
  b.declarer_relation("projects", "file_folders", "project_id");
  b.declarer_relation("organizations", "organization_members", "org_id");
  b.declarer_relation("projects", "project_contacts", "project_id");
  b.declarer_relation("contacts", "project_contacts", "contact_id");
  b.declarer_relation("bookings", "booking_projects", "booking_id");
  b.declarer_relation("projects", "booking_projects", "project_id");
}

}  // namespace

// The secret must be set before the anonymous key is signed with it. An empty option gets a random
// secret made of two UUIDs, and garder_cle is called only in that case.
DoubleService::DoubleService(Options options) : e_(std::make_unique<Etat>()) {
  declarer_schema(e_->base);
  e_->o = std::move(options);
  e_->base.regler_lignes_max(e_->o.lignes_max);
  e_->seuil_simple = e_->o.seuil_simple;
  // The state points back to this object, so the object must stay at the same address as long as
  // the state lives.
  e_->proprietaire = this;
  e_->secret = e_->o.secret.empty() ? uuid_aleatoire() + uuid_aleatoire() : e_->o.secret;
  // The clock is read from the system once and then stands still; in this code only regler_horloge
  // and avancer move it. Token expiry therefore depends on the test and not on elapsed time.
  e_->horloge = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t t = e_->horloge.load();
  if (e_->o.secret.empty()) e_->garder_cle(t);
  e_->cle_anon = signer_jwt(
      {{"iss", "supabase"}, {"ref", e_->o.reference}, {"role", "anon"}, {"iat", t}, {"exp", t + 10LL * 365 * 86400}},
      e_->secret);
}

// Joins the listening thread before the state it refers to is destroyed. Calling arreter by hand
// beforehand is fine, since a second call finds no server and has little left to do.
DoubleService::~DoubleService() { arreter(); }

// Loads saved state, makes certificates if there are none yet, binds the HTTPS port, starts the
// listening thread, then opens the realtime channel, which needs the certificates. A call while a
// server exists does nothing and reports success.
Resultat<void> DoubleService::demarrer() {
  Etat& e = *e_;
  if (e.serveur) return {};
  e.charger();
  // A cut connection must not kill the process that hosts the double.
  std::signal(SIGPIPE, SIG_IGN);
  // Started again, it keeps its authority and its ports, as a service that
  // comes back: a running client still trusts it and still reaches it.
  if (e.certs.ac.empty()) {
    auto c = generer_certificats(e.o.dossier_certificats,
                                 {e.o.hote_site, "*." + e.o.domaine, e.o.hote_stockage, "localhost"}, {"127.0.0.1"});
    if (!c) return Erreur(c.error());
    e.certs = *c;
  }

  // The memory BIO only reads from the PEM string without copying it, so the string must outlive
  // the BIO; it does, being held in the state.
  BIO* bc = BIO_new_mem_buf(e.certs.certificat_pem.data(), static_cast<int>(e.certs.certificat_pem.size()));
  X509* x = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
  BIO_free(bc);
  BIO* bk = BIO_new_mem_buf(e.certs.cle_pem.data(), static_cast<int>(e.certs.cle_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
  BIO_free(bk);
  if (x == nullptr || k == nullptr) return Erreur("certificat du double illisible");
  e.serveur = std::make_unique<httplib::SSLServer>(x, k);
  // The TLS context holds its own references to the certificate and key, so these two can be
  // released once the server is built.
  X509_free(x);
  EVP_PKEY_free(k);
  if (!e.serveur->is_valid()) return Erreur("serveur HTTPS du double invalide");

  httplib::SSLServer& s = *e.serveur;
  // httplib keeps a worker busy for the whole life of a connection, so 32 bounds the connections
  // served at once. The short keep-alive timeout gives a worker back two seconds after its client
  // falls silent.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_timeout(2);
  // The store keeps a connection for many requests; the library's default of
  // five would make every client pay a TLS handshake every few files.
  s.set_keep_alive_max_count(1000);
  // Head and body go out in separate writes: without this, Nagle and the
  // client's delayed acknowledgement add some 40 ms to every answer.
  s.set_tcp_nodelay(true);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
  auto simple = [&e](const httplib::Request& req, httplib::Response& res) { e.servir(req, res, nullptr); };
  auto lu = [&e](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    e.servir(req, res, &r);
  };
  const std::string tout = ".*";
  // One pattern matches any path because servir does the routing itself. HEAD needs no
  // registration, as httplib sends it to the GET handlers.
  s.Get(tout, simple);
  s.Options(tout, simple);
  // Handlers with a reader receive the body as a stream, which is what allows an upload to be cut
  // midway. The plain handlers registered after them take the requests for which the library does
  // not expect a body.
  s.Post(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Put(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Patch(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Delete(tout, httplib::Server::HandlerWithContentReader(lu));
  s.Post(tout, httplib::Server::Handler(simple));
  s.Put(tout, httplib::Server::Handler(simple));
  s.Patch(tout, httplib::Server::Handler(simple));
  s.Delete(tout, httplib::Server::Handler(simple));

  // A port set in the options comes first, then the one used before a restart, then any free one.
  // A wanted port that is taken is an error, not a reason to choose another, since clients may
  // already hold the address.
  const int voulu = e.o.port > 0 ? e.o.port : e.port;
  if (voulu > 0) {
    e.port = s.bind_to_port("127.0.0.1", voulu) ? voulu : -1;
  } else {
    e.port = s.bind_to_any_port("127.0.0.1");
  }
  if (e.port <= 0) return Erreur("le double n'a pas pu écouter sur 127.0.0.1");
  // The port is bound before the thread starts, so it is known when this method returns. The flag
  // raised after listening ends lets arreter stop waiting for a server that will not run.
  e.fil = std::thread([&s, &e] {
    s.listen_after_bind();
    e.ecoute_finie = true;
  });

  // The channel accepts the exact anonymous key and checks user tokens against the same secret and
  // clock as the rest, so moving the clock also affects checks made there. The callbacks refer to
  // the state, which owns the channel and outlives it.
  e.temps_reel = std::make_unique<TempsReel>(TempsReel::Config{
      e.certs.certificat_pem, e.certs.cle_pem, [&e](std::string_view cle) { return cle == e.cle_anon; },
      [&e](std::string_view j) { return verifier_jwt(j, e.secret, e.horloge.load()); }});
  // Its old port when it is free again, else any.
  const int wss = e.port_wss > 0 ? e.temps_reel->demarrer(e.port_wss) : 0;
  // Unlike the HTTPS port, a busy old port falls back to any free one here.
  e.port_wss = wss > 0 ? wss : e.temps_reel->demarrer();
  if (e.port_wss <= 0) return Erreur("le canal temps réel du double n'a pas pu écouter");
  return {};
}

// The HTTPS server is destroyed so that demarrer can build a new one, while the certificates and
// port numbers stay for it to reuse. The realtime object also stays, so its received messages can
// still be read after the stop.
void DoubleService::arreter() {
  Etat& e = *e_;
  if (e.temps_reel) e.temps_reel->arreter();
  if (e.serveur) {
    // A stop that comes before the listening thread has started is lost, and
    // that thread would then wait in accept for ever.
    while (!e.serveur->is_running() && !e.ecoute_finie) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e.serveur->stop();
    if (e.fil.joinable()) e.fil.join();
    e.serveur.reset();
    // Saved after the join, when no request handler can still be changing the state.
    e.sauver();
  }
}

int DoubleService::port() const { return e_->port; }
int DoubleService::port_wss() const { return e_->port_wss; }
std::string DoubleService::site() const { return "https://" + e_->o.hote_site + ":" + std::to_string(e_->port); }
std::string DoubleService::hote_rest() const { return e_->hote_rest(); }
std::string DoubleService::adresse_rest() const { return "https://" + e_->hote_rest() + "/rest/v1"; }
std::string DoubleService::adresse_temps_reel() const {
  return "wss://" + e_->hote_rest() + "/realtime/v1/websocket";
}
std::filesystem::path DoubleService::ac() const { return e_->certs.ac; }
const std::string& DoubleService::reference() const { return e_->o.reference; }
const std::string& DoubleService::cle_anon() const { return e_->cle_anon; }
const std::string& DoubleService::secret() const { return e_->secret; }

std::map<std::string, std::string> DoubleService::variables_essai() const {
  std::string vers = "127.0.0.1:" + std::to_string(e_->port);
  std::string hotes = hote_rest() + ":443=" + vers + "," + e_->o.hote_stockage + ":443=" + vers + ",wss://" +
                      hote_rest() + ":443=127.0.0.1:" + std::to_string(e_->port_wss);
  return {{"VRIX_TEST_SITE", site()},
          {"VRIX_TEST_DOMAINE", e_->o.domaine},
          {"VRIX_TEST_REFERENCE", e_->o.reference},
          {"VRIX_TEST_AC", e_->certs.ac.string()},
          {"VRIX_TEST_HOTES", hotes}};
}

// Built from the same variables that another process would be given, so a client configured in
// this process and one started with those variables reach the same addresses.
Reglages DoubleService::reglages() const {
  auto v = variables_essai();
  Reglages r = Reglages::de_construction();
  r.site = v["VRIX_TEST_SITE"];
  r.domaine_supabase = v["VRIX_TEST_DOMAINE"];
  r.reference = v["VRIX_TEST_REFERENCE"];
  r.ac_essai = e_->certs.ac;
  r.hotes = Reglages::lire_hotes(v["VRIX_TEST_HOTES"]);
  return r;
}

// Entries follow curl's connect-to form, host:port:target:port. The realtime channel is not
// listed.
std::vector<std::string> DoubleService::connexions_curl() const {
  std::string vers = "127.0.0.1:" + std::to_string(e_->port);
  return {hote_rest() + ":443:" + vers, e_->o.hote_stockage + ":443:" + vers};
}

std::int64_t DoubleService::maintenant() const { return e_->horloge.load(); }
void DoubleService::regler_horloge(std::int64_t secondes) { e_->horloge = secondes; }
void DoubleService::avancer(std::int64_t secondes) { e_->horloge += secondes; }

std::string DoubleService::jeton(const Utilisateur& u, std::int64_t duree) const { return e_->jeton(u, duree); }
SessionEmise DoubleService::session(const Utilisateur& u, std::int64_t duree, FormeCookie forme,
                                   std::size_t longueur_morceau) const {
  return e_->session(u, duree, forme, longueur_morceau);
}
void DoubleService::autoriser_code(const std::string& code, const Utilisateur& u) {
  std::lock_guard l(e_->verrou);
  e_->codes[code] = u;
}
// Both values change under one lock because they describe a single cookie layout.
void DoubleService::regler_cookie(FormeCookie forme, std::size_t longueur_morceau) {
  std::lock_guard l(e_->verrou);
  e_->forme = forme;
  e_->longueur_morceau = longueur_morceau;
}

BaseRest& DoubleService::base() { return e_->base; }

void DoubleService::ajouter(const std::string& table, const nlohmann::json& lignes) {
  // A single row is wrapped in an array so that the insert and the pushes below handle one shape.
  json tableau = lignes.is_array() ? lignes : json::array({lignes});
  e_->base.ajouter(table, tableau);
  // Rows are pushed after the insert, so a client that reads back on the event finds them. They go
  // out as the caller gave them, and before the first start nothing is pushed.
  if (e_->temps_reel)
    for (const auto& l : tableau) e_->temps_reel->pousser(table, l);
}

// Leaves any signature declared earlier under this name in place; the overload with arguments
// replaces it.
void DoubleService::procedure(const std::string& nom, Procedure p) {
  std::lock_guard l(e_->verrou);
  e_->procedures[nom] = std::move(p);
}
void DoubleService::procedure(const std::string& nom, std::vector<std::string> arguments, Procedure p) {
  std::lock_guard l(e_->verrou);
  e_->procedures[nom] = std::move(p);
  // Stored as a set, so the order of the argument names and repeated names do not matter.
  e_->signatures[nom] = std::set<std::string>(arguments.begin(), arguments.end());
}
void DoubleService::reponse_procedure(const std::string& nom, int statut, nlohmann::json corps,
                                      std::optional<std::vector<std::string>> arguments) {
  std::lock_guard l(e_->verrou);
  e_->reponses[nom] = {statut, std::move(corps)};
  // Without arguments, a signature already declared for the name is kept.
  if (arguments) e_->signatures[nom] = std::set<std::string>(arguments->begin(), arguments->end());
}
// Clears the handler, the canned answer and the signature together. The recorded calls remain
// readable through appels.
void DoubleService::oublier_procedure(const std::string& nom) {
  std::lock_guard l(e_->verrou);
  e_->procedures.erase(nom);
  e_->reponses.erase(nom);
  e_->signatures.erase(nom);
}
void DoubleService::regler_lignes_max(std::optional<std::size_t> lignes_max) {
  e_->base.regler_lignes_max(lignes_max);
}
// Returns a copy, so the caller can walk through it while requests add more calls. A name that was
// never called gives an empty list.
std::vector<nlohmann::json> DoubleService::appels(const std::string& nom) const {
  std::lock_guard l(e_->verrou);
  auto it = e_->appels.find(nom);
  return it == e_->appels.end() ? std::vector<nlohmann::json>{} : it->second;
}
namespace {

// The path as a pattern that matches only itself.
std::string motif_exact(const std::string& chemin) {
  // Each character with a meaning in a regular expression gets a backslash: "/a.b" becomes
  // "\/a\.b", which no longer matches "/axb".
  std::string m;
  for (const char c : chemin) {
    if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) m += '\\';
    m += c;
  }
  return m;
}

}  // namespace

// A canned answer is stored as a fault with a fixed status, body and type. Calling again for the
// same path replaces the earlier one, and adding at the back keeps these entries behind the
// ordinary faults.
void DoubleService::reponse_site(const std::string& chemin, int statut, std::string type, std::string octets,
                                 std::vector<std::pair<std::string, std::string>> entetes) {
  Panne p;
  p.service = Service::Site;
  p.chemin = motif_exact(chemin);
  p.statuts = {statut};
  p.corps_donne = std::move(octets);
  p.type_donne = std::move(type);
  p.entetes_donnes = std::move(entetes);
  p.fois = -1;
  Etat::PanneActive a{p, std::regex(p.chemin, std::regex::ECMAScript), 0, chemin};
  std::lock_guard l(e_->verrou);
  std::erase_if(e_->pannes, [&](const Etat::PanneActive& x) { return x.reponse_site == chemin; });
  e_->pannes.push_back(std::move(a));
}

void DoubleService::oublier_reponse_site(const std::string& chemin) {
  std::lock_guard l(e_->verrou);
  // Compares with the path as it was given, not with the escaped pattern. Ordinary faults carry no
  // such path, so they are not touched.
  std::erase_if(e_->pannes, [&](const Etat::PanneActive& x) { return x.reponse_site == chemin; });
}

void DoubleService::interdire_projet(const std::string& projet) {
  std::lock_guard l(e_->verrou);
  e_->projets_interdits.insert(projet);
}

void DoubleService::tenir_verrou(const std::string& projet, const std::string& appareil,
                                 const std::string& logiciel) {
  std::lock_guard l(e_->verrou);
  // Replaces any holder already recorded for the project, and dates the lock by the double's clock
  // so that tests can age it.
  e_->verrous[projet] = VerrouTenu{appareil, logiciel, date_iso(e_->horloge.load()), ""};
}

std::optional<VerrouTenu> DoubleService::verrou(const std::string& projet) const {
  std::lock_guard l(e_->verrou);
  auto it = e_->verrous.find(projet);
  if (it == e_->verrous.end()) return std::nullopt;
  return it->second;
}

void DoubleService::organisation_des_projets(const std::string& org) {
  std::lock_guard l(e_->verrou);
  e_->org_des_projets = org;
}

std::optional<ObjetStocke> DoubleService::objet(const std::string& chemin) const {
  auto o = e_->lire_objet(chemin);
  if (!o) return std::nullopt;
  return ObjetStocke{o->size(), sha256_hexa(*o)};
}
// A missing object and an empty one both give an empty string; objet tells them apart.
std::string DoubleService::contenu_objet(const std::string& chemin) const {
  auto o = e_->lire_objet(chemin);
  return o ? *o : std::string{};
}
void DoubleService::deposer_objet(const std::string& chemin, std::string octets) {
  e_->stocker(chemin, std::move(octets));
}
// Empties the object map only. Table rows that name those paths stay in the base.
void DoubleService::vider_objets() {
  std::lock_guard l(e_->verrou);
  e_->objets.clear();
}
void DoubleService::regler_seuil_simple(std::uint64_t octets) { e_->seuil_simple = octets; }
std::string DoubleService::publier_fichier(const std::string& projet, const std::string& nom, std::string octets) {
  std::string chemin = e_->nouveau_chemin(projet, nom);
  // The digest and the size are taken before the octets are moved into the store, as the string
  // can no longer be relied on afterwards. The object is stored before the row is written, so a
  // listed file already has its content.
  std::string sha = sha256_hexa(octets);
  std::uint64_t taille = octets.size();
  e_->stocker(chemin, std::move(octets));
  return e_->inscrire(projet, nom, chemin, taille, sha, std::nullopt, std::nullopt, "piste")->file_id;
}
std::optional<std::uint64_t> DoubleService::publier_version(const std::string& fichier, std::string octets) {
  const auto f = e_->fichier(fichier, std::nullopt);
  // An unknown file ends the call before anything is stored. Otherwise the new version keeps the
  // project, name and kind of the existing file.
  if (!f) return std::nullopt;
  const std::string projet = f->first.value("project_id", "");
  const std::string nom = f->first.value("name", "");
  std::string chemin = e_->nouveau_chemin(projet, nom);
  std::string sha = sha256_hexa(octets);
  const std::uint64_t taille = octets.size();
  e_->stocker(chemin, std::move(octets));
  const auto i = e_->inscrire(projet, nom, chemin, taille, sha, fichier, std::nullopt, f->first.value("kind", "piste"));
  if (!i) return std::nullopt;
  return static_cast<std::uint64_t>(i->version);
}
std::string DoubleService::adresse_signee(const std::string& methode, const std::string& chemin,
                                          const std::vector<std::pair<std::string, std::string>>& parametres,
                                          std::int64_t duree) const {
  return e_->adresse_signee(methode, chemin, parametres, duree);
}

void DoubleService::ajouter_panne(Panne p) {
  Etat::PanneActive a{std::move(p), std::nullopt, 0, std::nullopt};
  // The pattern is compiled before the lock is taken and before the list changes, so an invalid
  // one throws and leaves the faults as they were. An empty path gets no pattern.
  if (!a.p.chemin.empty()) a.motif.emplace(a.p.chemin, std::regex::ECMAScript);
  std::lock_guard l(e_->verrou);
  // Before the canned answers, which hold for every request at their path.
  auto avant = std::find_if(e_->pannes.begin(), e_->pannes.end(),
                            [](const Etat::PanneActive& x) { return x.reponse_site.has_value(); });
  // Faults keep the order in which they were added: with A and a canned answer in the list, adding
  // B gives A, B, canned.
  e_->pannes.insert(avant, std::move(a));
}
// Removes the ordinary faults and keeps the canned answers, which only oublier_reponse_site
// withdraws.
void DoubleService::vider_pannes() {
  std::lock_guard l(e_->verrou);
  std::erase_if(e_->pannes, [](const Etat::PanneActive& x) { return !x.reponse_site; });
}
std::vector<RequeteVue> DoubleService::journal() const {
  std::lock_guard l(e_->verrou);
  return e_->journal;
}
void DoubleService::vider_journal() {
  std::lock_guard l(e_->verrou);
  // The request counter is not reset, so numbers go on rising across a cleared log.
  e_->journal.clear();
}

void DoubleService::pousser_notification(const nlohmann::json& ligne) {
  // Sends the event without adding a row to the base, unlike ajouter, so a client that then reads
  // the table will not find it there.
  if (e_->temps_reel) e_->temps_reel->pousser("notifications", ligne);
}
void DoubleService::fermer_canaux() {
  if (e_->temps_reel) e_->temps_reel->fermer_canaux();
}
// The pointer is null before the first start and stays owned by the state. A restart builds a new
// channel, so a pointer obtained earlier must not be used after it.
double_service::TempsReel* DoubleService::temps_reel() { return e_->temps_reel.get(); }
void DoubleService::refuser_jonctions(bool refuser) {
  if (e_->temps_reel) e_->temps_reel->refuser_jonctions(refuser);
}
std::size_t DoubleService::canaux_joints() const { return e_->temps_reel ? e_->temps_reel->canaux_joints() : 0; }
bool DoubleService::attendre_canaux(std::size_t n, std::chrono::milliseconds limite) const {
  // Returns false at once when no channel exists, without waiting for the time limit.
  return e_->temps_reel && e_->temps_reel->attendre_canaux(n, limite);
}
std::vector<nlohmann::json> DoubleService::messages_temps_reel() const {
  return e_->temps_reel ? e_->temps_reel->messages_recus() : std::vector<nlohmann::json>{};
}

}  // namespace vrix::essai::double_service
