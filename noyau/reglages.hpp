#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrix {

// Where the application finds the service. Build settings, replaced by the
// VRIX_TEST_* variables only in builds made to honour them.
struct Reglages {
  struct Hote {
    std::string demande;  // "host:443"
    std::string vers;     // "127.0.0.1:port"
    // Written "wss://host:443=…": applies to the WebSocket client only, whose
    // realtime host is also the REST host but may be served on another port.
    bool websocket = false;
  };

  std::string site;  // origin, https://host[:port]
  std::string domaine_supabase;
  // The service's Supabase project: its backend host is <reference>.<domain>.
  std::string reference;
  std::string organisation;
  // The partner studio's organisation, a UUID: a deployment setting.
  std::string organisation_studio;
  // The minisign public key update packages must be signed with.
  std::string cle_maj;
  std::optional<std::filesystem::path> ac_essai;
  std::vector<Hote> hotes;

  static Reglages de_construction();
  // Build settings, then the test settings when this build honours them.
  static Reglages lire();
  // "a:443=127.0.0.1:1,b:443=127.0.0.1:2,wss://a:443=127.0.0.1:3"; malformed
  // entries are skipped.
  static std::vector<Hote> lire_hotes(std::string_view texte);
};

}  // namespace vrix
