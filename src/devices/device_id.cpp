#include "devices/device_id.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A port may be written with leading zeros; an octet of several digits may not.
enum class LeadingZeros : std::uint8_t { kAllowed, kRefused };

// A decimal number of digits only, at most `max`.
std::optional<std::uint32_t> read_decimal(std::string_view s, std::uint32_t max, LeadingZeros zeros) {
  if (s.empty()) return std::nullopt;
  // A single "0" is a valid octet, but "01" is refused.
  if (zeros == LeadingZeros::kRefused && s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value within `max` before the next multiplication. With
    // max 65535 the largest intermediate value is 655359, far below the 32-bit limit.
    if (value > max) return std::nullopt;
  }
  return value;
}

// A 16-bit hexadecimal number: one optional '+', then at least one digit of
// either case; leading zeros allowed; above FFFF refused.
std::optional<std::uint16_t> read_hex16(std::string_view s) {
  // Only one sign is dropped: a lone "+" is then empty and refused, and "++1" fails on its second
  // '+'.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
    // Leading zeros keep the value at 0, so "0000FFFF" passes while "10000" is refused at its
    // fifth digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The standard text of an IPv4 socket address: a.b.c.d:port.
std::optional<DeviceId::Net> read_socket_address(std::string_view s) {
  // Splits at the first colon; a second one ends up in the port text and fails there as a
  // non-digit.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  const auto port = read_decimal(s.substr(colon + 1), 0xFFFF, LeadingZeros::kAllowed);
  if (!port) return std::nullopt;
  DeviceId::Net net;
  for (int k = 0; k < 4; ++k) {
    const auto dot = host.find('.');
    const bool last = k == 3;
    // The first three pieces must be followed by a dot and the fourth must not. "10.0.1" fails at
    // k = 2, where no dot is left, and "10.0.0.1.5" fails at k = 3, where one still is.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view piece = last ? host : host.substr(0, dot);
    if (piece.size() > 3) return std::nullopt;
    const auto octet = read_decimal(piece, 255, LeadingZeros::kRefused);
    if (!octet) return std::nullopt;
    net.address.octets[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(*octet);
    if (!last) host.remove_prefix(dot + 1);
  }
  net.port = static_cast<std::uint16_t>(*port);
  return net;
}

// Checks only the two ends of the queue name for white space. Spaces inside, as in "EPSON TM-T20",
// are kept, and the name is stored unchanged.
std::optional<DeviceId> parse_win(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::size_t i = 0;
  const auto first = next_code_point(body, i);
  if (!first || is_unicode_space(*first)) return std::nullopt;
  // The last scalar value: step back over continuation bytes.
  std::size_t at = body.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
  // `at` now stands on the first byte of the last character, so a multi-byte space at the end is
  // recognised too. For a name of one character this is the same character as `first`.
  const auto last = next_code_point(body, at);
  if (!last || is_unicode_space(*last)) return std::nullopt;
  return DeviceId{DeviceId::Win{std::string(body)}};
}

std::optional<DeviceId> parse_hid(std::string_view body) {
  const auto c1 = body.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::string_view rest = body.substr(c1 + 1);
  const auto c2 = rest.find(':');
  const auto vid = read_hex16(body.substr(0, c1));
  // Without a second colon c2 is npos, and substr then takes all of `rest` as the product id.
  const auto pid = read_hex16(rest.substr(0, c2));
  if (!vid || !pid) return std::nullopt;
  DeviceId::Hid hid{*vid, *pid, std::nullopt};
  if (c2 != std::string_view::npos) {
    const std::string_view serial = rest.substr(c2 + 1);
    // An empty serial counts as none: "hid:0eb8:f000:" parses like "hid:0eb8:f000" and is written
    // back without the last colon.
    if (!serial.empty()) {
      if (serial.size() > 64 || !is_id_text(serial)) return std::nullopt;
      hid.serial = std::string(serial);
    }
  }
  return DeviceId{std::move(hid)};
}

}  // namespace

std::string format_ipv4(Ipv4Address a) {
  return fmt::format("{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
}

bool is_private_or_link_local(Ipv4Address a) {
  const auto o0 = a.octets[0], o1 = a.octets[1];
  return o0 == 10 || (o0 == 172 && o1 >= 16 && o1 <= 31) || (o0 == 192 && o1 == 168) || (o0 == 169 && o1 == 254);
}

std::optional<DeviceId> parse_device_id(std::string_view text) {
  if (text.size() > kMaxDeviceIdBytes) return std::nullopt;
  std::size_t i = 0;
  // Decodes the text to its end, not just the kind, so a bad byte or control character anywhere
  // refuses the id.
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    if (!cp || is_control_char(*cp)) return std::nullopt;
  }
  // The size test comes first because text[3] needs four bytes. A bare "win:" passes here with an
  // empty body, which each kind's own check then refuses.
  if (text.size() < 4 || text[3] != ':' || text.substr(0, 3).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view kind = text.substr(0, 3);
  const std::string_view body = text.substr(4);
  if (kind == "win") return parse_win(body);
  if (kind == "net") {
    const auto net = read_socket_address(body);
    if (!net || !is_private_or_link_local(net->address) || net->port < 9100 || net->port > 9109) {
      return std::nullopt;
    }
    return DeviceId{*net};
  }
  if (kind == "com") {
    if (!is_com_port_name(body)) return std::nullopt;
    return DeviceId{DeviceId::Com{std::string(body)}};
  }
  if (kind == "hid") return parse_hid(body);
  return std::nullopt;
}

std::string format_device_id(const DeviceId& id) {
  if (const auto* w = id.get<DeviceId::Win>()) return "win:" + w->name;
  if (const auto* n = id.get<DeviceId::Net>()) {
    return fmt::format("net:{}:{}", format_ipv4(n->address), n->port);
  }
  if (const auto* c = id.get<DeviceId::Com>()) return "com:" + c->port;
  // Hid is the one alternative left after the three tests above. A new kind in the variant needs
  // its own branch before this line, or std::get throws.
  const auto& h = std::get<DeviceId::Hid>(id.value);
  // Pads each id to four digits, so "hid:EB8:F000" comes back as "hid:0eb8:f000". Compare ids as
  // texts only when both were written in the same form.
  std::string out = fmt::format("hid:{:04x}:{:04x}", h.vid, h.pid);
  if (h.serial) {
    out += ':';
    out += *h.serial;
  }
  return out;
}

bool is_com_port_name(std::string_view text) {
  // Three letters plus one to three digits. With the first digit not '0', COM1 to COM999 pass,
  // while COM0 and COM01 are refused.
  if (text.size() < 4 || text.size() > 6) return false;
  const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  if (up(text[0]) != 'C' || up(text[1]) != 'O' || up(text[2]) != 'M') return false;
  if (text[3] == '0') return false;
  for (char c : text.substr(3)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<std::string_view> usb_serial_chip_name(std::uint16_t vid, std::uint16_t pid) {
  struct Chip {
    std::uint16_t vid, pid;
    std::string_view name;
  };
  static constexpr Chip kChips[] = {
      {0x0403, 0x6001, "FTDI"},
      {0x067B, 0x2303, "PL2303"},
      {0x10C4, 0xEA60, "CP210x"},
      {0x1A86, 0x7523, "CH340"},
  };
  // Vendor and product must both match; another product of a listed vendor gives nullopt.
  for (const auto& chip : kChips) {
    if (chip.vid == vid && chip.pid == pid) return chip.name;
  }
  return std::nullopt;
}

bool is_id_text(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kv
