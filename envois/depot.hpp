#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

struct evp_md_ctx_st;

namespace vrix {
class Appli;
}

namespace vrix::depot {

// Direct uploads in progress; an update waits until none runs.
inline std::atomic<std::uint64_t> TRANSFERTS_EN_COURS{0};

// What kind of file the site receives: "session", "piste", "visuel" or "autre".
std::string_view nature(const std::filesystem::path& chemin);
// The two halves of `nature`: a component (folder or the file itself) that
// makes a session file, and the rest, read from the last name's extension alone.
bool nom_de_session(std::string_view nom);
std::string_view nature_par_extension(const std::filesystem::path& chemin);

// A SHA-256 computation fed piece by piece. Every digest the application
// makes goes through it, on OpenSSL's EVP.
class Condensat {
 public:
  Condensat();
  void ajouter(std::span<const unsigned char> octets);
  void ajouter(std::string_view octets);
  // The digest in lower-case hexadecimal, 64 characters; ends the computation.
  std::string hexa();

 private:
  struct Liberer {
    void operator()(evp_md_ctx_st* contexte) const;
  };
  std::unique_ptr<evp_md_ctx_st, Liberer> contexte_;
};

// The SHA-256 of `octets` in lower-case hexadecimal.
std::string empreinte_octets(std::string_view octets);

// A file open for reading, closed in every case when this goes.
class FichierLu {
 public:
  // The system's error text when the file cannot be opened.
  static std::expected<FichierLu, std::string> ouvrir(const std::filesystem::path& chemin);
  FichierLu(FichierLu&& autre) noexcept;
  FichierLu& operator=(FichierLu&&) = delete;
  ~FichierLu();

  // Fills `tampon` from the current position, retrying interrupted reads;
  // fewer bytes only at the end of the file. The system's error text otherwise.
  std::expected<std::size_t, std::string> lire(std::span<unsigned char> tampon);
  // Moves to `recul` bytes before the end of the file.
  bool aller_avant_la_fin(std::uint64_t recul);
  // Moves to `position` from the start; the system's error text otherwise.
  std::expected<void, std::string> aller_a(std::uint64_t position);

 private:
  explicit FichierLu(int descripteur) : descripteur_(descripteur) {}
  int descripteur_;
};

// An iCloud placeholder: its content is not on this machine.
bool dans_icloud(Appli& app, const std::filesystem::path& chemin);

// The SHA-256 of the whole file as the site checks it, or the French message.
// A placeholder is never opened. Blocking.
Resultat<std::string> empreinte_fichier(Appli& app, const std::filesystem::path& chemin);

}  // namespace vrix::depot
