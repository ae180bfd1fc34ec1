#include "plateforme/instance_unique.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/bureau.hpp"
#include "plateforme/fils.hpp"
#include "plateforme/linux/socket_prive.hpp"

namespace vrix::plateforme {

namespace {

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MESSAGE_MAX = 1 << 20;
// What the running instance answers once it has taken a message.
constexpr char ACCUSE = '1';
// Between two tries while the instance is not (or no longer) listening.
constexpr auto PAS = 5ms;

enum class Issue {
  Remis,     // the instance took the message
  Absent,    // nobody listens there (or the listener went without taking it)
  Muet,      // a step ran out of time
  Etranger,  // the listener is another user's
};
struct Remise {
  Issue issue;
  std::string detail;  // the step that ran out of time, or the listener's user
};

Resultat<Remise> remettre(const AdresseSocket& a, const std::string& message, const IdentitePair& identite,
                          std::chrono::milliseconds delai) {
  Descripteur fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(erreur_systeme("socket"));
  // A full queue of connections answers EAGAIN: tried again until the bound.
  auto limite = Horloge::now() + delai;
  while (::connect(fd.get(), a.brute(), sizeof(a.a)) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == ECONNREFUSED || e == ENOENT) return Remise{Issue::Absent, {}};
    if (e != EAGAIN) {
      errno = e;
      return std::unexpected(erreur_systeme("connexion à l'instance"));
    }
    if (Horloge::now() >= limite) return Remise{Issue::Muet, "connexion"};
    std::this_thread::sleep_for(PAS);
  }
  // Nothing goes to a listener of another user.
  const auto qui = identite(fd.get());
  if (qui != ::geteuid()) return Remise{Issue::Etranger, qui ? std::to_string(*qui) : "inconnu"};

