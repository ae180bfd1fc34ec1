// Keep-awake on Linux: an idle inhibitor of systemd-logind over the system
// bus. Holding the returned descriptor keeps the inhibitor; closing it ends it.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "plateforme/eveil.hpp"

namespace vrix::plateforme {

namespace {

// A hung session manager must not hold up a transfer for long.
constexpr int DELAI_MS = 2000;

class ActiviteLogind final : public Activite {
 public:
  explicit ActiviteLogind(int fd) : fd_(fd) {}
  ~ActiviteLogind() override { ::close(fd_); }
  ActiviteLogind(const ActiviteLogind&) = delete;
  ActiviteLogind& operator=(const ActiviteLogind&) = delete;

 private:
  int fd_;
};

class EveilLogind final : public Eveil {
 public:
  EveilLogind() = default;
  EveilLogind(const EveilLogind&) = delete;
  EveilLogind& operator=(const EveilLogind&) = delete;
  ~EveilLogind() override {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  std::unique_ptr<Activite> commencer(std::string_view raison) override {
    GDBusConnection* bus = connexion();
    if (!bus) return nullptr;
    GError* erreur = nullptr;
    const std::string pourquoi(raison);
    GUnixFDList* descripteurs = nullptr;
    GVariant* reponse = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", "Vrix", pourquoi.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, DELAI_MS, nullptr, &descripteurs, nullptr, &erreur);
    g_object_unref(bus);
    if (!reponse) {
      g_clear_error(&erreur);
      if (descripteurs) g_object_unref(descripteurs);
      return nullptr;
    }
    gint32 indice = -1;
    g_variant_get(reponse, "(h)", &indice);
    g_variant_unref(reponse);
    int fd = -1;
    if (descripteurs) {
      fd = g_unix_fd_list_get(descripteurs, indice, &erreur);
      g_clear_error(&erreur);
      g_object_unref(descripteurs);
    }
    if (fd < 0) return nullptr;
    return std::make_unique<ActiviteLogind>(fd);
  }

 private:
  // One connection of our own for the process, made on first use and made
  // again once closed. A private connection: its loss never ends the process.
  // The inhibitor lives in the returned descriptor, not in the connection.
  GDBusConnection* connexion() {
    std::lock_guard l(verrou_);
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      GError* erreur = nullptr;
      gchar* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &erreur);
      if (!adresse) {
        g_clear_error(&erreur);
        return nullptr;
      }
      bus_ = g_dbus_connection_new_for_address_sync(
          adresse,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &erreur);
      g_free(adresse);
      g_clear_error(&erreur);
      if (!bus_) return nullptr;
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    return G_DBUS_CONNECTION(g_object_ref(bus_));
  }

  std::mutex verrou_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<Eveil> eveil_systeme() { return std::make_unique<EveilLogind>(); }

}  // namespace vrix::plateforme
