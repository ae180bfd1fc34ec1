#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

namespace vrix {
class Appli;
struct Reglages;
}

namespace vrix::navigation {

// What the main window does with an address.
struct Classe {
  enum class Type { Dedans, Dehors, Video, HorsDuRadivo };
  Type type = Type::Dehors;
  std::string video{};  // the identifier, for `Video`

  static Classe dedans() { return {Type::Dedans}; }
  static Classe dehors() { return {Type::Dehors}; }
  static Classe hors_du_radivo() { return {Type::HorsDuRadivo}; }
  bool operator==(const Classe&) const = default;
};

// Reads an absolute address the way the web view hands them over, also those
// without an authority ("mailto:a@b", "about:blank", "data:…"): their host is
// empty and what follows the colon is the path.
std::optional<url::Adresse> lire(std::string_view adresse);

// The class of a parsed address against the service's settings.
Classe classer_adresse(const Reglages& reglages, const url::Adresse& adresse);
Classe classer_adresse(Appli& app, const url::Adresse& adresse);

// The hosts of the web addresses the main window may keep, a host starting
// with "." standing for that domain and its sub-domains: the policy sends every
// other web address outside, so the engine may stop it before it leaves.
std::vector<std::string> hotes_gardes(const Reglages& reglages);

// A YouTube video's identifier: 11 ASCII letters, digits, "_" or "-".
std::optional<std::string> identifiant_video(const url::Adresse& adresse);

// scheme://host/path ("?" for no host), a path over 80 bytes cut to its first
// 80 characters followed by "…"; an address that does not parse comes back as it is.
std::string adresse_courte(std::string_view adresse);

// The main window's handlers: a navigation, or (`nouvelle`) a request to open
// a window, whose address off the service's domain never stays.
bool decider(Appli& app, std::string_view adresse, bool nouvelle);

}  // namespace vrix::navigation

namespace vrix::main {

// Whether the main window may show an address itself. Acts first: a provider
// sign-in leaves for the browser, a video plays in the page, a hidden section
// sends the window to the projects page, an outside address opens elsewhere.
bool politique_navigation(Appli& app, const url::Adresse& adresse, const navigation::Classe& classe);

}  // namespace vrix::main
