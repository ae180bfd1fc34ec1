/*
 * Signs and checks HS256 tokens with OpenSSL, and holds the base64, hex, digest and random id
 * helpers around them. Signing encodes header and payload, then appends the HMAC of that encoded
 * text; checking decodes both parts but recomputes the HMAC over the text exactly as received. The
 * functions keep no state between calls, and the current time is passed in by the caller.
 */
#include "tests/double/jeton.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace vrix::essai::double_service {

std::string base64(std::string_view octets) {
  // Four characters per started group of three bytes, plus one for the NUL EVP_EncodeBlock writes:
  // 4 bytes need 4 * 2 + 1 = 9. The resize to the returned count, here 8, drops the NUL.
  std::string sortie(4 * ((octets.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sortie.data()),
                          reinterpret_cast<const unsigned char*>(octets.data()),
                          static_cast<int>(octets.size()));
  sortie.resize(static_cast<std::size_t>(n));
  return sortie;
}

std::string base64url(std::string_view octets) {
  std::string s = base64(octets);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> depuis_base64(std::string_view texte) {
  std::string s(texte);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Two characters left over need two '=', three need one. A single one would need three, which no
  // encoding yields, as 6 bits can't hold a byte.
  std::size_t bourrage = (4 - s.size() % 4) % 4;
  if (bourrage == 3) return std::nullopt;
  s.append(bourrage, '=');
  std::string sortie(s.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sortie.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off: "YQ" becomes
  // "YQ==", n is 3, and 3 - 2 leaves the one byte "a".
  sortie.resize(static_cast<std::size_t>(n) - bourrage);
  return sortie;
}

std::string hmac_sha256(std::string_view cle, std::string_view donnees) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int longueur = 0;
  HMAC(EVP_sha256(), cle.data(), static_cast<int>(cle.size()),
       reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(), md.data(), &longueur);
  return std::string(reinterpret_cast<const char*>(md.data()), longueur);
}

std::string hexa(std::string_view octets) {
  static constexpr char chiffres[] = "0123456789abcdef";
  std::string s;
  s.reserve(octets.size() * 2);
  // Read as unsigned, or a byte above 0x7f could give a negative index.
  for (unsigned char c : octets) {
    s += chiffres[c >> 4];
    s += chiffres[c & 15];
  }
  return s;
}

static std::string condense(const EVP_MD* md, std::string_view octets) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sortie{};
  unsigned int longueur = 0;
  if (EVP_Digest(octets.data(), octets.size(), sortie.data(), &longueur, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest");
  return hexa(std::string_view(reinterpret_cast<const char*>(sortie.data()), longueur));
}

std::string sha256_hexa(std::string_view octets) { return condense(EVP_sha256(), octets); }
std::string md5_hexa(std::string_view octets) { return condense(EVP_md5(), octets); }

std::string uuid_aleatoire() {
  std::array<unsigned char, 16> o{};
  RAND_bytes(o.data(), static_cast<int>(o.size()));
  // Version 4 goes in the high nibble of byte 6 and the variant bits 10 at the top of byte 8: 0xff
  // there becomes 0xbf.
  o[6] = static_cast<unsigned char>((o[6] & 0x0f) | 0x40);
  o[8] = static_cast<unsigned char>((o[8] & 0x3f) | 0x80);
  std::string h = hexa(std::string_view(reinterpret_cast<const char*>(o.data()), o.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string signer_jwt(const nlohmann::json& charge, std::string_view secret) {
  std::string tete = base64url(R"({"alg":"HS256","typ":"JWT"})");
  std::string corps = base64url(charge.dump());
  std::string signe = tete + "." + corps;
  return signe + "." + base64url(hmac_sha256(secret, signe));
}

// The verdict stays Illisible until both parts decode to JSON objects. The payload is filled in
// before the signature is checked, so callers must read the verdict before relying on it.
JetonLu verifier_jwt(std::string_view jeton, std::string_view secret, std::int64_t maintenant) {
  JetonLu lu;
  auto p1 = jeton.find('.');
  if (p1 == std::string_view::npos) return lu;
  auto p2 = jeton.find('.', p1 + 1);
  if (p2 == std::string_view::npos || jeton.find('.', p2 + 1) != std::string_view::npos) return lu;
  auto tete = depuis_base64(jeton.substr(0, p1));
  auto corps = depuis_base64(jeton.substr(p1 + 1, p2 - p1 - 1));
  if (!tete || !corps) return lu;
  // With exceptions off, bad JSON gives a discarded value, which the is_object test below turns
  // away.
  auto t = nlohmann::json::parse(*tete, nullptr, false);
  auto c = nlohmann::json::parse(*corps, nullptr, false);
  if (!t.is_object() || !c.is_object()) return lu;
  lu.charge = c;
  if (t.value("alg", "") != "HS256") {
    lu.verdict = Verdict::MauvaiseSignature;
    return lu;
  }
  std::string attendue = base64url(hmac_sha256(secret, jeton.substr(0, p2)));
  if (attendue != jeton.substr(p2 + 1)) {
    lu.verdict = Verdict::MauvaiseSignature;
    return lu;
  }
  auto exp = c.find("exp");
  // The bound is inclusive: an "exp" of 100 is expired at 100 and still valid at 99.
  if (exp != c.end() && exp->is_number() && exp->get<double>() <= static_cast<double>(maintenant)) {
    lu.verdict = Verdict::Expire;
    return lu;
  }
  lu.verdict = Verdict::Valide;
  return lu;
}

}  // namespace vrix::essai::double_service
