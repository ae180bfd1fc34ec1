#pragma once

// Dates as the service writes them (ISO 8601 with an offset) and as folder
// and file names show them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::date {

// One instant read from a date-time with its offset.
struct DateIso {
  std::int64_t secondes = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;
  std::int32_t decalage = 0;  // the text's own offset, seconds east of UTC
  bool operator==(const DateIso&) const = default;
};

// "AAAA-MM-JJTHH:MM[:SS[.fraction]]" then "Z" or "±HH[[:]MM[[:]SS]]"; "t" or
// a space in place of "T". None for anything else, an impossible day or hour
// included: a date without time or offset does not name an instant.
std::optional<DateIso> lire_iso8601(std::string_view texte);

// A day and a time of day, in the proleptic Gregorian calendar.
struct Civile {
  std::int64_t annee = 1970;
  unsigned mois = 1;
  unsigned jour = 1;
  unsigned heure = 0;
  unsigned minute = 0;
  unsigned seconde = 0;
  bool operator==(const Civile&) const = default;
};

Civile civile(std::int64_t secondes);
std::int64_t secondes_de(const Civile& c);

// "2025-03-07 14h05": the form of dates in file and folder names.
std::string jour_et_heure(const Civile& c);

}  // namespace vrix::date
