/*
 * Reads minisign public keys and signatures, and verifies content against them with libsodium.
 * Texts are split into lines and decoded from base64 into fixed-size fields. A verifier then takes
 * the content piece by piece, hashing or storing it as the signature's mode requires, and its last
 * step checks the content before the trusted comment. That step finalises the hash, so it comes
 * once, after the last piece.
 */
#include "service/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "service/base64.hpp"

namespace vrix::minisign {

namespace {

constexpr std::string_view COMMENTAIRE = "untrusted comment:";
constexpr std::string_view COMMENTAIRE_SUR = "trusted comment: ";

// The static local runs the initialisation once, even with several threads; sodium_init returns 1
// when it was already done, hence the test for zero or more.
bool sodium_pret() {
  static const bool pret = sodium_init() >= 0;
  return pret;
}

// The lines of a text, "\r\n" as "\n"; one final line feed is no empty line.
std::vector<std::string_view> lignes(std::string_view texte) {
  std::vector<std::string_view> l;
  while (!texte.empty()) {
    auto fin = texte.find('\n');
    std::string_view ligne = texte.substr(0, fin);
    if (ligne.ends_with('\r')) ligne.remove_suffix(1);
    l.push_back(ligne);
    if (fin == std::string_view::npos) break;
    texte.remove_prefix(fin + 1);
  }
  return l;
}

std::optional<std::string> base64_standard(std::string_view texte) {
  while (!texte.empty() && (texte.back() == ' ' || texte.back() == '\t')) texte.remove_suffix(1);
  return base64::decoder(texte, base64::Alphabet::Standard, base64::Remplissage::Canonique);
}

Resultat<Cle> cle_de_ligne(std::string_view ligne) {
  auto octets = base64_standard(ligne);
  // The 42 bytes are 2 of algorithm, 8 of key identifier and 32 of key.
  if (!octets || octets->size() != 42 || octets->substr(0, 2) != "Ed") return Erreur("clé publique illisible");
  Cle c;
  std::memcpy(c.identifiant.data(), octets->data() + 2, 8);
  std::memcpy(c.publique.data(), octets->data() + 10, 32);
  return c;
}

Resultat<Cle> cle_de_fichier(std::string_view texte) {
  auto l = lignes(texte);
  if (l.size() != 2 || !l[0].starts_with(COMMENTAIRE)) return Erreur("clé publique illisible");
  return cle_de_ligne(l[1]);
}

}  // namespace

Resultat<Cle> lire_cle(std::string_view texte) {
  if (texte.starts_with(COMMENTAIRE)) return cle_de_fichier(texte);
  while (!texte.empty() && (texte.back() == '\n' || texte.back() == '\r')) texte.remove_suffix(1);
  // Three forms are accepted: a key file, its bare key line, or a whole key file encoded in
  // base64. The last also decodes here, but to text that does not begin with "Ed", so it falls
  // through to the code below.
  if (auto ligne = cle_de_ligne(texte)) return ligne;
  auto fichier = base64_standard(texte);
  if (!fichier || !std::string_view(*fichier).starts_with(COMMENTAIRE)) return Erreur("clé publique illisible");
  return cle_de_fichier(*fichier);
}

Resultat<Signature> lire_signature(std::string_view texte) {
  auto l = lignes(texte);
  if (l.size() != 4 || !l[0].starts_with(COMMENTAIRE) || !l[2].starts_with(COMMENTAIRE_SUR)) {
    return Erreur("signature illisible");
  }
  auto octets = base64_standard(l[1]);
  // The 74 bytes are 2 of algorithm, 8 of key identifier and 64 of signature.
  if (!octets || octets->size() != 74) return Erreur("signature illisible");
  Signature s;
  // "ED" signs a hash of the content, "Ed" the content itself; the case of one letter decides how
  // the verifier works.
  if (octets->substr(0, 2) == "ED") {
    s.prehachee = true;
  } else if (octets->substr(0, 2) != "Ed") {
    return Erreur("algorithme de signature inconnu");
  }
  std::memcpy(s.identifiant.data(), octets->data() + 2, 8);
  std::memcpy(s.signature.data(), octets->data() + 10, 64);
  // The prefix includes its space, so what remains is the exact text that the global signature
  // covers.
  s.commentaire_sur = std::string(l[2].substr(COMMENTAIRE_SUR.size()));
  auto globale = base64_standard(l[3]);
  if (!globale || globale->size() != 64) return Erreur("signature globale illisible");
  std::memcpy(s.signature_globale.data(), globale->data(), 64);
  return s;
}

struct Verificateur::Etat {
  crypto_generichash_state hachage;
  std::string contenu;  // legacy signatures only
};

Verificateur::Verificateur(const Signature& signature) : signature_(signature), etat_(new Etat) {
  sodium_pret();
  crypto_generichash_init(&etat_->hachage, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verificateur::~Verificateur() { delete etat_; }

// In both modes the result does not depend on where the content is cut, but a legacy signature
// holds all of it in memory.
void Verificateur::ajouter(std::string_view morceau) {
  if (signature_.prehachee) {
    crypto_generichash_update(&etat_->hachage, reinterpret_cast<const unsigned char*>(morceau.data()),
                              morceau.size());
  } else {
    etat_->contenu.append(morceau);
  }
}

Resultat<void> Verificateur::terminer(const Cle& cle) {
  if (!sodium_pret()) return Erreur("libsodium indisponible");
  // Comparing identifiers first lets a wrong key be told apart from altered content.
  if (signature_.identifiant != cle.identifiant) return Erreur("signature faite avec une autre clé");
  bool bonne;
  if (signature_.prehachee) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> empreinte{};
    crypto_generichash_final(&etat_->hachage, empreinte.data(), empreinte.size());
    bonne = crypto_sign_verify_detached(signature_.signature.data(), empreinte.data(), empreinte.size(),
                                        cle.publique.data()) == 0;
  } else {
    bonne = crypto_sign_verify_detached(signature_.signature.data(),
                                        reinterpret_cast<const unsigned char*>(etat_->contenu.data()),
                                        etat_->contenu.size(), cle.publique.data()) == 0;
  }
  if (!bonne) return Erreur("signature invalide");
  // The global signature covers the 64 signature bytes followed by the comment, so a comment taken
  // from another signature is refused.
  std::string globale(reinterpret_cast<const char*>(signature_.signature.data()), 64);
  globale += signature_.commentaire_sur;
  if (crypto_sign_verify_detached(signature_.signature_globale.data(),
                                  reinterpret_cast<const unsigned char*>(globale.data()), globale.size(),
                                  cle.publique.data()) != 0) {
    return Erreur("commentaire de confiance altéré");
  }
  return {};
}

Resultat<void> verifier(const Cle& cle, const Signature& signature, std::string_view contenu) {
  Verificateur v(signature);
  v.ajouter(contenu);
  return v.terminer(cle);
}

}  // namespace vrix::minisign
