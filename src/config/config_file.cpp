/*
 * Settings travel between config.json and memory here, and changes to them are serialised. Loading
 * scans the outline of the text, reads it by schema and validates the result; a file that fails is
 * renamed aside and the defaults take its place. ConfigStore holds the current record behind a
 * reader-writer lock. A change is made on a copy, validated and written to disk before it becomes
 * current, so what readers see has passed the same checks as the file.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "config/roles_schema.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kv {

namespace {

using Members = std::vector<std::pair<std::string_view, std::string>>;

std::string indent(int level) { return std::string(2 * static_cast<std::size_t>(level), ' '); }

// An object whose opening brace ends the current line and whose closing
// brace stands on a line of its own at the parent's indentation.
std::string object_text(int level, const Members& members) {
  // The level is that of the object itself, and its members stand one deeper. Member values are
  // inserted as finished JSON text, so strings must be quoted beforehand and nested objects
  // rendered with their own level.
  std::string o = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The comma is written before each member but the first, so none trails after the last.
    o += i == 0 ? "\n" : ",\n";
    o += indent(level + 1) + json_quote(members[i].first) + ": " + members[i].second;
  }
  return o + "\n" + indent(level) + "}";
}

// A role without a device is written as null, so the key is present in the file either way.
std::string opt_text(const std::optional<std::string>& v) { return v ? json_quote(*v) : "null"; }
std::string name_text(std::string_view v) { return json_quote(v); }
std::string bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

// The text is built from the inside out: role objects at level 2, then "roles" at level 1, then
// the whole record at level 0. The keys must match those in config_file_schema, or a saved file
// would not read back the same.
std::string write_config_json(const Config& c) {
  const auto& r = c.roles.receipt;
  const auto& l = c.roles.label;
  const auto& d = c.roles.drawer;
  const auto& s = c.roles.scale;
  const std::string receipt = object_text(2, {{"deviceId", opt_text(r.device_id)},
                                              {"paperMm", std::to_string(r.paper_mm)},
                                              {"widthDots", std::to_string(r.width_dots)},
                                              {"darkness", std::to_string(r.darkness)},
                                              {"cut", bool_text(r.cut)},
                                              {"marginDots", std::to_string(r.margin_dots)}});
  const std::string label = object_text(2, {{"deviceId", opt_text(l.device_id)},
                                            {"language", name_text(enum_name(l.language))},
                                            {"dpi", std::to_string(l.dpi)},
                                            {"widthMm", std::to_string(l.width_mm)},
                                            {"heightMm", std::to_string(l.height_mm)}});
  // std::to_string promotes the 8-bit pin to int, so it is written as the number 2 and not as a
  // character.
  const std::string drawer = object_text(2,
                                         {{"via", name_text(enum_name(d.via))}, {"pin", std::to_string(d.pin)}});
  const std::string scale = object_text(2, {{"deviceId", opt_text(s.device_id)},
                                            {"protocol", name_text(enum_name(s.protocol))},
                                            {"baud", std::to_string(s.baud)},
                                            {"dataBits", std::to_string(s.data_bits)},
                                            {"parity", name_text(enum_name(s.parity))},
                                            {"stopBits", std::to_string(s.stop_bits)},
                                            {"mode", name_text(enum_name(s.mode))}});
  const std::string roles = object_text(
      1, {{"receipt", receipt}, {"label", label}, {"drawer", drawer}, {"scale", scale}});

  // An empty list stays on one line; otherwise the brackets and each element get lines of their
  // own.
  std::string keys = "[]";
  if (!c.paired_keys.empty()) {
    keys = "[";
    for (std::size_t i = 0; i < c.paired_keys.size(); ++i) {
      const auto& k = c.paired_keys[i];
      keys += i == 0 ? "\n" : ",\n";
      // object_text does not indent its opening brace, since that normally follows a key; an array
      // element has no key, so the indentation is added here.
      keys += indent(2) + object_text(2, {{"keyId", json_quote(k.key_id)},
                                          {"publicKey", json_quote(k.public_key)},
                                          {"origin", json_quote(k.origin)},
                                          {"storeId", json_quote(k.store_id)},
                                          {"storeName", json_quote(k.store_name)},
                                          {"terminalName", json_quote(k.terminal_name)},
                                          {"pairedAt", std::to_string(k.paired_at)}});
    }
    keys += "\n" + indent(1) + "]";
  }
  return object_text(0, {{"version", std::to_string(c.version)}, {"roles", roles}, {"pairedKeys", keys}});
}

namespace {

// config.json's reading rules: roles and role objects know only their own
// keys; the top level and paired keys skip others; a key given twice takes
// the later value; a missing key takes its default; an enumeration is its
// name alone.
constexpr RecordRules kStrictLater{UnknownKeys::kRefuse, RepeatedKeys::kLaterWins, ArrayForm::kRefuse,
                                   EnumForm::kNameOnly};
constexpr RecordRules kLenientLater{UnknownKeys::kSkip, RepeatedKeys::kLaterWins, ArrayForm::kRefuse,
                                    EnumForm::kNameOnly};
constexpr auto kD = Missing::kDefault;

// The schemas are static locals, built once on first use even when threads arrive together. The
// roles and paired-key schemas come first because the outer one is made from them.
const RecordSchema<Config>& config_file_schema() {
  static const RolesSchema roles(kStrictLater);
  // Of the paired-key fields, only the terminal name is marked to take its default when missing.
  static const auto key = RecordSchema<PairedKey>("struct PairedKey", kLenientLater)
                              .field("keyId", &PairedKey::key_id)
                              .field("publicKey", &PairedKey::public_key)
                              .field("origin", &PairedKey::origin)
                              .field("storeId", &PairedKey::store_id)
                              .field("storeName", &PairedKey::store_name)
                              .field("terminalName", &PairedKey::terminal_name, kD)
                              .field("pairedAt", &PairedKey::paired_at);
  // "version" was looked at before the record is read (see read_config_text).
  static const auto config = RecordSchema<Config>("struct Config", kLenientLater)
                                 .skip("version")
                                 .field("roles", &Config::roles, roles.roles, kD)
                                 .field("pairedKeys", &Config::paired_keys, key, kD);
  return config;
}

// {"path": "message", …} with quotation marks and backslashes escaped.
std::string errors_reason(const ConfigErrors& errors) {
  auto esc = [](std::string_view s) {
    // Only quotation marks and backslashes are escaped; other characters pass unchanged into the
    // reason.
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o;
  };
  std::string o = "{";
  bool first = true;
  for (const auto& [path, message] : errors) {
    if (!first) o += ", ";
    first = false;
    o += "\"" + esc(path) + "\": \"" + esc(message) + "\"";
  }
  return o + "}";
}

}  // namespace

std::expected<Config, std::string> read_config_text(std::string_view bytes) {
  auto outline = scan_json_outline(bytes);
  if (!outline) return std::unexpected(outline.error().text());
  // The version is judged before the schema is applied, so a file from a newer version is reported
  // as such and not as a complaint about some key this one does not know.
  if (outline->version == VersionKind::kNewer) {
    return std::unexpected(fmt::format("versión {} es más nueva que esta app", outline->version_token));
  }
  if (outline->kind != JsonKind::kObject) return std::unexpected(std::string("no es un objeto JSON"));
  auto config = read_json(bytes, config_file_schema());
  if (!config) return std::unexpected(config.error().text());
  config->version = 1;  // exactly 1 in the file, or missing or unusable and taken as 1
  // Reading by schema settles the shape of the data, while this settles the ranges: a paperMm of
  // 70 reads well but is refused here.
  if (auto errors = validate_config(*config); !errors.empty()) {
    return std::unexpected(errors_reason(errors));
  }
  return std::move(*config);
}

Config load_config(const std::filesystem::path& config_path, const Clock& clock) {
  auto bytes = read_whole_file(config_path, kMaxConfigFileBytes);
  // Only a missing file gives the defaults quietly; other read errors go on to be logged and set
  // aside.
  if (!bytes && bytes.error().not_found) return default_config();
  // A file that is there but cannot be read is set aside like an invalid one:
  // the next saved change would otherwise replace it and lose the shop's
  // roles and paired browsers.
  auto config = bytes ? read_config_text(*bytes) : std::unexpected(bytes.error().text);
  if (config) return std::move(*config);
  log_warn(kLogConfig, "config.json no válido ({}); se aparta y se usa la de fábrica", config.error());
  // The time in milliseconds keeps files set aside at different moments apart, as in
  // config.invalid-1700000000000.json. The new name is in the same directory, so the rename does
  // not cross file systems.
  const auto aside = config_path.parent_path() / fmt::format("config.invalid-{}.json", clock.now_unix_ms());
  std::error_code ec;
  // With an error_code the rename does not throw, so the caller receives the defaults whether or
  // not the file could be moved.
  std::filesystem::rename(config_path, aside, ec);
  return default_config();
}

ConfigStore::ConfigStore(std::filesystem::path path, Config initial, std::shared_ptr<Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)), config_(std::move(initial)) {}

Config ConfigStore::snapshot() const {
  // The record is copied while the lock is held, so the caller's copy is not affected by later
  // changes. A poisoned store answers with the defaults instead of its last record.
  ReaderLock lock(mu_);
  if (poisoned_) return default_config();
  return config_;
}

void ConfigStore::poison() {
  WriterLock lock(mu_);
  // Nothing in this file clears the flag: from here on snapshots give the defaults and changes are
  // refused.
  poisoned_ = true;
}

std::expected<Config, ConfigErrors> ConfigStore::change(const std::function<void(Config&)>& change) {
  // The lock is held through the callback, the validation and the file write, so changes happen
  // one after another and none is lost. The callback must not call this store, as that would ask
  // for the same lock again.
  WriterLock lock(mu_);
  if (poisoned_) return std::unexpected(ConfigErrors{{"config", std::string(kMsgConfigLockPoisoned)}});
  // The callback edits a copy, so a change that is refused or cannot be saved leaves the current
  // record as it was.
  Config next = clone_config(config_);
  try {
    change(next);
  } catch (...) {
    // An exception from the callback poisons the store for good, though neither the current record
    // nor the file has been touched. The exception goes no further; the caller gets an error under
    // "config".
    poisoned_ = true;
    return std::unexpected(ConfigErrors{{"config", std::string(kMsgConfigLockPoisoned)}});
  }
  if (auto errors = validate_config(next); !errors.empty()) return std::unexpected(std::move(errors));
  // The file is written before memory is updated. In the other order, a failed save would leave
  // readers with settings that vanish at the next load.
  if (auto saved = write_file_atomic(path_, write_config_json(next)); !saved) {
    return std::unexpected(ConfigErrors{{"config", fmt::format("{}{}", kMsgConfigSavePrefix, saved.error())}});
  }
  config_ = next;
  return next;
}

}  // namespace kv
