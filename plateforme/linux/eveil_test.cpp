/*
 * Checks the inhibitor handed out by eveil_systeme() against a real private message bus: what is
 * asked for, how long it is held and what a missing bus gives. FauxLogind starts dbus-daemon and
 * serves the session manager's name from its own thread, recording each request under a mutex that
 * the tests' queries also take. Release is seen through a pipe: once the last write end closes,
 * the read end kept here hangs up. Each test sets DBUS_SYSTEM_BUS_ADDRESS before the request meant
 * to use it.
 */
#include "plateforme/eveil.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/bac_a_sable.hpp"

extern char** environ;

namespace vrix::plateforme {
namespace {

class EveilSysteme : public essai::BacASable {};

TEST_F(EveilSysteme, SansBusSystemeRien) {
  definir("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (racine / "pas-de-bus").string());
  auto eveil = eveil_systeme();
  EXPECT_EQ(eveil->commencer("Envoi VRIX en cours"), nullptr);
  // Unlike the path above, which parses but has no listener, this text has no transport prefix and
  // fails as an address.
  definir("DBUS_SYSTEM_BUS_ADDRESS", "pas une adresse");
  EXPECT_EQ(eveil->commencer("Envoi VRIX en cours"), nullptr);
}

// A private bus with a stand-in of the session manager that hands out the
// write end of a pipe per inhibitor and watches the read end.
class FauxLogind {
 public:
  // Returns once the name is served or startup has failed. Apart from a failed pipe, which throws,
  // failure shows as an empty adresse(), so callers check that first.
  explicit FauxLogind(const std::filesystem::path& dossier) {
    int tube[2];
    if (::pipe(tube) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 in the child is the one --print-address=3 writes to.
    posix_spawn_file_actions_adddup2(&actions, tube[1], 3);
    const std::string adresse_ecoute = "--address=unix:path=" + (dossier / "bus").string();
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                                     adresse_ecoute};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The call returns an error number and may leave the pid unspecified, hence the reset to -1,
    // which the read loop and the destructor test.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(tube[1]);
    // With the parent's write end closed, a daemon that dies before printing gives end of file
    // here instead of blocking the read.
    char c;
    while (pid_ > 0 && ::read(tube[0], &c, 1) == 1 && c != '\n') adresse_ += c;
    ::close(tube[0]);
    if (adresse_.empty()) return;
    contexte_ = g_main_context_new();
    boucle_ = g_main_loop_new(contexte_, FALSE);
    std::promise<bool> pret;
    auto f = pret.get_future();
    fil_ = std::thread([this, &pret] { servir(pret); });
    if (!f.get()) adresse_.clear();
  }

  // The thread is joined before the loop, context and descriptors it uses are released, and the
  // daemon goes last so that servir() can close its connection on a live bus.
  ~FauxLogind() {
    if (fil_.joinable()) {
      // Through the loop's own context, so a quit cannot come before the loop runs.
      GSource* fin = g_idle_source_new();
      g_source_set_callback(
          fin, [](gpointer b) { g_main_loop_quit(static_cast<GMainLoop*>(b)); return G_SOURCE_REMOVE; }, boucle_,
          nullptr);
      g_source_attach(fin, contexte_);
      g_source_unref(fin);
      fil_.join();
    }
    if (boucle_) g_main_loop_unref(boucle_);
    if (contexte_) g_main_context_unref(contexte_);
    for (int fd : bouts_) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& adresse() const { return adresse_; }

  std::vector<std::string> demandes() {
    std::lock_guard l(verrou_);
    return demandes_;
  }
  // The bus name of the connection each request came on.
  std::vector<std::string> emetteurs() {
    std::lock_guard l(verrou_);
    return emetteurs_;
  }
  // True when every holder of inhibitor n has closed it (or does so within the delay).
  bool relache(std::size_t n, int delai_ms) {
    int fd;
    {
      // The lock covers only the lookup: appel() needs the same mutex and must not wait out the
      // poll. The descriptor stays open until the destructor.
      std::lock_guard l(verrou_);
      if (n >= bouts_.size()) return false;
      fd = bouts_[n];
    }
    // Nothing is ever written to the pipe, so a held inhibitor makes poll time out and return 0; a
    // closed one gives 1 with POLLHUP.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, delai_ms) == 1 && (p.revents & POLLHUP);
  }

 private:
  static void appel(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methode,
                    GVariant* parametres, GDBusMethodInvocation* invocation, gpointer soi) {
    auto* f = static_cast<FauxLogind*>(soi);
    const gchar *quoi, *qui, *pourquoi, *mode;
    // The & formats borrow the strings from parametres, so they are copied before being kept.
    g_variant_get(parametres, "(&s&s&s&s)", &quoi, &qui, &pourquoi, &mode);
    int tube[2];
    if (std::string_view(methode) != "Inhibit" || ::pipe(tube) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "non");
      return;
    }
    {
      // Recorded before the reply leaves, so a client that has its answer finds its request here.
      // The three vectors grow together: index n is the same request in each.
      std::lock_guard l(f->verrou_);
      f->demandes_.push_back(std::string(quoi) + "|" + qui + "|" + pourquoi + "|" + mode);
      f->emetteurs_.emplace_back(g_dbus_method_invocation_get_sender(invocation));
      f->bouts_.push_back(tube[0]);
    }
    GUnixFDList* liste = g_unix_fd_list_new();
    // The list duplicates the descriptor. Both this copy and the list's must be closed, or the
    // read end would never hang up after the client lets go.
    const gint indice = g_unix_fd_list_append(liste, tube[1], nullptr);
    ::close(tube[1]);
    // The "h" value is an index into the list, 0 here, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", indice), liste);
    g_object_unref(liste);
  }

  void servir(std::promise<bool>& pret) {
    // Method calls are delivered to the context that is the thread's default at registration, so
    // this comes before it; otherwise boucle_ would never dispatch appel().
    g_main_context_push_thread_default(contexte_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        adresse_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = c != nullptr;
    GDBusNodeInfo* noeud = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {appel, nullptr, nullptr, {}};
    if (ok) {
      // Registered before the name is requested, so nobody can reach the name while the object is
      // absent. An id of 0 means failure.
      ok = g_dbus_connection_register_object(c, "/org/freedesktop/login1", noeud->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
    }
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    // The promise lives in the constructor's frame, which may end after this, so it is not touched
    // again.
    pret.set_value(ok);
    if (ok) g_main_loop_run(boucle_);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_dbus_node_info_unref(noeud);
    g_main_context_pop_thread_default(contexte_);
  }

  pid_t pid_ = -1;
  std::string adresse_;
  std::thread fil_;
  GMainContext* contexte_ = nullptr;
  GMainLoop* boucle_ = nullptr;
  std::mutex verrou_;
  std::vector<std::string> demandes_;
  std::vector<std::string> emetteurs_;
  std::vector<int> bouts_;
};

TEST_F(EveilSysteme, InhibiteurDeLogindTenuPuisRelache) {
  FauxLogind logind(racine);
  ASSERT_FALSE(logind.adresse().empty()) << "dbus-daemon n'a pas démarré";
  definir("DBUS_SYSTEM_BUS_ADDRESS", logind.adresse());
  auto eveil = eveil_systeme();
  auto activite = eveil->commencer("Envoi VRIX en cours");
  ASSERT_NE(activite, nullptr);
  EXPECT_EQ(logind.demandes(), (std::vector<std::string>{"idle|Vrix|Envoi VRIX en cours|block"}));
  EXPECT_FALSE(logind.relache(0, 0));
  activite.reset();
  EXPECT_TRUE(logind.relache(0, 5000));
}

// One connection serves every request of the process; a bus that was missing
// is looked for again at the next request.
TEST_F(EveilSysteme, UneConnexionPourToutesLesDemandes) {
  // Declared first and so destroyed last: the inhibitors are dropped while the bus still runs.
  FauxLogind logind(racine);
  ASSERT_FALSE(logind.adresse().empty()) << "dbus-daemon n'a pas démarré";
  definir("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (racine / "pas-encore").string());
  auto eveil = eveil_systeme();
  EXPECT_EQ(eveil->commencer("Envoi VRIX en cours"), nullptr);
  definir("DBUS_SYSTEM_BUS_ADDRESS", logind.adresse());
  auto premiere = eveil->commencer("Envoi VRIX en cours");
  ASSERT_NE(premiere, nullptr);
  premiere.reset();
  EXPECT_TRUE(logind.relache(0, 5000));
  auto seconde = eveil->commencer("Envoi VRIX en cours");
  ASSERT_NE(seconde, nullptr);
  auto emetteurs = logind.emetteurs();
  // Exactly two: the request made with the missing bus never reached this server.
  ASSERT_EQ(emetteurs.size(), 2u);
  // A bus gives each connection its own unique name, so a reconnection between the requests would
  // show as two different senders.
  EXPECT_EQ(emetteurs[0], emetteurs[1]);
  EXPECT_FALSE(logind.relache(1, 0));
}

}  // namespace
}  // namespace vrix::plateforme
