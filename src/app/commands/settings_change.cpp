/*
 * Runs a settings change for the window's commands and flattens its error map into one line of
 * text.
 */
#include "app/commands/settings_change.h"

#include "config/config_file.h"

namespace kv {

std::vector<std::string> collect_error_messages(const ConfigErrors& errors) {
  std::vector<std::string> messages;
  messages.reserve(errors.size());
  for (const auto& [path, message] : errors) messages.push_back(message);
  return messages;
}

std::string settings_error_text(const ConfigErrors& errors) {
  std::string text;
  for (const std::string& message : collect_error_messages(errors)) {
    // The separator goes in only once there is text, so "A" and "B" give "A B" with no space at
    // either end. An empty map gives an empty text.
    if (!text.empty()) text += ' ';
    text += message;
  }
  return text;
}

std::expected<Config, std::string> change_settings(Veveruv& v, const std::function<void(Config&)>& change) {
  auto changed = change_config(v.config, change);
  if (!changed) return std::unexpected(settings_error_text(changed.error()));
  return std::move(*changed);
}

}  // namespace kv
