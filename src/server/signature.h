// Request signatures of the signed routes. The browser signs, with the
// ECDSA P-256 key it registered when it paired, five lines joined by "\n":
//
//   METHOD            the method as sent
//   /v1/path          the path as sent (percent-encoded, no query)
//   1712345678901     X-Veveruv-Ts as sent
//   AAECAwQFBgcICQoL… X-Veveruv-Nonce as sent
//   47DEQpj8HBSa-_T…  SHA-256 of the body, base64url without padding
//
// and sends the 64-byte r‖s signature (P1363, what WebCrypto produces) in
// X-Veveruv-Sig, with its key id in X-Veveruv-Key-Id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/api_error.h"
#include "server/http.h"

namespace kv {

struct Veveruv;

// The request time may be this far from the station's wall clock.
inline constexpr std::uint64_t kMaxClockSkewMs = 120'000;

// A copy of the first paired key whose "keyId" equals the text byte for
// byte, from a settings snapshot.
[[nodiscard]] std::optional<PairedKey> find_paired_key(const Veveruv& v, std::string_view key_id);

// The signed text (see above); an empty path is signed as "/".
[[nodiscard]] std::string canonical_request_text(std::string_view method, std::string_view path,
                                                 std::string_view ts, std::string_view nonce,
                                                 std::string_view body);

// base64url without padding, strict: trailing "=" are dropped first; any
// other character outside the URL-safe alphabet, a lone character left over
// and non-zero spare bits fail.
[[nodiscard]] std::optional<std::string> decode_b64url(std::string_view text);

// An unsigned 64-bit decimal with one optional leading "+": digits only, at
// least one, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_request_ts(std::string_view text);

// The DER form (minimal integers) of a 64-byte P1363 signature r‖s, or
// nullopt when the length is not 64 or r or s lies outside 1..n−1 of P-256.
[[nodiscard]] std::optional<std::string> p1363_to_der(std::string_view signature);

// The signature check, in this order: the key id is paired (401
// VEVERUV_NOT_PAIRED), the timestamp is well-formed (401
// VEVERUV_BAD_SIGNATURE) and within kMaxClockSkewMs (401 VEVERUV_CLOCK), the
// nonce is 16 bytes of base64url and the signature is base64url (401
// VEVERUV_BAD_SIGNATURE), the stored key reads as a P-256 SubjectPublicKeyInfo
// (id-ecPublicKey, named curve prime256v1, a point on the curve; else 401
// VEVERUV_NOT_PAIRED), the signature verifies (401 VEVERUV_BAD_SIGNATURE),
// the nonce is new for the key (401 VEVERUV_REPLAY) and the key was paired
// from this Origin (403 VEVERUV_ORIGIN_MISMATCH, with the nonce spent).
// Returns the key id. Takes the settings read lock and then the replay
// store's mutex, one after the other.
[[nodiscard]] std::expected<std::string, ApiError> verify_signature(Veveruv& v, std::string_view method,
                                                                    std::string_view path, const Headers& headers,
                                                                    std::string_view body,
                                                                    std::string_view origin);

}  // namespace kv
