#pragma once

// Moving one file's content to the site: one request or parts, resuming the
// parts the site holds, stopping when the file changes under it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "envois/depot_requetes.hpp"

namespace vrix::depot {

inline constexpr std::uint64_t SIMPLE_MAX = 64ull << 20;

// The site already held some parts when the upload opened.
struct Reprise {
  std::uint64_t recu = 0;     // the site's `recu`
  std::uint64_t morceaux = 0;  // how many it lists
  std::uint64_t total = 0;     // `morceauxTotal`
  bool operator==(const Reprise&) const = default;
};
// One part accepted.
struct Morceau {
  std::uint64_t numero = 0;
  std::uint64_t faits = 0;   // bytes done, the parts held before included
  std::uint64_t taille = 0;  // the file's size
  bool operator==(const Morceau&) const = default;
};
using Notice = std::variant<Reprise, Morceau>;
// Told of the transfer's progress, on the transfer's task.
using Avancement = std::function<void(const Notice&)>;

// One attempt at sending `f` whole; the site's answer, or the French message.
asio::awaitable<Resultat<nlohmann::json>> envoyer_morceaux(const Contexte& c, const Fichier& f);
asio::awaitable<Resultat<nlohmann::json>> envoyer_morceaux(const Contexte& c, const Fichier& f,
                                                           const Avancement& observateur);

// Exactly `longueur` bytes from `position`, or the French message. Blocking.
Resultat<std::string> lire_morceau(const std::filesystem::path& chemin, std::uint64_t position,
                                   std::uint64_t longueur);

// Where part `numero` (from 1) lies, for parts of `taille_morceau` bytes of a
// file of `octets` bytes; empty past the end, an overflow counting as past it.
struct Etendue {
  std::uint64_t position = 0;
  std::uint64_t longueur = 0;
  bool operator==(const Etendue&) const = default;
};
Etendue etendue(std::uint64_t numero, std::uint64_t taille_morceau, std::uint64_t octets);

}  // namespace vrix::depot
