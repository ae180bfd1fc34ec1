#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrix::url {

// A parsed absolute address. Scheme and host are lower-case.
struct Adresse {
  std::string schema;
  std::string hote;
  std::optional<unsigned> port;  // only when the address names one
  std::string chemin;            // "/" at least for hierarchical addresses
  std::string requete;           // without the "?"
  std::string fragment;          // without the "#"

  // Serialized origin: scheme://host[:port].
  std::string origine() const;
  // The whole address written again from its parts: what to hand on, never
  // the text it was read from.
  std::string texte() const;
};

// None when the text is not an absolute address "scheme://host…", or when a
// browser could read another host in it than we do: control characters,
// white space, backslashes, user information, or a host that is not a plain
// ASCII name or address.
std::optional<Adresse> analyser(std::string_view texte);

// Percent escapes decoded ("+" stays a "+"); a "%" not followed by two hex digits stays.
std::string decoder_pourcent(std::string_view texte);

// Every byte escaped as "%XY" (upper-case hexadecimal) but the unreserved ones
// (A-Z a-z 0-9 - . _ ~) and those listed in `garder`.
std::string encoder_pourcent(std::string_view texte, std::string_view garder = {});

// application/x-www-form-urlencoded: "k=v&k=v" in order, a space as "+",
// every byte but A-Z a-z 0-9 * - . _ escaped.
std::string encoder_formulaire(const std::vector<std::pair<std::string, std::string>>& paires);
// The pairs of an application/x-www-form-urlencoded text, in order: "+" is a
// space, escapes are decoded, a piece without "=" has an empty value, empty
// pieces are skipped.
std::vector<std::pair<std::string, std::string>> decoder_formulaire(std::string_view texte);

// The host is `hote_site` or one of its sub-domains.
bool sur_hote(std::string_view hote, std::string_view hote_site);

// Host and raw path (query and fragment cut, nothing decoded) of
// "scheme://host/path…", as a scheme handler receives it; empty without "://".
std::pair<std::string, std::string> hote_et_chemin(std::string_view adresse);

}  // namespace vrix::url
