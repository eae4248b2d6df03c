// The scale link: the one open connection to the configured scale, which
// the station keeps between readings, and the timed read that every poll,
// probe and passive listen of the scale code shares.
//
//   auto link = open_scale_link(backend, settings.roles.scale);
//   if (!link) …  // ScaleOpenError: not configured, or the backend's text
//   WindowRead got = window_read(*link->scale_port, clock, 400ms, stop_test);
//
// Nothing here takes a lock; the station's link slot (scale_state.h) holds
// the link behind its mutex. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "devices/device_backend.h"

namespace kv {

// The only two units a reading carries; grams and ounces are converted.
enum class ScaleUnit : std::uint8_t { Kg, Lb };
inline constexpr std::string_view kScaleUnitNames[] = {"kg", "lb"};
[[nodiscard]] inline std::string_view scale_unit_name(ScaleUnit u) {
  return kScaleUnitNames[static_cast<int>(u)];
}

// One parsed weight, in its unit; negative weights are allowed.
struct ScaleReading {
  double weight = 0;
  ScaleUnit unit = ScaleUnit::Kg;
  bool stable = false;
  friend bool operator==(const ScaleReading&, const ScaleReading&) = default;
};

// A reading sent by the scale's PRINT key, with the Unix ms it arrived at.
// Its reading is always stable.
struct PrintReading {
  std::uint64_t at_ms = 0;
  ScaleReading reading;
  friend bool operator==(const PrintReading&, const PrintReading&) = default;
};

// The cached open connection. A link is reused only while the scale role
// yields the same key; destroying it closes its port.
struct ScaleLink {
  std::string key;
  std::vector<std::uint8_t> line_buffer;  // PRINT-key bytes not yet ending in a line break
  std::optional<PrintReading> last_print;
  std::unique_ptr<ScalePort> scale_port;
};

// Why a link could not be opened: the role names no usable scale (no id, an
// id that does not parse, a printer id), or the backend's Spanish text.
struct ScaleOpenError {
  enum class Kind : std::uint8_t { NotConfigured, Device };
  Kind kind = Kind::NotConfigured;
  std::string text;  // the backend's text for Device; empty otherwise

  [[nodiscard]] static ScaleOpenError not_configured() { return {}; }
  [[nodiscard]] static ScaleOpenError device(std::string text) { return {Kind::Device, std::move(text)}; }
  friend bool operator==(const ScaleOpenError&, const ScaleOpenError&) = default;
};

// "Even" for Parity::Even: the capitalised word of the link key.
[[nodiscard]] std::string_view parity_word(Parity p);

// The connection's identity, "{id}|{baud}|{data bits}{parity word}{stop
// bits}|{protocol}", e.g. com:COM3|9600|7Even1|toledo8217; nullopt when the
// role has no device id.
[[nodiscard]] std::optional<std::string> scale_link_key(const ScaleRole& role);

// The serial settings a role asks for.
[[nodiscard]] SerialSettings scale_serial_settings(const ScaleRole& role);

// Opens the role's port: a "com:" id through open_serial_port with the
// role's settings, a "hid:" id through open_hid_scale. The protocol is not
// compared with the kind of port. A new link has an empty line buffer and
// no PRINT reading. Blocking.
[[nodiscard]] std::expected<ScaleLink, ScaleOpenError> open_scale_link(DeviceBackend& devices,
                                                                       const ScaleRole& role);

// Takes the complete lines out of a PRINT-key buffer: when it holds a CR or
// LF, everything up to and including the last one is removed (the unfinished
// tail stays), decoded as UTF-8 with U+FFFD for broken characters and split
// at every CR and LF; the pieces that are not blank come back untrimmed, in
// order. Without a line break, nothing changes.
[[nodiscard]] std::vector<std::string> take_complete_lines(std::vector<std::uint8_t>& line_buffer);

// The window read: a port read for a set time in reads of at most 100 ms
// into a 256-byte buffer, until the window ends, the collection holds more
// than kWindowReadCap bytes, a read fails, or the stop test accepts the
// collection after a read that brought bytes.
inline constexpr std::size_t kWindowReadCap = 4096;
inline constexpr std::size_t kWindowReadBuffer = 256;
inline constexpr std::chrono::milliseconds kWindowReadStep{100};

using StopTest = std::function<bool(std::span<const std::uint8_t>)>;

struct WindowRead {
  std::vector<std::uint8_t> bytes;
  // The failed read's text. What was collected before it is kept; callers
  // on the station's link treat it as the port gone.
  std::optional<std::string> error;
};

[[nodiscard]] WindowRead window_read(ScalePort& port, Clock& clock, Duration window, const StopTest& stop);

}  // namespace kv
