/*
 * Turns the configured scale role into an open port and a key that identifies it, then moves bytes
 * from that port into text. open_scale_link builds the key first and hands over an owned port.
 * window_read collects raw bytes for a limited time, while take_complete_lines cuts whole lines
 * from a buffer that its caller keeps between reads.
 */
#include "scale/scale_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "devices/device_id.h"

namespace kv {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_line_break(std::uint8_t b) { return b == 0x0D || b == 0x0A; }

}  // namespace

std::string_view parity_word(Parity p) {
  switch (p) {
    case Parity::None: return "None";
    case Parity::Even: return "Even";
    case Parity::Odd: return "Odd";
  }
  return "None";
}

// The protocol is part of the key, so changing it alone makes use_scale_link drop the link and
// open a new one, with its kept PRINT reading gone.
std::optional<std::string> scale_link_key(const ScaleRole& role) {
  if (!role.device_id) return std::nullopt;
  return fmt::format("{}|{}|{}{}{}|{}", *role.device_id, role.baud, role.data_bits, parity_word(role.parity),
                     role.stop_bits, enum_name(role.protocol));
}

SerialSettings scale_serial_settings(const ScaleRole& role) {
  return SerialSettings{
      .baud_rate = role.baud, .data_bits = role.data_bits, .stop_bits = role.stop_bits, .parity = role.parity};
}

std::expected<ScaleLink, ScaleOpenError> open_scale_link(DeviceBackend& devices, const ScaleRole& role) {
  auto key = scale_link_key(role);
  if (!key) return std::unexpected(ScaleOpenError::not_configured());
  const auto id = parse_device_id(*role.device_id);
  if (!id) return std::unexpected(ScaleOpenError::not_configured());
  std::expected<std::unique_ptr<ScalePort>, std::string> port = std::unexpected(std::string());
  if (const auto* com = id->get<DeviceId::Com>()) {
    port = devices.open_serial_port(com->port, scale_serial_settings(role));
  } else if (const auto* hid = id->get<DeviceId::Hid>()) {
    port = devices.open_hid_scale(hid->vid, hid->pid,
                                  hid->serial ? std::optional<std::string_view>(*hid->serial) : std::nullopt);
  } else {
    return std::unexpected(ScaleOpenError::not_configured());
  }
  if (!port) return std::unexpected(ScaleOpenError::device(std::move(port.error())));
  return ScaleLink{std::move(*key), {}, std::nullopt, std::move(*port)};
}

std::vector<std::string> take_complete_lines(std::vector<std::uint8_t>& line_buffer) {
  // Searching from the back finds the last break: "1.2\r\n3." gives the one line "1.2" and leaves
  // "3." for the next call.
  const auto last = std::find_if(line_buffer.rbegin(), line_buffer.rend(), is_line_break);
  if (last == line_buffer.rend()) return {};
  const auto end = last.base();  // one past the last line break
  const std::string text = decode_utf8_lossy(
      as_text({line_buffer.data(), static_cast<std::size_t>(end - line_buffer.begin())}));
  // Only now may the bytes go, because as_text merely views the buffer while it is being decoded.
  line_buffer.erase(line_buffer.begin(), end);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    const std::string_view piece = std::string_view(text).substr(start, i - start);
    // Decoded text is valid UTF-8, so the trim always answers.
    if (!trim_unicode_space(piece).value_or("").empty()) lines.emplace_back(piece);
    start = i + 1;
  }
  return lines;
}

WindowRead window_read(ScalePort& port, Clock& clock, Duration window, const StopTest& stop) {
  WindowRead out;
  std::array<std::uint8_t, kWindowReadBuffer> buffer{};
  const MonoInstant end = clock.now_mono() + window;
  for (;;) {
    const MonoInstant now = clock.now_mono();
    if (now >= end) break;
    // Tested before the read, so a collection of exactly 4096 bytes still gets one more read and
    // can end at 4352.
    if (out.bytes.size() > kWindowReadCap) break;
    const Duration wait = std::min<Duration>(end - now, kWindowReadStep);
    auto got = port.read_timeout(buffer, wait);
    if (!got) {
      out.error = std::move(got.error());
      break;
    }
    // Limits the reported count to the array, so the insert below cannot read past it.
    const std::size_t n = std::min(*got, buffer.size());
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // An empty stop function is allowed; the window then runs to its end, the cap or an error.
    if (n > 0 && stop && stop(out.bytes)) break;
  }
  return out;
}

}  // namespace kv
