// Asio's reactor, once inlined here, trips g++ 12's null-dereference analysis
// on its own internals (first included through our header); the warning is
// reported there, so it is switched off for the headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "service/client_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "reglages_construction.hpp"
#pragma GCC diagnostic pop

namespace vrix::main {

namespace {

constexpr long TAMPON_FICHIER = 512 * 1024;

std::string sans_fin_de_ligne(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string erreur_systeme(std::string_view quoi, int numero) {
  return std::string(quoi) + " : " + std::strerror(numero);
}

using Magasin = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

Magasin magasin_vide() {
  Magasin m(X509_STORE_new(), &X509_STORE_free);
  if (!m) throw std::runtime_error("X509_STORE_new");
  // As curl sets on the store it would have filled itself.
  X509_STORE_set_flags(m.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return m;
}

// curl's default authorities (its bundle file and folder), parsed once per
// process: parsing the bundle takes tens of milliseconds, and hundreds under
// load, which curl would otherwise spend in the first handshake of each client.
struct AutoritesSysteme {
  Magasin fichier{nullptr, &X509_STORE_free};  // the bundle alone
  Magasin defaut{nullptr, &X509_STORE_free};   // the bundle, then the folder
};

void copier_certificats(X509_STORE* de, X509_STORE* vers) {
  STACK_OF(X509_OBJECT)* objets = X509_STORE_get0_objects(de);
  for (int i = 0; i < sk_X509_OBJECT_num(objets); ++i) {
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objets, i))) X509_STORE_add_cert(vers, c);
  }
}

const AutoritesSysteme& autorites_systeme() {
  static const AutoritesSysteme a = [] {
    std::string fichier, dossier;
    if (CURL* e = curl_easy_init()) {
      char* chemin = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &chemin) == CURLE_OK && chemin != nullptr) fichier = chemin;
      chemin = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &chemin) == CURLE_OK && chemin != nullptr) dossier = chemin;
      curl_easy_cleanup(e);
    }
    AutoritesSysteme r{magasin_vide(), magasin_vide()};
    // An unreadable bundle trusts nothing from it: every server is refused.
    if (!fichier.empty()) X509_STORE_load_file(r.fichier.get(), fichier.c_str());
    copier_certificats(r.fichier.get(), r.defaut.get());
    // The folder is only looked up by name during a handshake: nothing is read here.
    if (!dossier.empty()) X509_STORE_load_path(r.defaut.get(), dossier.c_str());
    ERR_clear_error();
    return r;
  }();
  return a;
}

// What one request carries through curl's callbacks.
struct Transfert {
  CURL* easy = nullptr;
  Requete requete;
  std::function<void(Issue)> rappel;
  curl_slist* entetes = nullptr;
  char erreur[CURL_ERROR_SIZE] = {};
  std::optional<std::string> erreur_locale;  // our own failure (a file, a callback)
  std::error_code erreur_disque;             // the answer's file

  // The body sent: position in the memory body, or the file chunk being handed over.
  std::uint64_t envoyes = 0;
  std::string morceau;
  std::size_t dans_morceau = 0;

  // The answer.
  Entetes bloc;  // headers of the header block being read
  bool tete_finie = false;
  Tete tete;
  std::optional<std::uint64_t> total;
  std::string corps;
  std::uint64_t recus = 0;
  int sortie = -1;

  ~Transfert() {
    if (sortie >= 0) ::close(sortie);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(entetes);
  }

