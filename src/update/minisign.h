// Minisign signatures, as the release channel signs its packages. A public
// key file is two lines (a comment, then the base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key). A signature file is four lines: an
// untrusted comment; the base64 of the algorithm ("ED": the signature is over
// the package's BLAKE2b-512 hash; legacy "Ed": over the package itself), the
// key id and the 64-byte signature; "trusted comment: " and its text; the
// base64 of the global signature over the 64 signature bytes followed by the
// trusted comment's text.
//
//   auto key = parse_minisign_public_key(base64_of_key_file);
//   auto sig = parse_minisign_signature(base64_of_signature_file);
//   auto ok = verify_minisign(*key, *sig, package);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm { Hashed, Legacy };  // "ED", "Ed"

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Hashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the standard base64 of the whole file, as the updater settings
// and the release manifest carry it. The error is a short text for the log.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64);
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64);

// Checks that the key ids match, the signature over the package and the
// global signature over the trusted comment.
[[nodiscard]] std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                               const MinisignSignature& signature,
                                                               std::string_view package);

// Parses the signature text and verifies it.
[[nodiscard]] std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                               std::string_view signature_base64,
                                                               std::string_view package);

}  // namespace kv
