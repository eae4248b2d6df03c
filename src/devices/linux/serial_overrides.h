// The serial override map of tests of the whole program: COM names opened
// through given device paths (pseudo-terminals with a scale emulator on the
// far end) instead of the fixed mapping. The program reads it from the
// environment variable KAVRI_VEVERUV_SERIAL_PORTS; nothing else does.
//
//   KAVRI_VEVERUV_SERIAL_PORTS="COM3=/dev/pts/4;COM7=/dev/pts/9"
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char* kSerialPortsVariable = "KAVRI_VEVERUV_SERIAL_PORTS";

// Entries "COMn=path" separated by ";". An entry without "=", with a name
// that is not a COM name, or with an empty path is skipped; a later entry
// for the same name replaces an earlier one.
[[nodiscard]] std::map<std::string, std::string, std::less<>> parse_serial_port_overrides(std::string_view text);

}  // namespace kv
