/*
 * Converts settings between the in-memory record and the JSON exchanged with browsers.
 * config_to_json builds the outgoing view from a Config, with roles_json handling the roles, while
 * read_config_update parses an incoming body through a schema built once and shared by later
 * calls. Both directions use the same three top-level keys, but the paired keys travel outwards
 * only: on the way in they are skipped.
 */
#include "config/config_api.h"

#include "config/roles_schema.h"

namespace kv {

namespace {

Json device_json(const std::optional<std::string>& device_id) {
  // An unassigned role keeps its deviceId key with the value null, so the key is present either
  // way.
  return device_id ? json_string(*device_id) : Json(nullptr);
}

Json roles_json(const Roles& r) {
  const ReceiptRole& receipt = r.receipt;
  const LabelRole& label = r.label;
  const ScaleRole& scale = r.scale;
  return Json{
      {"receipt",
       {{"deviceId", device_json(receipt.device_id)},
        {"paperMm", receipt.paper_mm},
        {"widthDots", receipt.width_dots},
        {"darkness", receipt.darkness},
        {"cut", receipt.cut},
        {"marginDots", receipt.margin_dots}}},
      {"label",
       {{"deviceId", device_json(label.device_id)},
        {"language", enum_name(label.language)},
        {"dpi", label.dpi},
        {"widthMm", label.width_mm},
        {"heightMm", label.height_mm}}},
      {"drawer", {{"via", enum_name(r.drawer.via)}, {"pin", r.drawer.pin}}},
      {"scale",
       {{"deviceId", device_json(scale.device_id)},
        {"protocol", enum_name(scale.protocol)},
        {"baud", scale.baud},
        {"dataBits", scale.data_bits},
        {"parity", enum_name(scale.parity)},
        {"stopBits", scale.stop_bits},
        {"mode", enum_name(scale.mode)}}},
  };
}

const RecordSchema<ConfigUpdate>& config_update_schema() {
  // roles must come before schema, whose initializer uses roles.roles; as statics, both are built
  // on the first call and then kept.
  static const RolesSchema roles(RecordRules{});
  static const auto schema = RecordSchema<ConfigUpdate>("struct ConfigUpdate")
                                 .field("version", &ConfigUpdate::version)
                                 .field("roles", &ConfigUpdate::roles, roles.roles)
                                 .skip("pairedKeys");
  return schema;
}

}  // namespace

Json config_to_json(const Config& config) {
  Json keys = Json::array();
  for (const PairedKey& k : config.paired_keys) {
    keys.push_back({{"keyId", json_string(k.key_id)},
                    {"origin", json_string(k.origin)},
                    {"storeId", json_string(k.store_id)},
                    {"storeName", json_string(k.store_name)},
                    {"terminalName", json_string(k.terminal_name)},
                    {"pairedAt", k.paired_at}});
  }
  return Json{{"version", config.version}, {"roles", roles_json(config.roles)}, {"pairedKeys", std::move(keys)}};
}

// Covers the form of the body only; ranges and device kinds are left to validate_config, which
// ConfigStore::change runs before saving.
std::expected<ConfigUpdate, JsonError> read_config_update(std::string_view body) {
  return read_json(body, config_update_schema());
}

}  // namespace kv
