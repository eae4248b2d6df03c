// The body of POST /v1/pair and its checks, and the paired keys as pairing
// reads and changes them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "error/api_error.h"
#include "json/reader.h"

namespace kv {

// In field order; the array form is these six values.
struct PairRequest {
  std::string key_id;
  std::string public_key_spki;  // base64 of the DER SubjectPublicKeyInfo
  std::string store_name;
  std::string store_id;
  std::optional<std::string> terminal_name;
  std::string origin;  // the page's origin, as it says
};

// The strict reading of request records: unknown keys and repeated keys
// refused, "struct PairRequest" (with 6 elements, for the array form).
[[nodiscard]] std::expected<PairRequest, JsonError> read_pair_request(std::string_view body);

// Store and terminal names: at most this many characters once trimmed.
inline constexpr std::size_t kMaxPairNameChars = 120;
inline constexpr std::size_t kMaxStoreIdBytes = 64;
inline constexpr std::size_t kMaxSpkiTextBytes = 512;

// The field checks, in their order: the origin equals the request's Origin
// header byte for byte, the store name, the terminal name (empty when left
// out or blank), the store id (trimmed, 1 to 64 bytes of ASCII letters,
// digits, "-" and "_"), the key text (at most 512 bytes, lenient base64 of a
// P-256 SubjectPublicKeyInfo) and the keyId (the key's key_id_of). The first
// refusal is a 400 INVALID_FIELD naming its field. Passed: the key to store,
// its public key in standard base64 with padding and pairedAt still 0.
[[nodiscard]] std::expected<PairedKey, ApiError> check_pair_request(const PairRequest& request,
                                                                    std::string_view origin_header);

// A stored key with this keyId, publicKey text and origin.
[[nodiscard]] bool is_already_paired(std::span<const PairedKey> keys, std::string_view key_id,
                                     std::string_view public_key, std::string_view origin);

// The stored keys whose keyId is another one.
[[nodiscard]] std::size_t count_other_keys(std::span<const PairedKey> keys, std::string_view key_id);

// Puts the key into the settings through the one settings change: every
// stored key with its keyId is removed and the key is appended. The new
// settings, or the change's errors (ten keys are the most the settings
// hold). Takes the settings write lock, across the file write.
[[nodiscard]] std::expected<Config, ConfigErrors> add_paired_key(ConfigStore& config, PairedKey key);

}  // namespace kv
