#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/ableton.hpp"

namespace vrix::ableton {

namespace {

struct FermerGz {
  void operator()(gzFile_s* f) const { gzclose(f); }
};
using Gz = std::unique_ptr<gzFile_s, FermerGz>;

Resultat<Gz> ouvrir(const fs::path& chemin) {
  Gz f(gzopen(chemin.c_str(), "rb"));
  if (!f) return Erreur(fmt::format("« {} » ne s'ouvre pas", chemin.string()));
  gzbuffer(f.get(), 1u << 17);
  return f;
}

std::unexpected<std::string> abime(gzFile_s* f, const fs::path& chemin) {
  int code = 0;
  const char* texte = gzerror(f, &code);
  return Erreur(fmt::format("« {} » ne se décompresse pas ({})", chemin.string(), texte ? texte : "?"));
}

// Reads to the end, handing each piece to `garder`; the total, or an error
// once it passes `plafond` or the stream is damaged.
template <class F>
Resultat<std::uint64_t> parcourir(gzFile_s* f, const fs::path& chemin, std::uint64_t plafond, F garder) {
  static thread_local std::array<char, 1u << 18> tampon;
  std::uint64_t total = 0;
  for (;;) {
    const int n = gzread(f, tampon.data(), static_cast<unsigned>(tampon.size()));
    if (n < 0) return abime(f, chemin);
    if (n == 0) {
      // A stream cut short ends like a whole one: only the kept error tells.
      int code = Z_OK;
      gzerror(f, &code);
      if (code != Z_OK) return abime(f, chemin);
      return total;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > plafond) {
      return Erreur(fmt::format("« {} » dépasse {} octets une fois décompressé", chemin.string(), plafond));
    }
    garder(std::string_view(tampon.data(), static_cast<std::size_t>(n)));
  }
}

bool en_gzip(const fs::path& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::array<char, 2> tete{};
  return f.read(tete.data(), tete.size()) && tete[0] == '\x1f' && tete[1] == '\x8b';
}

}  // namespace

Resultat<std::string> lire_texte_set(const fs::path& chemin, std::uint64_t plafond) {
  // Measured first, nothing kept: a set that expands without end costs time,
  // never memory; the text is then read into room made once.
  auto mesure = ouvrir(chemin);
  if (!mesure) return Erreur(std::move(mesure.error()));
  auto total = parcourir(mesure->get(), chemin, plafond, [](std::string_view) {});
  if (!total) return Erreur(std::move(total.error()));
  mesure->reset();

  auto lecture = ouvrir(chemin);
  if (!lecture) return Erreur(std::move(lecture.error()));
  std::string texte;
  texte.reserve(static_cast<std::size_t>(*total));
  // The file may have grown meanwhile: the first measure stays the ceiling.
  auto lu = parcourir(lecture->get(), chemin, *total, [&texte](std::string_view morceau) { texte += morceau; });
  if (!lu) return Erreur(std::move(lu.error()));
  return texte;
}

std::optional<std::string> texte_du_set(Appli& app, const fs::path& chemin) {
  if (app.nuage().sans_donnees(chemin) || !en_gzip(chemin)) return std::nullopt;
  auto texte = lire_texte_set(chemin);
  if (!texte || !texte::utf8_valide(*texte)) return std::nullopt;
  return std::move(*texte);
}

}  // namespace vrix::ableton