  // A caller's callback that throws stops this request only.
  template <class F>
  bool proteger(F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      erreur_locale = std::string("rappel : ") + e.what();
    } catch (...) {
      erreur_locale = "rappel : exception inconnue";
    }
    return false;
  }

  bool fin_de_tete() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers (100 Continue) and a proxy's CONNECT answer come first.
    if (code < 200) {
      bloc.clear();
      return true;
    }
    tete_finie = true;
    tete.statut = code;
    tete.entetes = std::move(bloc);
    bloc.clear();
    curl_off_t longueur = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &longueur);
    if (longueur >= 0) total = static_cast<std::uint64_t>(longueur);
    if (requete.a_la_tete && !proteger([&] { requete.a_la_tete(tete); })) return false;
    if (requete.fichier_reponse && reussie(code)) {
      sortie = ::open(requete.fichier_reponse->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (sortie < 0) {
        erreur_disque = {errno, std::system_category()};
        erreur_locale = erreur_systeme("ouverture de " + requete.fichier_reponse->string(), errno);
        return false;
      }
    }
    return true;
  }

  static size_t sur_entete(char* d, size_t, size_t n, void* u) {
    auto* t = static_cast<Transfert*>(u);
    if (t->tete_finie) return n;  // trailers
    std::string ligne = sans_fin_de_ligne(std::string_view(d, n));
    if (ligne.starts_with("HTTP/")) {
      t->bloc.clear();
    } else if (ligne.empty()) {
      if (!t->fin_de_tete()) return 0;
    } else if (auto dp = ligne.find(':'); dp != std::string::npos) {
      std::string valeur = ligne.substr(dp + 1);
      valeur.erase(0, valeur.find_first_not_of(" \t"));
      t->bloc.emplace_back(ligne.substr(0, dp), std::move(valeur));
    }
    return n;
  }

  static size_t sur_donnees(char* d, size_t, size_t n, void* u) {
    auto* t = static_cast<Transfert*>(u);
    if (t->sortie >= 0) {
      for (size_t fait = 0; fait < n;) {
        ssize_t k = ::write(t->sortie, d + fait, n - fait);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          const int numero = k < 0 ? errno : EIO;
          t->erreur_disque = {numero, std::system_category()};
          t->erreur_locale = erreur_systeme("écriture de " + t->requete.fichier_reponse->string(), numero);
          return 0;
        }
        fait += static_cast<size_t>(k);
      }
      if (t->requete.ecrit &&
          !t->proteger([&] { t->requete.ecrit(std::span(reinterpret_cast<const unsigned char*>(d), n)); }))
        return 0;
    } else {
      if (n > t->requete.plafond_memoire - std::min<std::uint64_t>(t->corps.size(), t->requete.plafond_memoire)) {
        t->erreur_locale = "réponse trop grande : plus de " + std::to_string(t->requete.plafond_memoire) +
                           " octets à garder en mémoire";
        return 0;
      }
      t->corps.append(d, n);
    }
    t->recus += n;
    if (t->requete.progression && !t->proteger([&] { t->requete.progression(t->recus, t->total); })) return 0;
    return n;
  }

  static size_t sur_lecture(char* d, size_t taille, size_t nombre, void* u) {
    auto* t = static_cast<Transfert*>(u);
    const size_t place = taille * nombre;
    if (auto* texte = std::get_if<std::string>(&t->requete.corps)) {
      size_t k = std::min<size_t>(place, texte->size() - t->envoyes);
      std::memcpy(d, texte->data() + t->envoyes, k);
      t->envoyes += k;
      return k;
    }
    auto& f = std::get<CorpsFichier>(t->requete.corps);
    if (t->dans_morceau == t->morceau.size()) {
      // The next chunk, read whole before curl gets any of it.
      if (t->envoyes >= f.octets) return 0;
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(std::max<size_t>(f.morceau, 1), f.octets - t->envoyes));
      t->morceau.resize(n);
      t->dans_morceau = 0;
      for (size_t lu = 0; lu < n;) {
        ssize_t k = ::pread(f.descripteur, t->morceau.data() + lu, n - lu,
                            static_cast<off_t>(f.depuis + t->envoyes + lu));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          t->erreur_locale = k == 0 ? std::string("lecture du corps : fichier trop court")
                                    : erreur_systeme("lecture du corps", errno);
          t->morceau.clear();
          return CURL_READFUNC_ABORT;
        }
        lu += static_cast<size_t>(k);
      }
    }
    size_t k = std::min(place, t->morceau.size() - t->dans_morceau);
    std::memcpy(d, t->morceau.data() + t->dans_morceau, k);
    t->dans_morceau += k;
    t->envoyes += k;
    if (t->dans_morceau == t->morceau.size() && f.apres_morceau &&
        !t->proteger([&] { f.apres_morceau(t->envoyes); }))
      return CURL_READFUNC_ABORT;
    return k;
  }

  // A request sent again on a fresh connection starts its body over.
  static int sur_retour(void* u, curl_off_t position, int origine) {
    auto* t = static_cast<Transfert*>(u);
    if (origine != SEEK_SET || position < 0) return CURL_SEEKFUNC_CANTSEEK;
    t->envoyes = static_cast<std::uint64_t>(position);
    t->morceau.clear();
    t->dans_morceau = 0;
    return CURL_SEEKFUNC_OK;
  }

  Issue issue(CURLcode code) {
    if (code == CURLE_OK) {
      Reponse r;
      if (!tete_finie) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &tete.statut);
      static_cast<Tete&>(r) = std::move(tete);
      r.corps = std::move(corps);
      r.octets_recus = recus;
      curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &r.connexions_ouvertes);
      return r;
    }
    ErreurTransport e;
    e.code = code;
    e.texte = erreur_locale ? *erreur_locale : erreur[0] != '\0' ? std::string(erreur) : curl_easy_strerror(code);
    e.statut = tete_finie ? tete.statut : 0;
    e.disque = erreur_disque;
    return std::unexpected(std::move(e));
  }
};

}  // namespace

