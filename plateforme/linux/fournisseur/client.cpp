#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/domaines_hote.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "plateforme/linux/socket_prive.hpp"
#include "plateforme/processus.hpp"

namespace vrix::plateforme {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t REPONSE_MAX = 1 << 20;
// Between two looks at the socket of a host that is starting.
constexpr auto PAS = 50ms;
constexpr auto RELANCE = 1s;
constexpr std::string_view ILLISIBLE = "réponse illisible du service des emplacements";

// Nobody listens on the socket: no host runs, or it was leaving.
struct Absent {};
using Essai = std::variant<json, Absent, std::string>;

bool hote_parti(int err) { return err == EPIPE || err == ECONNRESET; }

// The host's side, shared by the list and its managers. One connection is
// kept for the client's life: a host with a client left does not end between
// two requests of one run.
class Lien {
 public:
  Lien(std::filesystem::path programme, Horloge& horloge) : programme_(std::move(programme)), horloge_(horloge) {}

  // The answer's fields, or the refusal's description.
  std::expected<json, std::string> demander(const json& requete) {
    std::lock_guard l(verrou_);
    auto essai = echanger(requete);
    if (std::holds_alternative<Absent>(essai)) essai = demarrer_et_echanger(requete);
    if (auto* texte = std::get_if<std::string>(&essai)) return std::unexpected(*texte);
    auto& reponse = std::get<json>(essai);
    if (auto it = reponse.find("erreur"); it != reponse.end())
      return std::unexpected(it->is_string() ? it->get<std::string>() : std::string(ILLISIBLE));
    return std::move(reponse);
  }

 private:
  // Absent when nobody listens; an error text otherwise.
  std::optional<Essai> connecter() {
    const auto socket = socket_fournisseur();
    auto a = adresse_socket(socket);
    if (!a) return a.error();
    Descripteur fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return erreur_systeme("socket");
    while (::connect(fd.get(), a->brute(), sizeof(a->a)) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT || errno == ECONNREFUSED) return Absent{};
      return erreur_systeme("connexion à " + socket.string());
    }
    // The folder is private; the peer is checked all the same.
    if (identite_noyau(fd.get()) != ::geteuid()) return "le socket " + socket.string() + " est à un autre utilisateur";
    fd_ = std::move(fd);
    recu_.clear();
    return std::nullopt;
  }

  // One request on the kept connection, made first when there is none. The
  // host closing a kept connection (it ended) is met with a new one, once.
  Essai echanger(const json& requete) {
    for (;;) {
      const bool nouvelle = !fd_;
      if (nouvelle)
        if (auto echec = connecter()) return *echec;
      auto essai = envoyer_recevoir(requete);
      if (!std::holds_alternative<Absent>(essai)) return essai;
      fd_ = Descripteur();
      if (nouvelle) return essai;
    }
  }

  // Absent when the host closed the connection before answering.
  Essai envoyer_recevoir(const json& requete) {
    const std::string ligne = requete.dump() + "\n";
    for (std::size_t envoye = 0; envoye < ligne.size();) {
      const ssize_t n = ::send(fd_.get(), ligne.data() + envoye, ligne.size() - envoye, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && hote_parti(errno)) return Absent{};
      if (n < 0) return erreur_systeme("envoi");
      envoye += static_cast<std::size_t>(n);
    }
    char tampon[4096];
    while (recu_.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd_.get(), tampon, sizeof tampon, 0);
      if (n < 0 && errno == EINTR) continue;
      if ((n < 0 && hote_parti(errno)) || (n == 0 && recu_.empty())) return Absent{};
      if (n <= 0 || recu_.size() + static_cast<std::size_t>(n) > REPONSE_MAX) {
        fd_ = Descripteur();
        return n < 0 ? erreur_systeme("réception") : std::string(ILLISIBLE);
      }
      recu_.append(tampon, static_cast<std::size_t>(n));
    }
    const auto fin = recu_.find('\n');
    auto reponse = json::parse(recu_.substr(0, fin), nullptr, false);
    recu_.erase(0, fin + 1);
    if (!reponse.is_object()) return std::string(ILLISIBLE);
    return reponse;
  }

  // Once a start failed, every request fails at once.
  Essai demarrer_et_echanger(const json& requete) {
    if (panne_) return *panne_;
    const auto limite = horloge_.instant() + ATTENTE_HOTE;
    for (auto prochain_lancement = horloge_.instant();;) {
      // Started again while nothing answers: a host that was leaving still
      // held its lock when the last one started, and that one gave way.
      if (horloge_.instant() >= prochain_lancement) {
        if (auto lance = demarrer_detache(programme_, {}); !lance) {
          panne_ = fmt::format(fmt::runtime(fournisseur::REFUS_DEMARRAGE), lance.error());
          return *panne_;
        }
        prochain_lancement = horloge_.instant() + RELANCE;
      }
      horloge_.dormir(PAS);
      auto essai = echanger(requete);
      if (!std::holds_alternative<Absent>(essai)) return essai;
      if (horloge_.instant() >= limite) break;
    }
    panne_ = fmt::format(fmt::runtime(fournisseur::REFUS_DEMARRAGE),
                         fmt::format("aucune réponse sur {} en {} s", socket_fournisseur().string(), ATTENTE_HOTE.count()));
    return *panne_;
  }

  std::filesystem::path programme_;
  Horloge& horloge_;
  std::mutex verrou_;
  Descripteur fd_;
  std::string recu_;  // what came past the last answer's line
  std::optional<std::string> panne_;
};

