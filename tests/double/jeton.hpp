#pragma once

// Signed web tokens and the encodings around them, as the service issues them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrix::essai::double_service {

std::string base64(std::string_view octets);                 // standard alphabet, padded
std::string base64url(std::string_view octets);              // URL-safe, unpadded
std::optional<std::string> depuis_base64(std::string_view texte);  // either alphabet, padding optional

std::string hmac_sha256(std::string_view cle, std::string_view donnees);  // raw bytes
std::string hexa(std::string_view octets);                                // lower case
std::string sha256_hexa(std::string_view octets);
std::string md5_hexa(std::string_view octets);
std::string uuid_aleatoire();

// HS256: header {"alg":"HS256","typ":"JWT"}.
std::string signer_jwt(const nlohmann::json& charge, std::string_view secret);

enum class Verdict { Valide, Illisible, MauvaiseSignature, Expire };

struct JetonLu {
  Verdict verdict = Verdict::Illisible;
  nlohmann::json charge;  // the payload when it could be read
};

// `maintenant` in seconds since 1970; a token whose "exp" is not after it is expired.
JetonLu verifier_jwt(std::string_view jeton, std::string_view secret, std::int64_t maintenant);

}  // namespace vrix::essai::double_service
