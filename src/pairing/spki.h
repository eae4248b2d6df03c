// Browser public keys: a DER SubjectPublicKeyInfo of an ECDSA P-256 key, as
// WebCrypto exports it, and the key id that names it.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace kv {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The key of exactly one DER SubjectPublicKeyInfo that names id-ecPublicKey
// with the named curve prime256v1 (explicit curve parameters are refused)
// and a point on that curve, with no byte after it; null otherwise. Trailing
// bytes are refused because they would give the same key another key id.
[[nodiscard]] PublicKey read_p256_spki(std::string_view der);

// The SHA-256 digest of the DER bytes, its first 16 bytes in base64url
// without padding: always 22 characters.
[[nodiscard]] std::string key_id_of(std::string_view der);

}  // namespace kv
