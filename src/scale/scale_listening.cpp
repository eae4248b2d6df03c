/*
 * Finds a scale by opening the candidate ports under one serial setting after another and reading
 * them in turn until one sends a weight. The request is checked before anything is claimed; then
 * the `detecting` claim is taken and the cached link dropped, in that order. Each turn owns its
 * open ports, while the lists of ports that sent bytes or readable text last for the whole run and
 * decide what is garbled. The first port to send a weight ends the sweep and is followed alone to
 * tell its protocol.
 */
#include "scale/scale_listening.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"
#include "devices/device_id.h"
#include "scale/protocols.h"
#include "scale/scale_flags.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultSeconds = 20;
constexpr std::uint64_t kMaxSeconds = 30;
constexpr std::size_t kMaxOpenPorts = 8;
// Counts all readings, including those from the read that found the scale: after two in that read,
// three more make it continuous.
constexpr std::size_t kFollowReadings = 5;
// Kept short because the ports are read one after another: eight silent ports take about 160 ms a
// round.
constexpr auto kStepWait = 20ms;
constexpr std::size_t kStepBuffer = 256;
constexpr std::size_t kLineBufferCap = 4096;

// Order matters, since a short run may not reach the end: with turns of 4 s, 20 s covers at most
// the first five.
constexpr std::array<SerialSettings, 6> kListenSettings = {{
    {.baud_rate = 9600, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 9600, .data_bits = 7, .stop_bits = 1, .parity = Parity::Even},
    {.baud_rate = 4800, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 2400, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 1200, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
    {.baud_rate = 19200, .data_bits = 8, .stop_bits = 1, .parity = Parity::None},
}};

// One port opened for one setting.
struct OpenPort {
  std::string name;
  std::unique_ptr<ScalePort> port;
  std::vector<std::uint8_t> line_buffer;
  bool sent = false;      // bytes arrived
  bool readable = false;  // a line of readable text arrived
};

// Printable ASCII and tabs only, with at least one letter or digit: text a
// scale at the right settings would send, parsed or not.
bool is_readable_line(std::string_view line) {
  const std::string_view t = trim_unicode_space(line).value_or(line);  // decoded lines are valid UTF-8
  bool alnum = false;
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    // Non-ASCII bytes are above 0x7E, so a single replacement character from the decoding makes
    // the whole line unreadable.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    // Setting bit 0x20 folds capitals onto small letters: 'K' (0x4B) becomes 'k' (0x6B).
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) alnum = true;
  }
  return alnum;
}

// One read of up to 256 bytes, waiting at most 20 ms; the readings of the
// lines it completed.
std::expected<std::vector<ScaleReading>, std::string> listen_read_step(OpenPort& p) {
  std::array<std::uint8_t, kStepBuffer> buffer{};
  auto got = p.port->read_timeout(buffer, kStepWait);
  if (!got) return std::unexpected(std::move(got.error()));
  std::vector<ScaleReading> readings;
  const std::size_t n = std::min(*got, buffer.size());
  // Silence is not an error: it gives an empty list and leaves `sent` as it was.
  if (n == 0) return readings;
  p.sent = true;
  p.line_buffer.insert(p.line_buffer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  for (const std::string& line : take_complete_lines(p.line_buffer)) {
    if (is_readable_line(line)) p.readable = true;
    if (auto r = parse_text_frame(line)) readings.push_back(r->reading);
  }
  // Complete lines are already out, so this drops only an unfinished tail, which noise without
  // line breaks could otherwise grow without limit.
  if (p.line_buffer.size() > kLineBufferCap) p.line_buffer.clear();
  return readings;
}

void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

// Follows the port that gave the first readings: more than four in the
// follow-up make a streaming scale, fewer a PRINT-key one.
ScaleCandidate follow(OpenPort& p, std::vector<ScaleReading> readings, const SerialSettings& setting,
                      Clock& clock, MonoInstant end) {
  while (readings.size() < kFollowReadings && clock.now_mono() < end) {
    auto got = listen_read_step(p);
    // A port that fails here does not lose the find; the readings gathered so far decide.
    if (!got) break;
    readings.insert(readings.end(), got->begin(), got->end());
  }
  ScaleCandidate c{"com:" + p.name,
                   ScaleProtocol::Continuous,
                   setting.baud_rate,
                   setting.data_bits,
                   setting.parity,
                   setting.stop_bits,
                   ""};
  // Needs at least one reading, which the caller ensures by following only a port whose read gave
  // some. The newest one becomes the sample.
  ScaleReading sample = readings.back();
  if (readings.size() < kFollowReadings) {
    c.protocol = ScaleProtocol::PrintKey;
    // A PRINT line counts as stable, as a PRINT-key read answers it.
    sample.stable = true;
  }
  c.sample = reading_sample_text(sample);
  return c;
}

}  // namespace

