/*
 * Searches the serial ports and then the USB HID devices for scales, and turns the result into
 * JSON. detect_scales claims the search, fixes a deadline and walks the ports that no printer
 * uses, opening each with one serial setting after another until try_setting gets an answer. A
 * protocol counts only when it delivers two readings, which keeps a chance match in line noise
 * from being reported as a scale. The HID devices follow with a read loop of their own, under the
 * same deadline.
 */
#include "scale/scale_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "devices/device_id.h"
#include "devices/lower_case.h"
#include "scale/protocols.h"
#include "scale/scale_flags.h"
#include "scale/scale_reading.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Tried in this order, and the first setting that answers ends the work on a port. On a silent
// port each one costs the listening window plus up to three probe windows, so a further entry eats
// into the shared deadline.
constexpr std::array<SerialSettings, 4> kDetectSettings = {{
    {.baud_rate = 9600, .data_bits = 7, .stop_bits = 1, .parity = Parity::Even},
    {.baud_rate = 9600, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 4800, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 2400, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
}};

// Together with kHidReportWait this bounds the waiting on one device to 4 × 500 ms = 2 s. It must
// stay at 2 or more, as try_hid_scale needs two accepted reports.
constexpr int kHidReportTries = 4;
constexpr std::size_t kHidReportBytes = 16;
constexpr auto kHidReportWait = 500ms;

// Used as the stop condition while listening. The first and last pieces are dropped as possibly
// cut, so two readings take at least three line breaks.
bool holds_two_readings(std::span<const std::uint8_t> bytes) {
  return parse_text_readings(bytes, false).size() >= 2;
}

// What one setting of a port gave: the protocol and the sample reading.
struct Answer {
  ScaleProtocol protocol;
  ScaleReading sample;
};

// A probe succeeds only twice in a row; the second poll is made only after
// a first that answered, and its reading is the sample.
template <class Probe>
std::optional<ScaleReading> twice(Probe probe) {
  if (!probe()) return std::nullopt;
  return probe();
}

// Tries the protocols on one open port, in an order that matters: listening comes first because
// the lines of a scale that sends by itself would also satisfy the command P parser, and it would
// be reported under the wrong protocol.
std::optional<Answer> try_setting(ScalePort& port, Clock& clock, const ScaleState& scale) {
  port.clear_input();
  const WindowRead heard = window_read(port, clock, scale.detect_listen_window, holds_two_readings);
  // Parsed again because window_read also returns when its time is up, with fewer than two
  // readings or none.
  if (auto readings = parse_text_readings(heard.bytes, false); readings.size() >= 2) {
    return Answer{ScaleProtocol::Continuous, readings.back().reading};
  }
  // Each single probe gets this window, and the CAS probe gets it for each of its two steps. A
  // protocol that stays silent is asked once, as `twice` stops at the first failure.
  const Duration t = scale.detect_probe_window;
  if (auto r = twice([&] { return probe_with_command(port, kToledoRequest, clock, t, parse_toledo_buffer); })) {
    return Answer{ScaleProtocol::Toledo8217, *r};
  }
  if (auto r = twice(
          [&] { return probe_with_command(port, kCommandPRequest, clock, t, parse_command_p_buffer); })) {
    return Answer{ScaleProtocol::CommandP, *r};
  }
  if (auto r = twice([&] { return probe_cas(port, clock, t); })) return Answer{ScaleProtocol::CasPd2, *r};
  return std::nullopt;
}

// Opens the device and samples it until two reports have parsed. The port belongs to this function
// and is closed on return.
std::optional<ScaleCandidate> try_hid_scale(DeviceBackend& devices, const HidScaleInfo& info) {
  auto port = devices.open_hid_scale(info.vendor_id, info.product_id,
                                     info.serial ? std::optional<std::string_view>(*info.serial) : std::nullopt);
  if (!port) return std::nullopt;
  std::array<std::uint8_t, kHidReportBytes> buffer{};
  int accepted = 0;
  for (int i = 0; i < kHidReportTries; ++i) {
    auto got = (*port)->read_timeout(buffer, kHidReportWait);
    // A failed read uses up one try but does not end the loop.
    if (!got) continue;
    const auto r = parse_hid_report(std::span(buffer).first(std::min(*got, buffer.size())));
    // The count rises only for reports that parse, and they need not follow each other: none,
    // reading, timeout, reading succeeds on the fourth try with the last one as the sample.
    if (!r || ++accepted < 2) continue;
    const DeviceId id{DeviceId::Hid{info.vendor_id, info.product_id, info.serial}};
    // A HID device has no serial settings; these values equal the defaults of ScaleCandidate and
    // just fill its fields.
    return ScaleCandidate{format_device_id(id),   ScaleProtocol::Hid, 9600, 8, Parity::None, 1,
                          reading_sample_text(*r)};
  }
  return std::nullopt;
}

}  // namespace

Json scale_candidate_to_json(const ScaleCandidate& c) {
  return Json{{"baud", c.baud},
              {"dataBits", c.data_bits},
              {"deviceId", json_string(c.device_id)},
              {"parity", json_string(enum_name(c.parity))},
              {"protocol", json_string(enum_name(c.protocol))},
              {"sample", json_string(c.sample)},
              {"stopBits", c.stop_bits}};
}

