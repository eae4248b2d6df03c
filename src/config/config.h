// The settings record: which device serves each of the four roles, how each
// is driven, and which browsers are paired; its built-in defaults and the
// validation that every change and every loaded file must pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/parity.h"

namespace kv {

enum class LabelLanguage : std::uint8_t { Auto, Zpl, Tspl };
enum class DrawerVia : std::uint8_t { Receipt };
enum class ScaleProtocol : std::uint8_t { Toledo8217, CasPd2, Continuous, CommandP, PrintKey, Hid };
enum class ScaleMode : std::uint8_t { Weight, Amount };

// The JSON names of the enumerations, in their numeric order.
inline constexpr std::string_view kLabelLanguageNames[] = {"auto", "zpl", "tspl"};
inline constexpr std::string_view kDrawerViaNames[] = {"receipt"};
inline constexpr std::string_view kScaleProtocolNames[] = {"toledo8217", "casPd2",   "continuous",
                                                           "commandP",   "printKey", "hid"};
inline constexpr std::string_view kParityNames[] = {"none", "even", "odd"};
inline constexpr std::string_view kScaleModeNames[] = {"weight", "amount"};

[[nodiscard]] std::string_view enum_name(LabelLanguage v);
[[nodiscard]] std::string_view enum_name(DrawerVia v);
[[nodiscard]] std::string_view enum_name(ScaleProtocol v);
[[nodiscard]] std::string_view enum_name(Parity v);
[[nodiscard]] std::string_view enum_name(ScaleMode v);

struct ReceiptRole {
  std::optional<std::string> device_id;
  std::uint32_t paper_mm = 80;
  std::uint32_t width_dots = 576;
  std::uint32_t darkness = 128;
  bool cut = true;
  std::uint32_t margin_dots = 0;
  friend bool operator==(const ReceiptRole&, const ReceiptRole&) = default;
};

struct LabelRole {
  std::optional<std::string> device_id;
  LabelLanguage language = LabelLanguage::Auto;
  std::uint32_t dpi = 203;
  std::uint32_t width_mm = 40;
  std::uint32_t height_mm = 30;
  friend bool operator==(const LabelRole&, const LabelRole&) = default;
};

struct DrawerRole {
  DrawerVia via = DrawerVia::Receipt;
  std::uint8_t pin = 2;
  friend bool operator==(const DrawerRole&, const DrawerRole&) = default;
};

struct ScaleRole {
  std::optional<std::string> device_id;
  ScaleProtocol protocol = ScaleProtocol::Toledo8217;
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 7;
  Parity parity = Parity::Even;
  std::uint8_t stop_bits = 1;
  ScaleMode mode = ScaleMode::Weight;
  friend bool operator==(const ScaleRole&, const ScaleRole&) = default;
};

struct Roles {
  ReceiptRole receipt;
  LabelRole label;
  DrawerRole drawer;
  ScaleRole scale;
  friend bool operator==(const Roles&, const Roles&) = default;
};

struct PairedKey {
  std::string key_id;
  std::string public_key;
  std::string origin;
  std::string store_id;
  std::string store_name;
  std::string terminal_name;
  std::uint64_t paired_at = 0;
  friend bool operator==(const PairedKey&, const PairedKey&) = default;
};

inline constexpr std::size_t kMaxPairedKeys = 10;

struct Config {
  std::uint32_t version = 1;
  Roles roles;
  std::vector<PairedKey> paired_keys;
  friend bool operator==(const Config&, const Config&) = default;
};

// Setting path ("roles.receipt.widthDots", "version", "pairedKeys", "config")
// to one Spanish message, ordered by path. Empty means valid.
using ConfigErrors = std::map<std::string, std::string, std::less<>>;

// The built-in settings: version 1, no devices, no paired keys.
[[nodiscard]] Config default_config();
// A deep copy (the record holds only values, so a copy is deep).
[[nodiscard]] inline Config clone_config(const Config& c) { return c; }

// Every check, every failure collected, in path order.
[[nodiscard]] ConfigErrors validate_config(const Config& config);

enum class DeviceKind : std::uint8_t { Win, Net, Com, Hid };
// Adds an error under `path` when the device id is present and does not
// parse, or parses to a kind not among `allowed`.
void check_role_device(ConfigErrors& errors, std::string_view path, const std::optional<std::string>& device_id,
                       std::initializer_list<DeviceKind> allowed);

// The messages of validation.
inline constexpr std::string_view kMsgBadDeviceId = "El identificador del equipo no es válido.";
inline constexpr std::string_view kMsgWrongDeviceKind = "Ese tipo de equipo no sirve para este uso.";

}  // namespace kv
