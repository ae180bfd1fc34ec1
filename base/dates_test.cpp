#include "base/dates.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace vrix::date {
namespace {

TEST(LireIso8601, FormesDuServiceEtDecalages) {
  struct Cas {
    std::string_view texte;
    std::int64_t secondes;
    std::int32_t nanos;
    std::int32_t decalage;
  };
  const Cas cas[] = {
      {"2025-03-07T13:00:00Z", 1741352400, 0, 0},
      {"2025-03-07T13:00:00+00:00", 1741352400, 0, 0},
      {"2025-03-07T14:00:00+01:00", 1741352400, 0, 3600},
      {"2025-03-07 08:30:00-0430", 1741352400, 0, -16200},
      {"2025-03-07t13:00z", 1741352400, 0, 0},
      {"2025-03-07T15:00:00+02", 1741352400, 0, 7200},
      {"2025-03-07T13:00:00.5+00:00", 1741352400, 500000000, 0},
      {"2025-03-07T13:00:00.123456789123Z", 1741352400, 123456789, 0},
      {"2025-03-07T13:00:00,25Z", 1741352400, 250000000, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"2000-01-01T00:00:00+05:30:15", 946664985, 0, 19815},
      // A leap second runs into the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0, 0},
  };
  for (const auto& c : cas) {
    const auto d = lire_iso8601(c.texte);
    ASSERT_TRUE(d) << c.texte;
    EXPECT_EQ(*d, (DateIso{c.secondes, c.nanos, c.decalage})) << c.texte;
  }
}

TEST(LireIso8601, CeQuiNeNommePasUnInstant) {
  for (std::string_view t : {"", "2025-03-07", "2025-03-07T13:00:00", "2025-03-07T13:00:00 ", " 2025-03-07T13:00Z",
                             "2025-3-07T13:00Z", "2025-03-07T1:00Z", "2025-02-29T00:00Z", "2025-13-01T00:00Z",
                             "2025-00-01T00:00Z", "2025-04-31T00:00Z", "2025-03-07T24:00Z", "2025-03-07T13:60Z",
                             "2025-03-07T13:00:61Z", "2025-03-07T13:00:00.Z", "2025-03-07T13:00+2400",
                             "2025-03-07T13:00+01:0", "2025-03-07T13:00+01:00Z", "2025-03-07T13:00+0100:00",
                             "2025-03-07X13:00Z", "demain 14h", "２０２５-03-07T13:00Z"}) {
    EXPECT_EQ(lire_iso8601(t), std::nullopt) << t;
  }
}

TEST(Civile, AllerRetourEtAccordAvecLeSysteme) {
  for (std::int64_t s : {0LL, -1LL, 951782400LL, 1741352400LL, 4102444799LL, -62135596800LL, 253402300799LL}) {
    const Civile c = civile(s);
    EXPECT_EQ(secondes_de(c), s) << s;
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
    EXPECT_EQ(c, (Civile{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                         static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                         static_cast<unsigned>(tm.tm_sec)}))
        << s;
  }
}

TEST(JourEtHeure, ChiffresSurDeuxEtQuatre) {
  EXPECT_EQ(jour_et_heure({2025, 3, 7, 14, 5, 59}), "2025-03-07 14h05");
  EXPECT_EQ(jour_et_heure({987, 12, 31, 0, 0, 0}), "0987-12-31 00h00");
}

}  // namespace
}  // namespace vrix::date
