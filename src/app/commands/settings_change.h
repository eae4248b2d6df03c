// The settings change as the window's commands use it: the one procedure
// of config/config_file.h (ConfigStore::change, shared with PUT /v1/config),
// with its error map turned into the command's failure text.
//
//   auto done = change_settings(v, [&](Config& c) { c.roles = roles; });
//   if (!done) return answer_failure(done.error());
//   // follow-ups (reset_scale_link, veveruv_changed) after the lock is gone
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "veveruv/veveruv.h"

namespace kv {

// The messages of a settings-error map in the map's order (its paths in
// ascending byte order); the paths are dropped.
[[nodiscard]] std::vector<std::string> collect_error_messages(const ConfigErrors& errors);

// The messages joined with one space.
[[nodiscard]] std::string settings_error_text(const ConfigErrors& errors);

// change_config on the station's settings; the new settings, or the
// failure text. Holds the settings write lock across the file write.
[[nodiscard]] std::expected<Config, std::string> change_settings(Veveruv& v,
                                                                 const std::function<void(Config&)>& change);

}  // namespace kv
