// The settings as paired browsers and the window see them (the settings
// view), and the body by which a browser changes the roles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kv {

// The settings view: {"pairedKeys", "roles", "version"}, keys sorted at
// every level. Each role holds all its fields; each paired key its "keyId",
// "origin", "storeId", "storeName", "terminalName" and "pairedAt", never
// its public key.
[[nodiscard]] Json config_to_json(const Config& config);

// The body of PUT /v1/config. Every role and role field left out takes its
// built-in default; "pairedKeys" may hold any JSON value, which is read and
// discarded.
struct ConfigUpdate {
  std::optional<std::uint32_t> version;  // null counts as left out
  Roles roles;
};

// The strict reading of request records at every level ("struct
// ConfigUpdate", "struct Roles", "struct ReceiptRole", …): unknown and
// repeated keys refused, the array form taken, an enumerated value also as
// {"name": null}. "roles" is the one required key.
[[nodiscard]] std::expected<ConfigUpdate, JsonError> read_config_update(std::string_view body);

}  // namespace kv
