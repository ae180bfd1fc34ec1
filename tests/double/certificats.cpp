#include "tests/double/certificats.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <memory>

namespace vrix::essai::double_service {

namespace {

namespace fs = std::filesystem;

struct LibererCle {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LibererX509 {
  void operator()(X509* p) const { X509_free(p); }
};
struct LibererBio {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Cle = std::unique_ptr<EVP_PKEY, LibererCle>;
using Cert = std::unique_ptr<X509, LibererX509>;

Cle nouvelle_cle() { return Cle(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool ajouter_extension(X509* cert, X509* emetteur, int nid, const std::string& valeur) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emetteur, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valeur.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert nouveau_certificat(EVP_PKEY* cle, const std::string& nom_commun) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serie[16];
  RAND_bytes(serie, sizeof serie);
  serie[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // A day back covers clocks that differ a little; a month is ample for a run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  X509_set_pubkey(cert.get(), cle);
  X509_NAME* nom = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(nom, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vrix essais"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(nom, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(nom_commun.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string en_pem(const std::function<int(BIO*)>& ecrire) {
  std::unique_ptr<BIO, LibererBio> bio(BIO_new(BIO_s_mem()));
  if (ecrire(bio.get()) != 1) return {};
  char* donnees = nullptr;
  long n = BIO_get_mem_data(bio.get(), &donnees);
  return std::string(donnees, static_cast<std::size_t>(n));
}

bool ecrire(const fs::path& chemin, const std::string& texte) {
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f << texte;
  return static_cast<bool>(f.flush());
}

}  // namespace

Resultat<Certificats> generer_certificats(const fs::path& dossier, const std::vector<std::string>& noms,
                                          const std::vector<std::string>& adresses) {
  std::error_code ec;
  fs::create_directories(dossier, ec);
  if (ec) return Erreur("dossier des certificats : " + ec.message());

  Cle cle_ac = nouvelle_cle();
  Cle cle_serveur = nouvelle_cle();
  if (!cle_ac || !cle_serveur) return Erreur("clés : génération impossible");

  Cert ac = nouveau_certificat(cle_ac.get(), "Autorité d'essai Vrix");
  X509_set_issuer_name(ac.get(), X509_get_subject_name(ac.get()));
  bool ok = ajouter_extension(ac.get(), ac.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            ajouter_extension(ac.get(), ac.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            ajouter_extension(ac.get(), ac.get(), NID_subject_key_identifier, "hash");
  if (!ok || X509_sign(ac.get(), cle_ac.get(), EVP_sha256()) == 0) return Erreur("autorité : signature impossible");

  std::string san;
  for (const auto& n : noms) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& a : adresses) san += (san.empty() ? "" : ",") + std::string("IP:") + a;
  Cert serveur = nouveau_certificat(cle_serveur.get(), noms.empty() ? "localhost" : noms.front());
  X509_set_issuer_name(serveur.get(), X509_get_subject_name(ac.get()));
  ok = ajouter_extension(serveur.get(), ac.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       ajouter_extension(serveur.get(), ac.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       ajouter_extension(serveur.get(), ac.get(), NID_ext_key_usage, "serverAuth") &&
       ajouter_extension(serveur.get(), ac.get(), NID_subject_key_identifier, "hash") &&
       ajouter_extension(serveur.get(), ac.get(), NID_authority_key_identifier, "keyid:always") &&
       (san.empty() || ajouter_extension(serveur.get(), ac.get(), NID_subject_alt_name, san));
  if (!ok || X509_sign(serveur.get(), cle_ac.get(), EVP_sha256()) == 0)
    return Erreur("certificat du serveur : signature impossible");

  Certificats c;
  c.ac = dossier / "ac.pem";
  c.certificat = dossier / "serveur.pem";
  c.cle = dossier / "serveur-cle.pem";
  std::string ac_pem = en_pem([&](BIO* b) { return PEM_write_bio_X509(b, ac.get()); });
  c.certificat_pem = en_pem([&](BIO* b) { return PEM_write_bio_X509(b, serveur.get()); });
  c.cle_pem = en_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, cle_serveur.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (ac_pem.empty() || c.certificat_pem.empty() || c.cle_pem.empty()) return Erreur("PEM : écriture impossible");
  if (!ecrire(c.ac, ac_pem) || !ecrire(c.certificat, c.certificat_pem) || !ecrire(c.cle, c.cle_pem))
    return Erreur("certificats : écriture impossible dans " + dossier.string());
  fs::permissions(c.cle, fs::perms::owner_read | fs::perms::owner_write, ec);
  return c;
}

}  // namespace vrix::essai::double_service
