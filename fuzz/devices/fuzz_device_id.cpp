// Device ids come from settings files and browsers: parsing must never
// crash, and what it accepts must write back to an id that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/device_id.h"
#include "devices/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = kv::parse_device_id(text)) {
    const std::string written = kv::format_device_id(*id);
    const auto again = kv::parse_device_id(written);
    if (!again || !(*again == *id) || kv::format_device_id(*again) != written) std::abort();
  }
  (void)kv::guess_printer_kind(text);
  (void)kv::device_display_name({}, text);
  return 0;
}
