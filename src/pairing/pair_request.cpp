/*
 * Turns the body of a pairing request into a key that can be stored. The body is parsed against a
 * record schema, the parsed values are checked and normalised into a PairedKey, and the remaining
 * functions compare that key with the stored ones or write it to the settings. Only add_paired_key
 * changes stored state.
 */
#include "pairing/pair_request.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "devices/device_id.h"
#include "pairing/spki.h"

namespace kv {

namespace {

const RecordSchema<PairRequest>& pair_request_schema() {
  static const auto schema = RecordSchema<PairRequest>("struct PairRequest")
                                 .field("keyId", &PairRequest::key_id)
                                 .field("publicKeySpki", &PairRequest::public_key_spki)
                                 .field("storeName", &PairRequest::store_name)
                                 .field("storeId", &PairRequest::store_id)
                                 .field("terminalName", &PairRequest::terminal_name)
                                 .field("origin", &PairRequest::origin);
  return schema;
}

std::unexpected<ApiError> refuse(std::string_view field, std::string_view message) {
  return std::unexpected(api_error_invalid_field(field, message));
}

}  // namespace

std::expected<PairRequest, JsonError> read_pair_request(std::string_view body) {
  return read_json(body, pair_request_schema());
}

std::expected<PairedKey, ApiError> check_pair_request(const PairRequest& request,
                                                      std::string_view origin_header) {
  if (request.origin != origin_header) return refuse("origin", kMsgFieldOrigin);

  auto store_name = clean_display_text(request.store_name, kMaxPairNameChars);
  if (!store_name) return refuse("storeName", kMsgFieldStoreName);

  std::string terminal_name;
  if (request.terminal_name) {
    const auto trimmed = trim_unicode_space(*request.terminal_name);
    // A blank name such as "  " trims to empty and is stored as "", the same as a missing one.
    // When trimming itself fails, the text still goes to clean_display_text, so it is not mistaken
    // for blank.
    if (!trimmed || !trimmed->empty()) {
      auto cleaned = clean_display_text(*request.terminal_name, kMaxPairNameChars);
      if (!cleaned) return refuse("terminalName", kMsgFieldTerminalName);
      terminal_name = std::move(*cleaned);
    }
  }

  const auto store_id = trim_unicode_space(request.store_id);
  // The limits apply to the trimmed id, which is also what gets stored: " shop-1 " counts as 6
  // bytes.
  if (!store_id || store_id->empty() || store_id->size() > kMaxStoreIdBytes || !is_id_text(*store_id)) {
    return refuse("storeId", kMsgFieldStoreId);
  }

  // Checked before decoding, so the size of the text bounds the decoding work.
  if (request.public_key_spki.size() > kMaxSpkiTextBytes) return refuse("publicKeySpki", kMsgKeyInvalid);
  const auto der = decode_base64_image(request.public_key_spki);
  if (!der) return refuse("publicKeySpki", kMsgKeyNotBase64);
  if (!read_p256_spki(*der)) return refuse("publicKeySpki", kMsgKeyNotP256);
  // The id is computed from the decoded bytes, so it does not depend on how the base64 was
  // spelled.
  if (key_id_of(*der) != request.key_id) return refuse("keyId", kMsgFieldKeyId);

  // Encoding the key again gives one spelling per key, which is_already_paired relies on when it
  // compares public_key as text.
  return PairedKey{
      .key_id = request.key_id,
      .public_key = base64_encode(*der, Base64Alphabet::Standard, Base64Padding::Required),
      .origin = request.origin,
      .store_id = std::string(*store_id),
      .store_name = std::move(*store_name),
      .terminal_name = std::move(terminal_name),
      .paired_at = 0,
  };
}

// All three must match in the same entry. A known key arriving from another origin is therefore
// not paired yet.
bool is_already_paired(std::span<const PairedKey> keys, std::string_view key_id, std::string_view public_key,
                       std::string_view origin) {
  return std::ranges::any_of(keys, [&](const PairedKey& k) {
    return k.key_id == key_id && k.public_key == public_key && k.origin == origin;
  });
}

std::size_t count_other_keys(std::span<const PairedKey> keys, std::string_view key_id) {
  return static_cast<std::size_t>(
      std::ranges::count_if(keys, [&](const PairedKey& k) { return k.key_id != key_id; }));
}

std::expected<Config, ConfigErrors> add_paired_key(ConfigStore& config, PairedKey key) {
  return change_config(config, [&key](Config& c) {
    // Erasing first makes pairing a known keyId again a replacement: with ten keys stored, one of
    // them this one, the list goes to nine and back to ten.
    std::erase_if(c.paired_keys, [&](const PairedKey& k) { return k.key_id == key.key_id; });
    c.paired_keys.push_back(key);
  });
}

}  // namespace kv
