#pragma once

// A reader of minisign public keys and signatures, and their check with
// libsodium (Ed25519; BLAKE2b-512 for prehashed signatures).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix::minisign {

struct Cle {
  std::array<std::uint8_t, 8> identifiant{};
  std::array<std::uint8_t, 32> publique{};
};

struct Signature {
  bool prehachee = false;  // "ED": over the BLAKE2b-512 of the file; "Ed": over the file
  std::array<std::uint8_t, 8> identifiant{};
  std::array<std::uint8_t, 64> signature{};
  std::string commentaire_sur;  // the trusted comment's text
  std::array<std::uint8_t, 64> signature_globale{};
};

// A public key as the key file holds it (an untrusted comment line, then the
// key line), the key line alone, or the key file's whole text in base64.
Resultat<Cle> lire_cle(std::string_view texte);
// A signature file's text: four lines, the last line feed optional.
Resultat<Signature> lire_signature(std::string_view texte);

// Checks the key identifier, the signature of `contenu` and the trusted
// comment's global signature.
Resultat<void> verifier(const Cle& cle, const Signature& signature, std::string_view contenu);

// Incremental form, so a download is hashed as it arrives. For a legacy
// ("Ed") signature the content is kept whole until the check.
class Verificateur {
 public:
  explicit Verificateur(const Signature& signature);
  ~Verificateur();
  Verificateur(const Verificateur&) = delete;
  Verificateur& operator=(const Verificateur&) = delete;
  void ajouter(std::string_view morceau);
  Resultat<void> terminer(const Cle& cle);

 private:
  struct Etat;
  Signature signature_;
  Etat* etat_;
};

}  // namespace vrix::minisign
