#include "base/dates.hpp"

#include <fmt/format.h>

namespace vrix::date {

namespace {

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms).
std::int64_t jours_de(std::int64_t a, unsigned m, unsigned j) {
  a -= m <= 2;
  const std::int64_t ere = (a >= 0 ? a : a - 399) / 400;
  const auto annee_ere = static_cast<unsigned>(a - ere * 400);
  const unsigned jour_an = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + j - 1;
  const unsigned jour_ere = annee_ere * 365 + annee_ere / 4 - annee_ere / 100 + jour_an;
  return ere * 146097 + static_cast<std::int64_t>(jour_ere) - 719468;
}

bool bissextile(std::int64_t a) { return a % 4 == 0 && (a % 100 != 0 || a % 400 == 0); }

unsigned jours_du_mois(std::int64_t a, unsigned m) {
  static constexpr unsigned jours[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && bissextile(a) ? 29 : jours[m - 1];
}

// Reads exactly `n` ASCII digits.
class Lecteur {
 public:
  explicit Lecteur(std::string_view t) : t_(t) {}
  std::optional<unsigned> chiffres(std::size_t n) {
    if (t_.size() - i_ < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = t_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    return v;
  }
  bool prendre(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<char> suivant() const { return i_ < t_.size() ? std::optional<char>(t_[i_]) : std::nullopt; }
  bool chiffre_suivant() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  void avancer() { ++i_; }
  bool fini() const { return i_ == t_.size(); }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<DateIso> lire_iso8601(std::string_view texte) {
  Lecteur l(texte);
  const auto annee = l.chiffres(4);
  if (!annee || !l.prendre('-')) return std::nullopt;
  const auto mois = l.chiffres(2);
  if (!mois || !l.prendre('-')) return std::nullopt;
  const auto jour = l.chiffres(2);
  if (!jour || !(l.prendre('T') || l.prendre('t') || l.prendre(' '))) return std::nullopt;
  const auto heure = l.chiffres(2);
  if (!heure || !l.prendre(':')) return std::nullopt;
  const auto minute = l.chiffres(2);
  if (!minute) return std::nullopt;
  unsigned seconde = 0;
  std::int32_t nanos = 0;
  if (l.prendre(':')) {
    const auto s = l.chiffres(2);
    if (!s) return std::nullopt;
    seconde = *s;
    if (l.prendre('.') || l.prendre(',')) {
      if (!l.chiffre_suivant()) return std::nullopt;
      int rang = 0;
      while (l.chiffre_suivant()) {
        const char c = *l.suivant();
        // Beyond the nanosecond the digits are read and dropped.
        if (rang < 9) nanos = nanos * 10 + (c - '0');
        ++rang;
        l.avancer();
      }
      for (; rang < 9; ++rang) nanos *= 10;
    }
  }
  if (*mois < 1 || *mois > 12 || *jour < 1 || *jour > jours_du_mois(*annee, *mois)) return std::nullopt;
  // 60: a leap second, counted into the next minute.
  if (*heure > 23 || *minute > 59 || seconde > 60) return std::nullopt;
  std::int32_t decalage = 0;
  if (!(l.prendre('Z') || l.prendre('z'))) {
    int signe = 0;
    if (l.prendre('+')) signe = 1;
    else if (l.prendre('-')) signe = -1;
    else return std::nullopt;
    const auto h = l.chiffres(2);
    if (!h || *h > 23) return std::nullopt;
    unsigned m = 0, s = 0;
    if (!l.fini()) {
      const bool deux_points = l.prendre(':');
      const auto mm = l.chiffres(2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
      if (!l.fini()) {
        if (deux_points != l.prendre(':')) return std::nullopt;
        const auto ss = l.chiffres(2);
        if (!ss || *ss > 59) return std::nullopt;
        s = *ss;
      }
    }
    decalage = signe * static_cast<std::int32_t>(*h * 3600 + m * 60 + s);
  }
  if (!l.fini()) return std::nullopt;
  const std::int64_t locales = secondes_de({*annee, *mois, *jour, *heure, *minute, seconde});
  return DateIso{locales - decalage, nanos, decalage};
}

Civile civile(std::int64_t secondes) {
  std::int64_t jours = secondes / 86400;
  std::int64_t reste = secondes % 86400;
  if (reste < 0) {
    reste += 86400;
    --jours;
  }
  const std::int64_t z = jours + 719468;
  const std::int64_t ere = (z >= 0 ? z : z - 146096) / 146097;
  const auto jour_ere = static_cast<unsigned>(z - ere * 146097);
  const unsigned annee_ere = (jour_ere - jour_ere / 1460 + jour_ere / 36524 - jour_ere / 146096) / 365;
  const unsigned jour_an = jour_ere - (365 * annee_ere + annee_ere / 4 - annee_ere / 100);
  const unsigned mp = (5 * jour_an + 2) / 153;
  Civile c;
  c.jour = jour_an - (153 * mp + 2) / 5 + 1;
  c.mois = mp < 10 ? mp + 3 : mp - 9;
  c.annee = static_cast<std::int64_t>(annee_ere) + ere * 400 + (c.mois <= 2);
  c.heure = static_cast<unsigned>(reste / 3600);
  c.minute = static_cast<unsigned>(reste % 3600 / 60);
  c.seconde = static_cast<unsigned>(reste % 60);
  return c;
}

std::int64_t secondes_de(const Civile& c) {
  return jours_de(c.annee, c.mois, c.jour) * 86400 + c.heure * 3600 + c.minute * 60 + c.seconde;
}

std::string jour_et_heure(const Civile& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", c.annee, c.mois, c.jour, c.heure, c.minute);
}

}  // namespace vrix::date