std::optional<RefusDomaines> refus(const std::expected<json, std::string>& r) {
  if (r) return std::nullopt;
  return RefusDomaines{r.error()};
}

class GestionnaireHote final : public GestionnaireDomaine {
 public:
  GestionnaireHote(std::shared_ptr<Lien> lien, std::string identifiant)
      : lien_(std::move(lien)), id_(std::move(identifiant)) {}

  std::expected<std::filesystem::path, ErreurFournisseur> temporaryDirectory() const override {
    auto r = lien_->demander({{"op", "temporaire"}, {"identifiant", id_}});
    if (r) {
      auto it = r->find("chemin");
      if (it != r->end() && it->is_string()) return std::filesystem::path(it->get<std::string>());
    }
    return std::unexpected(ErreurFournisseur::de_dessous(0, r ? std::string(ILLISIBLE) : r.error()));
  }

  void signaler_ensemble_de_travail(RappelRefus fin) override {
    fin(refus(lien_->demander({{"op", "signaler"}, {"identifiant", id_}})));
  }

 private:
  std::shared_ptr<Lien> lien_;
  std::string id_;
};

class DomainesHote final : public Domaines {
 public:
  explicit DomainesHote(std::shared_ptr<Lien> lien) : lien_(std::move(lien)) {}

  void domaines(RappelDomaines fin) override {
    auto r = lien_->demander({{"op", "domaines"}});
    std::vector<DomaineFournisseur> liste;
    if (!r) return fin(liste, RefusDomaines{r.error()});
    auto it = r->find("domaines");
    if (it == r->end() || !it->is_array()) return fin(liste, RefusDomaines{std::string(ILLISIBLE)});
    for (const auto& d : *it) {
      if (!d.is_object() || !d.contains("identifiant") || !d["identifiant"].is_string() || !d.contains("nom") ||
          !d["nom"].is_string())
        return fin({}, RefusDomaines{std::string(ILLISIBLE)});
      liste.push_back({d["identifiant"].get<std::string>(), d["nom"].get<std::string>()});
    }
    fin(std::move(liste), std::nullopt);
  }

  void ajouter(DomaineFournisseur domaine, RappelRefus fin) override {
    fin(refus(lien_->demander({{"op", "ajouter"}, {"identifiant", domaine.identifiant}, {"nom", domaine.nom}})));
  }

  void retirer(DomaineFournisseur domaine, RappelRefus fin) override {
    fin(refus(lien_->demander({{"op", "retirer"}, {"identifiant", domaine.identifiant}})));
  }

  // None as well when the host cannot be asked.
  std::shared_ptr<GestionnaireDomaine> gestionnaire(const DomaineFournisseur& domaine) override {
    auto r = lien_->demander({{"op", "gestionnaire"}, {"identifiant", domaine.identifiant}});
    if (!r) return nullptr;
    auto it = r->find("present");
    if (it == r->end() || !it->is_boolean() || !it->get<bool>()) return nullptr;
    return std::make_shared<GestionnaireHote>(lien_, domaine.identifiant);
  }

 private:
  std::shared_ptr<Lien> lien_;
};

}  // namespace

std::unique_ptr<Domaines> domaines_du_hote(std::filesystem::path programme_hote, Horloge& horloge) {
  return std::make_unique<DomainesHote>(std::make_shared<Lien>(std::move(programme_hote), horloge));
}

}  // namespace vrix::plateforme