  limite = Horloge::now() + delai;
  std::size_t envoye = 0;
  while (envoye < message.size()) {
    const ssize_t n = ::send(fd.get(), message.data() + envoye, message.size() - envoye, MSG_NOSIGNAL);
    if (n >= 0) {
      envoye += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return Remise{Issue::Absent, {}};
    if (errno != EAGAIN) return std::unexpected(erreur_systeme("envoi à l'instance"));
    const int p = attendre_fd(fd.get(), POLLOUT, limite);
    if (p == 0) return Remise{Issue::Muet, "envoi"};
    if (p < 0) return std::unexpected(erreur_systeme("envoi à l'instance"));
  }
  ::shutdown(fd.get(), SHUT_WR);

  limite = Horloge::now() + delai;
  for (;;) {
    char c = 0;
    const ssize_t n = ::recv(fd.get(), &c, 1, 0);
    if (n == 1) return Remise{c == ACCUSE ? Issue::Remis : Issue::Absent, {}};
    // Closed without an answer: the instance is ending.
    if (n == 0 || errno == ECONNRESET) return Remise{Issue::Absent, {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(erreur_systeme("réponse de l'instance"));
    const int p = attendre_fd(fd.get(), POLLIN, limite);
    if (p == 0) return Remise{Issue::Muet, "réponse"};
    if (p < 0) return std::unexpected(erreur_systeme("réponse de l'instance"));
  }
}

}  // namespace

Resultat<void> dossier_prive(const fs::path& dossier, std::optional<uid_t> uid) {
  const uid_t attendu = uid.value_or(::geteuid());
  std::error_code ec;
  if (dossier.has_parent_path()) fs::create_directories(dossier.parent_path(), ec);
  if (::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(erreur_systeme("dossier d'instance " + dossier.string()));
  }
  // The folder itself, never what a link points to.
  struct stat st {};
  if (::lstat(dossier.c_str(), &st) != 0) return std::unexpected(erreur_systeme("dossier d'instance " + dossier.string()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("dossier d'instance refusé : {} n'est pas un dossier", dossier.string()));
  }
  if (st.st_uid != attendu) {
    return std::unexpected(fmt::format("dossier d'instance refusé : {} appartient à l'utilisateur {}", dossier.string(),
                                       st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("dossier d'instance refusé : {} est ouvert à d'autres (droits {:o})",
                                       dossier.string(), st.st_mode & 0777));
  }
  return {};
}

fs::path socket_instance(const fs::path& dossier_donnees) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, ec) && dossier_prive(runtime)) {
    const std::string empreinte = fmt::format("{:016x}", std::hash<std::string>{}(dossier_donnees.string()));
    return fs::path(runtime) / ("vrix-" + empreinte + ".sock");
  }
  // Never a shared temporary folder, where another user could be there first.
  return dossier_donnees / "instance" / "vrix.sock";
}

Resultat<std::unique_ptr<InstanceUnique>> InstanceUnique::prendre(const fs::path& socket,
                                                                  const std::vector<std::string>& arguments,
                                                                  const std::string& dossier, Rappel rappel,
                                                                  GardeInstance garde) {
  const IdentitePair identite = garde.identite ? garde.identite : IdentitePair(identite_noyau);
  if (auto prive = dossier_prive(socket.parent_path()); !prive) return std::unexpected(prive.error());
  auto a = adresse_socket(socket);
  if (!a) return std::unexpected(a.error());
  auto ouvert = ouvrir_verrou_socket(socket);
  if (!ouvert) return std::unexpected(ouvert.error());
  Descripteur verrou = std::move(*ouvert);

  // Under the lock, no instance runs: a socket file left by a killed one goes
  // and this process listens in its place.
  auto ecouter_ici = [&]() -> Resultat<std::unique_ptr<InstanceUnique>> {
    auto fd = ecouter_socket(socket, *a);
    if (!fd) return std::unexpected(fd.error());
    Descripteur reveil(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!reveil) return std::unexpected(erreur_systeme("eventfd"));
    return std::unique_ptr<InstanceUnique>(new InstanceUnique(socket, fd->lacher(), verrou.lacher(), reveil.lacher(),
                                                              std::move(rappel), identite, garde.delai));
  };
  auto verrou_libre = [&] { return prendre_verrou_socket(verrou.get()); };
  auto sans_reponse = [&](std::string_view etape) {
    return fmt::format("une instance de VRIX tourne déjà mais ne répond pas ({}, {}) : ce lancement s'arrête sans "
                       "rien lui remettre",
                       etape, socket.string());
  };

  const std::string message = nlohmann::json{{"arguments", arguments}, {"dossier", dossier}}.dump();
  std::optional<Horloge::time_point> absente_depuis;
  for (;;) {
    auto libre = verrou_libre();
    if (!libre) return std::unexpected(libre.error());
    if (*libre) return ecouter_ici();

    auto remise = remettre(*a, message, identite, garde.delai);
    if (!remise) return std::unexpected(remise.error());
    std::string etape = remise->detail;
    switch (remise->issue) {
      case Issue::Remis:
        return std::unique_ptr<InstanceUnique>();
      case Issue::Etranger:
        return std::unexpected(fmt::format("l'instance à l'écoute sur {} est celle d'un autre utilisateur (uid {}) : "
                                           "rien ne lui est remis",
                                           socket.string(), remise->detail));
      case Issue::Absent:
        // The lock's holder is starting or ending: it has one step's time to
        // listen, or to let the lock go.
        if (!absente_depuis) absente_depuis = Horloge::now();
        if (Horloge::now() - *absente_depuis < garde.delai) {
          std::this_thread::sleep_for(PAS);
          continue;
        }
        etape = "écoute";
        break;
      case Issue::Muet:
        break;
    }
    // Not answering: taken over if its holder let the lock go meanwhile.
    libre = verrou_libre();
    if (!libre) return std::unexpected(libre.error());
    if (*libre) return ecouter_ici();
    return std::unexpected(sans_reponse(etape));
  }
}

InstanceUnique::InstanceUnique(fs::path socket, int fd, int verrou, int reveil, Rappel rappel,
                               IdentitePair identite, std::chrono::milliseconds delai)
    : socket_(std::move(socket)),
      fd_(fd),
      verrou_(verrou),
      reveil_(reveil),
      rappel_(std::move(rappel)),
      identite_(std::move(identite)),
      delai_(delai) {
  fil_ = std::thread([this] {
    nommer_fil("vrix-instance");
    ecouter();
  });
}

InstanceUnique::~InstanceUnique() {
  const std::uint64_t un = 1;
  (void)!::write(reveil_, &un, sizeof(un));
  if (fil_.joinable()) fil_.join();
  ::close(fd_);
  // The socket goes before the lock: the next instance finds the place clean.
  ::unlink(socket_.c_str());
  ::close(verrou_);
  ::close(reveil_);
}

std::optional<InstanceUnique::Message> InstanceUnique::lire_message(std::string_view recu) {
  auto j = nlohmann::json::parse(recu, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto arguments = j.find("arguments");
  auto dossier = j.find("dossier");
  if (arguments == j.end() || !arguments->is_array() || dossier == j.end() || !dossier->is_string()) {
    return std::nullopt;
  }
  Message m;
  for (const auto& x : *arguments) {
    if (!x.is_string()) return std::nullopt;
    m.arguments.push_back(x.get<std::string>());
  }
  m.dossier = dossier->get<std::string>();
  return m;
}

void InstanceUnique::ecouter() {
  // Every client is read as its bytes come, each within its own time: a slow
  // or stopped one never holds back the others.
  struct Client {
    Descripteur fd;
    std::string recu;
    Horloge::time_point limite;
  };
  std::vector<Client> clients;
  std::vector<pollfd> attente;
  for (;;) {
    attente.assign({{reveil_, POLLIN, 0}, {fd_, POLLIN, 0}});
    auto prochaine = Horloge::time_point::max();
    for (const auto& c : clients) {
      attente.push_back({c.fd.get(), POLLIN, 0});
      prochaine = std::min(prochaine, c.limite);
    }
    int delai = -1;
    if (!clients.empty()) {
      delai = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(prochaine - Horloge::now()).count()));
    }
    if (::poll(attente.data(), attente.size(), delai) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (attente[0].revents != 0) return;  // the destructor

    const auto maintenant = Horloge::now();
    std::vector<bool> fini(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = clients[i];
      if (attente[i + 2].revents == 0) {
        fini[i] = maintenant >= c.limite;
        continue;
      }
      char tampon[4096];
      for (;;) {
        const ssize_t n = ::recv(c.fd.get(), tampon, sizeof(tampon), 0);
        if (n > 0) {
          c.recu.append(tampon, static_cast<std::size_t>(n));
          if (c.recu.size() > MESSAGE_MAX) {
            fini[i] = true;
            break;
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          fini[i] = maintenant >= c.limite;
          break;
        }
        fini[i] = true;
        if (n < 0) break;
        // The whole message: taken, then acknowledged.
        if (auto m = lire_message(c.recu)) {
          if (rappel_) rappel_(std::move(m->arguments), std::move(m->dossier));
          (void)::send(c.fd.get(), &ACCUSE, 1, MSG_NOSIGNAL);
        }
        break;
      }
    }
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (fini[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if ((attente[1].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      Descripteur client(fd);
      // Only a process of the same user may hand over a launch.
      if (identite_(fd) != ::geteuid()) continue;
      clients.push_back({std::move(client), {}, Horloge::now() + delai_});
    }
  }
}

}  // namespace vrix::plateforme