std::optional<std::string> Tete::entete(std::string_view nom) const {
  for (const auto& [n, v] : entetes) {
    if (texte::minuscules_ascii(n) == texte::minuscules_ascii(nom)) return v;
  }
  return std::nullopt;
}

// The multi handle and what watches its sockets and its timer. Everything
// here runs on one strand of the main runtime: curl's multi interface is not
// thread-safe.
struct ClientHttp::Moteur {
  // One socket curl asked us to watch.
  struct Prise {
    Prise(asio::io_context::executor_type ex, curl_socket_t s) : fd(s), descripteur(ex, s) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descripteur;
    int voulu = 0;
    bool vivante = true;
    bool attend_lecture = false;
    bool attend_ecriture = false;
    bool action_postee = false;
  };

  asio::io_context::executor_type ex;
  asio::strand<asio::io_context::executor_type> brin;
  std::optional<asio::steady_timer> minuterie;
  CURLM* multi = nullptr;
  std::string agent;
  // The authorities each handshake trusts, built once off the runtime
  // (`preparer_magasin`) and shared by every connection of this client.
  std::optional<std::filesystem::path> ac_essai;
  std::once_flag magasin_fait;
  std::atomic<bool> magasin_pret{false};
  Magasin magasin{nullptr, &X509_STORE_free};
  curl_slist* vers = nullptr;   // CURLOPT_CONNECT_TO
  std::map<curl_socket_t, std::shared_ptr<Prise>> prises;
  std::map<CURL*, std::unique_ptr<Transfert>> transferts;
  // Handles of finished requests, reset and kept for the next ones: a new
  // handle per request costs its allocation and setup every time.
  std::vector<CURL*> libres;
  // While a request is being added: curl's "act now" is done right after,
  // not through one more trip around the runtime.
  bool en_ajout = false;
  bool agir_apres_ajout = false;
  bool ferme = false;