Json scale_detect_result_to_json(const ScaleDetectResult& r) {
  Json found = Json::array();
  for (const auto& c : r.found) found.push_back(scale_candidate_to_json(c));
  Json candidates = Json::array();
  for (const auto& c : r.candidates) {
    Json one{{"deviceId", json_string(c.device_id)}};
    // The key is left out, not set to null, when the chip is unknown.
    if (c.chip) one["chip"] = json_string(*c.chip);
    candidates.push_back(std::move(one));
  }
  return Json{{"candidates", std::move(candidates)}, {"found", std::move(found)}};
}

std::string reading_sample_text(const ScaleReading& r) {
  return fmt::format("{:.3f} {}{}", round_weight(r.weight), scale_unit_name(r.unit),
                     r.stable ? "" : " (moviéndose)");
}

std::vector<std::string> printer_com_ports(const Config& settings) {
  std::vector<std::string> ports;
  for (const auto& id : {settings.roles.receipt.device_id, settings.roles.label.device_id}) {
    // The prefix is four characters long, so "com:COM3" gives "COM3". Roles without a device or
    // with another kind of id add nothing.
    if (id && id->starts_with("com:")) ports.push_back(id->substr(4));
  }
  return ports;
}

bool is_printer_port(std::string_view port_name, const std::vector<std::string>& printer_ports) {
  return std::ranges::any_of(printer_ports,
                             [&](const std::string& p) { return equal_ignoring_ascii_case(p, port_name); });
}

std::vector<ComPortInfo> scale_port_candidates(DeviceBackend& devices,
                                               const std::vector<std::string>& printer_ports) {
  std::vector<ComPortInfo> ports = devices.list_serial_ports();
  std::erase_if(ports, [&](const ComPortInfo& p) {
    // The same "com:" id is built later for the results, so a port whose id would not parse is
    // removed before it can be reported.
    return is_printer_port(p.port_name, printer_ports) || !parse_device_id("com:" + p.port_name);
  });
  const auto priority = [](const ComPortInfo& p) {
    // Needs both ids. A port with a vendor id but no known chip falls to 1, and one without a
    // vendor id to 2; lower numbers are tried first, while the deadline is still far off.
    if (p.vendor_id && p.product_id && usb_serial_chip_name(*p.vendor_id, *p.product_id)) return 0;
    return p.vendor_id ? 1 : 2;
  };
  std::ranges::stable_sort(ports, {}, priority);
  return ports;
}

std::expected<ScaleDetectResult, ApiError> detect_scales(Veveruv& v) {
  // The claim is held by this local until the function returns. It comes before any change, so a
  // refused call leaves the running work and the cached link alone.
  auto claim = FlagHold::claim(v.scale.detecting);
  if (!claim) return std::unexpected(api_error_new(409, kCodeScaleBusy, kMsgScaleBusy));
  reset_scale_link(v.scale);
  Clock& clock = *v.clock;
  DeviceBackend& devices = *v.scale.devices;
  // Taken once from a snapshot: a printer role changed during the search has no effect on it.
  const std::vector<std::string> printer_ports = printer_com_ports(v.config.snapshot());
  // One deadline covers serial and HID devices together. It is checked before a port or device is
  // opened, so a try that has begun runs to its end.
  const MonoInstant deadline = clock.now_mono() + v.scale.detect_deadline;

  ScaleDetectResult result;
  for (const ComPortInfo& info : scale_port_candidates(devices, printer_ports)) {
    const std::string id = "com:" + info.port_name;
    std::optional<std::string> chip;
    if (info.vendor_id && info.product_id) {
      if (auto name = usb_serial_chip_name(*info.vendor_id, *info.product_id)) chip = std::string(*name);
    }
    // These two flags sort the port after the inner loop: `found` means it is already in the
    // result, `given_up` that it could not be opened. Only a port with neither becomes a
    // candidate.
    bool found = false;
    bool given_up = false;
    for (const SerialSettings& setting : kDetectSettings) {
      if (clock.now_mono() >= deadline) break;
      auto port = devices.open_serial_port(info.port_name, setting);
      if (!port) {
        given_up = true;  // busy or gone: in neither list
        break;
      }
      const auto answer = try_setting(**port, clock, v.scale);
      port->reset();  // closed before the next setting or port opens it
      if (!answer) continue;
      result.found.push_back(ScaleCandidate{id, answer->protocol, setting.baud_rate, setting.data_bits,
                                            setting.parity, setting.stop_bits,
                                            reading_sample_text(answer->sample)});
      found = true;
      // One answer is enough, so a port appears at most once in `found`.
      break;
    }
    if (!found && !given_up) result.candidates.push_back(ScalePortCandidate{id, std::move(chip)});
  }

  for (const HidScaleInfo& info : devices.list_hid_scales()) {
    if (clock.now_mono() >= deadline) break;
    // A HID device that gives no two reports is dropped silently, since `candidates` holds serial
    // ports only.
    if (auto c = try_hid_scale(devices, info)) result.found.push_back(std::move(*c));
  }
  return result;
}

}  // namespace kv
