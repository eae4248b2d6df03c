// config.json: its exact text, how it is read at start, and the one
// procedure by which the settings ever change.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"

namespace kv {

// The config.json text of a settings record: one member per line, two spaces
// per level, keys in declaration order, no newline after the final "}".
[[nodiscard]] std::string write_config_json(const Config& config);

// Reads config.json at start; always returns usable settings. A missing file
// gives the defaults silently. A file that exists but is invalid, or cannot
// be read, is renamed to "config.invalid-{unix ms}.json" beside it (the time
// read from `clock`), a warning is logged on kLogConfig, and the defaults are
// returned.
[[nodiscard]] Config load_config(const std::filesystem::path& config_path, const Clock& clock);

// config.json is read only as a regular file of at most this size: settings
// with ten paired browsers take a few kilobytes.
inline constexpr std::size_t kMaxConfigFileBytes = 1'048'576;

// Why a config.json text is not valid settings; empty for valid ones. Used
// by load_config; exposed for tests and tools.
[[nodiscard]] std::expected<Config, std::string> read_config_text(std::string_view bytes);

inline constexpr std::string_view kMsgConfigLockPoisoned = "No se pudo leer la configuración.";
inline constexpr std::string_view kMsgConfigSavePrefix = "No se pudo guardar la configuración: ";

// The settings in memory with the path of their file. Readers take a
// snapshot under the read lock; a change holds the write lock from the copy
// through the file write to the swap, so changes are strictly one after the
// other and memory never holds settings that are not on the disk. The clock
// is the time that changes stamp on the settings.
class ConfigStore {
 public:
  ConfigStore(std::filesystem::path path, Config initial, std::shared_ptr<Clock> clock = system_clock());
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] Clock& clock() const { return *clock_; }

  // A copy of the current settings; the defaults when the lock is poisoned.
  [[nodiscard]] Config snapshot() const EXCLUDES(mu_);

  // Copies the settings, applies `change` to the copy, validates it, writes
  // it to config.json and swaps it in. Refusals leave file and memory as
  // they were: the validation errors, {"config": "No se pudo guardar la
  // configuración: …"} on a failed write, {"config": "No se pudo leer la
  // configuración."} when the lock is poisoned. A change that throws poisons
  // the lock. Takes only the settings write lock.
  [[nodiscard]] std::expected<Config, ConfigErrors> change(const std::function<void(Config&)>& change)
      EXCLUDES(mu_);

  // Marks the lock as if a holder had failed while holding it.
  void poison() EXCLUDES(mu_);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<Clock> clock_;
  mutable SharedMutex mu_;
  Config config_ GUARDED_BY(mu_);
  bool poisoned_ GUARDED_BY(mu_) = false;
};

[[nodiscard]] inline Config config_snapshot(const ConfigStore& store) { return store.snapshot(); }
[[nodiscard]] inline std::expected<Config, ConfigErrors> change_config(
    ConfigStore& store, const std::function<void(Config&)>& change) {
  return store.change(change);
}

}  // namespace kv