  explicit Moteur(Appli& app) : ex(app.executeur()), brin(asio::make_strand(app.executeur())) {
    minuterie.emplace(ex);
    agent = std::string("VRIXDesktop/") + construction::version;
#ifdef VRIX_TEST_SETTINGS
    const Reglages& r = app.reglages();
    ac_essai = r.ac_essai;
    for (const auto& h : r.hotes) {
      if (h.websocket) continue;
      vers = curl_slist_append(vers, (h.demande + ":" + h.vers).c_str());
    }
#endif
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Moteur::sur_prise);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Moteur::sur_minuterie);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // The runtime no longer runs (the application stops): nothing here is
  // called again, and the sockets stay curl's to close.
  ~Moteur() {
    ferme = true;
    for (auto& [fd, p] : prises) {
      p->vivante = false;
      p->descripteur.release();
    }
    prises.clear();
    minuterie.reset();
    for (auto& [easy, t] : transferts) curl_multi_remove_handle(multi, easy);
    transferts.clear();
    for (CURL* e : libres) curl_easy_cleanup(e);
    libres.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(vers);
  }

  // Blocking: reads and parses certificate files.
  void preparer_magasin() {
    std::call_once(magasin_fait, [this] {
      const AutoritesSysteme& systeme = autorites_systeme();
      Magasin m{nullptr, &X509_STORE_free};
      if (!ac_essai) {
        // curl's own choice: its bundle and its folder.
        X509_STORE_up_ref(systeme.defaut.get());
        m.reset(systeme.defaut.get());
      } else {
        // Added to the system's bundle, never in its place.
        m = magasin_vide();
        copier_certificats(systeme.fichier.get(), m.get());
        if (X509_STORE_load_file(m.get(), ac_essai->c_str()) != 1) arreter_processus("autorité d'essai illisible");
      }
      ERR_clear_error();
      magasin = std::move(m);
      magasin_pret.store(true, std::memory_order_release);
    });
  }


  // ---- curl's callbacks (inside curl_multi_* calls, on the strand) ----

  static CURLcode sur_contexte_tls(CURL*, void* contexte, void* u) {
    auto* m = static_cast<Moteur*>(u);
    if (!m->magasin) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(contexte), m->magasin.get());
    return CURLE_OK;
  }

  static int sur_prise(CURL*, curl_socket_t s, int quoi, void* u, void*) {
    auto* m = static_cast<Moteur*>(u);
    if (m->ferme) return 0;
    auto it = m->prises.find(s);
    if (quoi == CURL_POLL_REMOVE) {
      // curl says so before it closes the socket: let go of it now, so a
      // later socket with the same number is watched afresh.
      if (it != m->prises.end()) {
        it->second->vivante = false;
        it->second->descripteur.release();
        m->prises.erase(it);
      }
      return 0;
    }
    if (it == m->prises.end()) {
      try {
        it = m->prises.emplace(s, std::make_shared<Prise>(m->ex, s)).first;
      } catch (...) {
        return -1;  // curl fails the transfer
      }
    }
    it->second->voulu = quoi;
    m->armer(it->second);
    return 0;
  }

  static int sur_minuterie(CURLM*, long ms, void* u) {
    auto* m = static_cast<Moteur*>(u);
    if (m->ferme) return 0;
    m->minuterie->cancel();
    if (ms < 0) return 0;
    if (ms == 0) {
      if (m->en_ajout) {
        m->agir_apres_ajout = true;
        return 0;
      }
      // Not from inside curl's own call.
      asio::post(m->brin, [m] { m->agir(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    m->minuterie->expires_after(std::chrono::milliseconds(ms));
    m->minuterie->async_wait(asio::bind_executor(m->brin, [m](boost::system::error_code e) {
      if (!e) m->agir(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // ---- driving ----

  // curl expects to be told while a socket stays ready; Asio's reactor
  // reports edges. A wait catches what comes next, a poll what is there now.
  void armer(const std::shared_ptr<Prise>& p) {
    using Sens = asio::posix::stream_descriptor;
    if ((p->voulu & CURL_POLL_IN) != 0) attendre(p, Sens::wait_read, &Prise::attend_lecture, CURL_CSELECT_IN);
    if ((p->voulu & CURL_POLL_OUT) != 0) attendre(p, Sens::wait_write, &Prise::attend_ecriture, CURL_CSELECT_OUT);
    if (p->action_postee || p->voulu == 0) return;
    pollfd pf{p->fd, 0, 0};
    if ((p->voulu & CURL_POLL_IN) != 0) pf.events |= POLLIN;
    if ((p->voulu & CURL_POLL_OUT) != 0) pf.events |= POLLOUT;
    if (::poll(&pf, 1, 0) <= 0 || pf.revents == 0) return;
    int drapeaux = 0;
    if ((pf.revents & (POLLIN | POLLHUP)) != 0) drapeaux |= CURL_CSELECT_IN;
    if ((pf.revents & POLLOUT) != 0) drapeaux |= CURL_CSELECT_OUT;
    if ((pf.revents & POLLERR) != 0) drapeaux |= CURL_CSELECT_ERR;
    p->action_postee = true;
    asio::post(brin, [this, p, drapeaux] {
      p->action_postee = false;
      if (!p->vivante) return;
      agir(p->fd, drapeaux);
      if (p->vivante) armer(p);
    });
  }

  void attendre(const std::shared_ptr<Prise>& p, asio::posix::stream_descriptor::wait_type sens, bool Prise::*attend,
                int drapeau) {
    if ((*p).*attend) return;
    (*p).*attend = true;
    p->descripteur.async_wait(sens, asio::bind_executor(brin, [this, p, attend, drapeau](boost::system::error_code e) {
                                (*p).*attend = false;
                                if (e || !p->vivante) return;
                                agir(p->fd, drapeau);
                                if (p->vivante) armer(p);
                              }));
  }

  void agir(curl_socket_t s, int drapeaux) {
    if (ferme) return;
    int en_cours = 0;
    curl_multi_socket_action(multi, s, drapeaux, &en_cours);
    recolter();
  }

  void recolter() {
    int restants = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &restants)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transferts.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it == transferts.end()) continue;
      std::unique_ptr<Transfert> t = std::move(it->second);
      transferts.erase(it);
      if (t->sortie >= 0) {
        ::close(t->sortie);
        t->sortie = -1;
      }
      Issue issue = t->issue(code);
      auto rappel = std::move(t->rappel);
      rendre(std::exchange(t->easy, nullptr));
      t.reset();
      rappel(std::move(issue));
    }
  }

  static constexpr std::size_t LIBRES_MAX = 16;

  void rendre(CURL* easy) {
    if (libres.size() >= LIBRES_MAX) {
      curl_easy_cleanup(easy);
      return;
    }
    // Every option back to its default; the connections stay the multi handle's.
    curl_easy_reset(easy);
    libres.push_back(easy);
  }

  CURL* prendre() {
    if (libres.empty()) return curl_easy_init();
    CURL* e = libres.back();
    libres.pop_back();
    return e;
  }

  void demarrer(Requete requete, std::function<void(Issue)> rappel) {
    // curl sends header lines as given: a line break in a value taken from a
    // local file would add headers or split the request.
    for (const auto& [nom, valeur] : requete.entetes) {
      if ((nom + valeur).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        rappel(std::unexpected(ErreurTransport{CURLE_BAD_FUNCTION_ARGUMENT, "en-tête « " + nom + " » invalide", 0}));
        return;
      }
    }
    auto t = std::make_unique<Transfert>();
    t->requete = std::move(requete);
    t->rappel = std::move(rappel);
    t->easy = prendre();
    if (t->easy == nullptr) {
      t->rappel(std::unexpected(ErreurTransport{CURLE_FAILED_INIT, "curl_easy_init", 0}));
      return;
    }
    CURL* e = t->easy;
    const Requete& r = t->requete;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->erreur);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(DELAI_CONNEXION).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(DUREE_CONNEXION_INACTIVE.count()));
    auto limite = std::chrono::milliseconds(LIMITE_REQUETE);
    if (r.limite && *r.limite < limite) limite = std::max(*r.limite, std::chrono::milliseconds(1));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limite.count()));
    // curl loads no authority of its own; each connection's context takes
    // the client's store instead.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Moteur::sur_contexte_tls);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (vers != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, vers);
    if (r.https_seul) {
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    bool accept = false;
    for (const auto& [nom, valeur] : r.entetes) {
      accept = accept || texte::minuscules_ascii(nom) == "accept";
      // "Nom;" is curl's way of sending a header with an empty value.
      std::string ligne = valeur.empty() ? nom + ";" : nom + ": " + valeur;
      t->entetes = curl_slist_append(t->entetes, ligne.c_str());
    }
    if (!accept) t->entetes = curl_slist_append(t->entetes, "Accept: */*");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->entetes);

    // A body streamed to a file, or a large one followed with its progress,
    // comes in large pieces: fewer wake-ups and writes.
    if (r.fichier_reponse || r.progression) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, TAMPON_FICHIER);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfert::sur_entete);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfert::sur_donnees);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    // A method that sends a body gets one, even empty, so its length is told.
    bool sans_corps = r.methode == "GET" || r.methode == "HEAD" || r.methode == "DELETE" || r.methode == "OPTIONS";
    if (std::holds_alternative<std::monostate>(r.corps) && !sans_corps) t->requete.corps = std::string();
    // A body makes curl's request a PUT unless the method is named.
    if (r.methode == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.methode != "GET" || !std::holds_alternative<std::monostate>(r.corps)) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
    }
    if (!std::holds_alternative<std::monostate>(r.corps)) {
      std::uint64_t taille = std::holds_alternative<std::string>(r.corps) ? std::get<std::string>(r.corps).size()
                                                                         : std::get<CorpsFichier>(r.corps).octets;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(taille));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfert::sur_lecture);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfert::sur_retour);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    }

    en_ajout = true;
    agir_apres_ajout = false;
    CURLMcode ajout = curl_multi_add_handle(multi, e);
    en_ajout = false;
    if (ajout != CURLM_OK) {
      auto rappel_ = std::move(t->rappel);
      rappel_(std::unexpected(ErreurTransport{CURLE_FAILED_INIT, curl_multi_strerror(ajout), 0}));
      return;
    }
    transferts.emplace(e, std::move(t));
    if (std::exchange(agir_apres_ajout, false)) agir(CURL_SOCKET_TIMEOUT, 0);
  }
};

