// Device ids: the one text by which the agent names a device everywhere
// (settings, jobs, health, inventory, queues, scale candidates).
//
//   win:EPSON TM-T20        a spooler (CUPS) printer, by queue name
//   net:192.168.1.50:9100   a raw TCP printer on a private or link-local address
//   com:COM3                a serial port
//   hid:0eb8:f000[:A1B2]    a USB HID device (a scale), vid:pid[:serial]
//
// Ids are stored and compared as texts; `DeviceId` is the parsed form and
// lives only while a device is used. Parsing and writing back does not always
// give the same text (hid ids are written in lower case).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kv {

// An IPv4 address, octets in network order; ordered as numbers, most
// significant octet first.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// Dotted-decimal text, as in 192.168.1.50.
[[nodiscard]] std::string format_ipv4(Ipv4Address address);
// True for 10/8, 172.16/12, 192.168/16 and 169.254/16.
[[nodiscard]] bool is_private_or_link_local(Ipv4Address address);

struct DeviceId {
  // A spooler printer: the queue name exactly as the spooler has it.
  struct Win {
    std::string name;
    friend bool operator==(const Win&, const Win&) = default;
  };
  // A raw TCP printer: a private or link-local address, port 9100 to 9109.
  struct Net {
    Ipv4Address address;
    std::uint16_t port = 9100;
    friend bool operator==(const Net&, const Net&) = default;
  };
  // A serial port: the COM name in the letter case it was written in.
  struct Com {
    std::string port;
    friend bool operator==(const Com&, const Com&) = default;
  };
  // A USB HID device; the serial is 1 to 64 of [A-Za-z0-9_-] when present.
  struct Hid {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;
    friend bool operator==(const Hid&, const Hid&) = default;
  };

  std::variant<Win, Net, Com, Hid> value;

  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

inline constexpr std::size_t kMaxDeviceIdBytes = 200;

// The parsed id, or nullopt when the text is not a valid id. There is no
// message: every caller words its own. Refuses texts over 200 bytes, invalid
// UTF-8, any character in U+0000..U+001F or U+007F..U+009F, an unknown or
// upper-case kind, a win name that is empty or has white space at an end, a
// net address outside the private and link-local ranges or a port outside
// 9100..9109, a com name outside COM1..COM999, and a bad hid serial.
[[nodiscard]] std::optional<DeviceId> parse_device_id(std::string_view text);

// The text form: "win:"+name, "net:"+a.b.c.d+":"+port, "com:"+port,
// "hid:"+vvvv+":"+pppp[+":"+serial] with lower-case hexadecimal ids.
[[nodiscard]] std::string format_device_id(const DeviceId& id);

// "COM" in any ASCII letter case and 1 to 3 digits, the first not '0'.
[[nodiscard]] bool is_com_port_name(std::string_view text);

// The name of a known USB-serial chip ("FTDI", "PL2303", "CP210x", "CH340").
[[nodiscard]] std::optional<std::string_view> usb_serial_chip_name(std::uint16_t vid, std::uint16_t pid);

// True when every byte is an ASCII letter, digit, '-' or '_' (true for "").
[[nodiscard]] bool is_id_text(std::string_view text);

}  // namespace kv
