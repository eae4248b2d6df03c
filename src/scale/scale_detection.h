// The scale search: finds scales on the PC without help, within 15 s.
//
//   auto found = detect_scales(v);      // SCALE_BUSY while another runs
//   Json body = scale_detect_result_to_json(*found);
//
// The serial ports that no printer role uses are tried in priority order
// (known USB-serial chips first) with four serial settings each: first
// listening for a scale that sends by itself, then asking in Toledo 8217,
// command P and CAS PD-II. Then every USB HID scale is read. Ports that
// cannot be opened are left out of both lists; ports that gave nothing are
// listed as candidates.
//
// Blocking (seconds): run it on the pool of long device work. One search or
// listening run at a time (the `detecting` claim, cleared on every way out);
// the cached link is dropped first and stays empty.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "devices/device_backend.h"
#include "error/api_error.h"
#include "json/writer.h"
#include "scale/scale_link.h"

namespace kv {

struct Veveruv;

// A scale that answered, with the settings that worked and a sample.
struct ScaleCandidate {
  std::string device_id;
  ScaleProtocol protocol = ScaleProtocol::Continuous;
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  std::string sample;
  friend bool operator==(const ScaleCandidate&, const ScaleCandidate&) = default;
};

// A serial port that was tried without result.
struct ScalePortCandidate {
  std::string device_id;
  std::optional<std::string> chip;  // the known USB-serial chip
  friend bool operator==(const ScalePortCandidate&, const ScalePortCandidate&) = default;
};

struct ScaleDetectResult {
  std::vector<ScaleCandidate> found;  // serial ports first, then HID scales
  std::vector<ScalePortCandidate> candidates;
  friend bool operator==(const ScaleDetectResult&, const ScaleDetectResult&) = default;
};

// {"baud","dataBits","deviceId","parity","protocol","sample","stopBits"}.
[[nodiscard]] Json scale_candidate_to_json(const ScaleCandidate& c);
// {"candidates": [{"chip"?, "deviceId"}], "found": [...]}.
[[nodiscard]] Json scale_detect_result_to_json(const ScaleDetectResult& r);

// "1.250 kg", "0.800 lb (moviéndose)".
[[nodiscard]] std::string reading_sample_text(const ScaleReading& r);

// The COM port names of the receipt and label roles ("com:" ids only).
[[nodiscard]] std::vector<std::string> printer_com_ports(const Config& settings);

// True when the port name is one of the printer ports, ignoring ASCII case.
[[nodiscard]] bool is_printer_port(std::string_view port_name, const std::vector<std::string>& printer_ports);

// The PC's serial ports minus the printers' (ignoring ASCII case) and names
// that are no COM id, ordered (stably) by priority: a known USB-serial chip,
// then another USB port, then the rest. Listening uses the same list.
[[nodiscard]] std::vector<ComPortInfo> scale_port_candidates(DeviceBackend& devices,
                                                             const std::vector<std::string>& printer_ports);

// The search; SCALE_BUSY, changing nothing, while a search or a listening
// run goes on.
[[nodiscard]] std::expected<ScaleDetectResult, ApiError> detect_scales(Veveruv& v);

}  // namespace kv