ClientHttp::ClientHttp(Appli& app) : app_(app), moteur_(std::make_unique<Moteur>(app)) {}

ClientHttp::~ClientHttp() = default;

asio::awaitable<Issue> ClientHttp::envoyer(Requete requete) {
  Moteur* m = moteur_.get();
  if (!m->magasin_pret.load(std::memory_order_acquire)) co_await app_.bloquant([m] { m->preparer_magasin(); });
  auto initier = [m, requete = std::move(requete)](auto rappel) mutable {
    // Shared so that curl's side holds a copyable callback.
    auto porte = std::make_shared<decltype(rappel)>(std::move(rappel));
    auto finir = [porte](Issue issue) {
      auto ex = asio::get_associated_executor(*porte);
      // Deferred: when the caller runs on this runtime, this thread resumes it
      // once done here, rather than waking another one.
      asio::defer(ex, [porte, issue = std::move(issue)]() mutable { (*porte)(std::move(issue)); });
    };
    // Run at once when the strand is free and this thread runs the runtime.
    asio::dispatch(m->brin, [m, requete = std::move(requete), finir = std::move(finir)]() mutable {
      m->demarrer(std::move(requete), std::move(finir));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Issue)>(std::move(initier),
                                                                                       asio::use_awaitable);
}

namespace {

struct PlaceClientHttp {
  std::shared_ptr<ClientHttp> client;
};

}  // namespace

ClientHttp& client_http(Appli& app) {
  static std::once_flag curl_pret;
  std::call_once(curl_pret, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) arreter_processus("client HTTP");
  });
  // One per application: its runtime drives it, and tests build many.
  // The state's lock is the once-only guard.
  auto& place = app.etat_ou_nouveau<PlaceClientHttp>();
  ClientHttp* client = place.avec([&app](PlaceClientHttp& p) {
    if (!p.client) {
      try {
        p.client = std::make_shared<ClientHttp>(app);
      } catch (...) {
        arreter_processus("client HTTP");
      }
    }
    return p.client.get();
  });
  return *client;
}

}  // namespace vrix::main
