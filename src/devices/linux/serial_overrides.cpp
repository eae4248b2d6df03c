/*
 * Cuts the text into entries from left to right and keeps the valid ones in a map, so a bad entry
 * never stops those after it.
 */
#include "devices/linux/serial_overrides.h"

#include "devices/device_id.h"

namespace kv {

std::map<std::string, std::string, std::less<>> parse_serial_port_overrides(std::string_view text) {
  std::map<std::string, std::string, std::less<>> ports;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view entry = text.substr(0, end);
    // After the last entry the text must become empty to end the loop; npos + 1 wraps to 0 and
    // would repeat it forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view path = entry.substr(eq + 1);
    if (!is_com_port_name(name) || path.empty()) continue;
    ports.insert_or_assign(std::string(name), std::string(path));
  }
  return ports;
}

}  // namespace kv