Json scale_listen_result_to_json(const ScaleListenResult& r) {
  Json found = Json::array();
  for (const auto& c : r.found) found.push_back(scale_candidate_to_json(c));
  Json garbled = Json::array();
  for (const auto& id : r.garbled) garbled.push_back(json_string(id));
  return Json{{"found", std::move(found)}, {"garbled", std::move(garbled)}};
}

std::expected<ScaleListenResult, ApiError> listen_for_scale(Veveruv& v, const ListenRequest& request) {
  const std::uint64_t seconds = request.seconds.value_or(kDefaultSeconds);
  if (seconds < 1 || seconds > kMaxSeconds) {
    return std::unexpected(
        api_error_invalid_field("seconds", fmt::format("Se escucha entre 1 y {} segundos.", kMaxSeconds)));
  }
  const std::vector<std::string> printer_ports = printer_com_ports(v.config.snapshot());
  std::vector<std::string> names;
  if (request.device_id) {
    const auto id = parse_device_id(*request.device_id);
    const auto* com = id ? id->get<DeviceId::Com>() : nullptr;
    if (com == nullptr) return std::unexpected(api_error_invalid_field("deviceId", kMsgListenNotCom));
    if (is_printer_port(com->port, printer_ports)) {
      return std::unexpected(api_error_invalid_field("deviceId", kMsgListenPrinterPort));
    }
    names.push_back(com->port);
  } else {
    for (ComPortInfo& p : scale_port_candidates(*v.scale.devices, printer_ports))
      names.push_back(std::move(p.port_name));
  }

  auto claim = FlagHold::claim(v.scale.detecting);
  if (!claim) return std::unexpected(api_error_new(409, kCodeScaleBusy, kMsgScaleBusy));
  // The claim must come first: reads test `detecting` again once they have the link mutex, so none
  // can reopen the port after this. The call waits for a read in progress, then closes the cached
  // port so that the sweep can open it.
  reset_scale_link(v.scale);
  Clock& clock = *v.clock;
  DeviceBackend& devices = *v.scale.devices;
  // Counted from here, so time spent waiting for a running read does not shorten the listening.
  const MonoInstant deadline = clock.now_mono() + std::chrono::seconds(seconds);
  std::vector<std::string> sent;
  std::vector<std::string> readable;

  for (std::size_t turn = 0; !names.empty() && clock.now_mono() < deadline; ++turn) {
    const SerialSettings& setting = kListenSettings[turn % kListenSettings.size()];
    std::vector<OpenPort> open;
    for (std::size_t i = 0; i < names.size() && i < kMaxOpenPorts; ++i) {
      auto port = devices.open_serial_port(names[i], setting);
      // A port that does not open is skipped for this turn only and tried again with the next
      // setting.
      if (!port) continue;
      (*port)->clear_input();
      open.push_back(OpenPort{names[i], std::move(*port), {}, false, false});
    }
    if (open.empty()) break;

    const MonoInstant window_end = std::min(clock.now_mono() + v.scale.listen_sweep_window, deadline);
    std::size_t at = 0;
    while (!open.empty() && clock.now_mono() < window_end) {
      // Wraps round after the last port, and also when removing a failed port has left the index
      // past the end.
      if (at >= open.size()) at = 0;
      auto got = listen_read_step(open[at]);
      if (!got) {
        // Gone for this setting: the last port takes its turn.
        std::swap(open[at], open.back());
        open.pop_back();
        continue;
      }
      if (!got->empty()) {
        // Moved out before the clear, which would otherwise destroy the port that is about to be
        // followed.
        OpenPort scale = std::move(open[at]);
        open.clear();  // the other ports close
        const MonoInstant follow_end = std::min(clock.now_mono() + v.scale.listen_follow_window, deadline);
        return ScaleListenResult{{follow(scale, std::move(*got), setting, clock, follow_end)}, {}};
      }
      ++at;
    }
    // The flags end with this turn's ports, so they are carried into the lists of the whole run.
    for (const OpenPort& p : open) {
      if (p.sent) add_once(sent, "com:" + p.name);
      if (p.readable) add_once(readable, "com:" + p.name);
    }
  }

  ScaleListenResult result;
  for (const std::string& id : sent) {
    // Compared over all turns: a port that sent noise at 9600 8N1 but readable text at 9600 7E1 is
    // not garbled.
    if (std::ranges::find(readable, id) == readable.end()) result.garbled.push_back(id);
  }
  return result;
}

}  // namespace kv
