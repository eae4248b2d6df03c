/*
 * Parses a DER public key, accepts it when it is an EC key on the named curve P-256, and derives
 * the short id of a key from its DER bytes. Both functions take the raw DER, not its base64 text.
 */
#include "pairing/spki.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/base64.h"

namespace kv {

namespace {

struct X509PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};

}  // namespace

void EvpPkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

PublicKey read_p256_spki(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  std::unique_ptr<X509_PUBKEY, X509PubkeyFree> spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509_PUBKEY moves p past what it parsed, so bytes left over after the structure are
  // refused too.
  if (!spki || p != begin + der.size()) return nullptr;
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &algor, spki.get()) != 1) return nullptr;
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return nullptr;
  const ASN1_OBJECT* params_oid = nullptr;
  int params_type = 0;
  const void* params = nullptr;
  X509_ALGOR_get0(&params_oid, &params_type, &params, algor);
  // The type is tested before the cast because params points to an object identifier only for
  // V_ASN1_OBJECT. Curves spelled out as explicit parameters end here.
  if (params_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(params)) != NID_X9_62_prime256v1) {
    return nullptr;
  }
  return PublicKey(X509_PUBKEY_get(spki.get()));  // decodes the point, which must lie on the curve
}

std::string key_id_of(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  // The first 16 of the digest's 32 bytes give an id of 22 characters.
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), 16), Base64Alphabet::UrlSafe,
                       Base64Padding::Forbidden);
}

}  // namespace kv
