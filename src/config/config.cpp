/*
 * Settings are checked here against fixed ranges and lists, and enumerations are turned into their
 * JSON names. validate_config runs through the whole record without stopping at a failure,
 * gathering messages in a map keyed by setting path, so a caller can report them together. Device
 * ids are parsed first and then compared with the kinds their role accepts.
 */
#include "config/config.h"

#include <algorithm>

#include "devices/device_id.h"

namespace kv {

// The numeric value is the index into the name table, so the enumeration and its table must keep
// the same order and length in all five overloads.
std::string_view enum_name(LabelLanguage v) { return kLabelLanguageNames[static_cast<int>(v)]; }
std::string_view enum_name(DrawerVia v) { return kDrawerViaNames[static_cast<int>(v)]; }
std::string_view enum_name(ScaleProtocol v) { return kScaleProtocolNames[static_cast<int>(v)]; }
std::string_view enum_name(Parity v) { return kParityNames[static_cast<int>(v)]; }
std::string_view enum_name(ScaleMode v) { return kScaleModeNames[static_cast<int>(v)]; }

Config default_config() { return Config{}; }

namespace {

DeviceKind kind_of(const DeviceId& id) {
  return std::visit(
      [](const auto& v) -> DeviceKind {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DeviceId::Win>) return DeviceKind::Win;
        if constexpr (std::is_same_v<T, DeviceId::Net>) return DeviceKind::Net;
        if constexpr (std::is_same_v<T, DeviceId::Com>) return DeviceKind::Com;
        // Whatever is not one of the three types above counts as Hid, so a new alternative in the
        // variant needs its own branch here.
        return DeviceKind::Hid;
      },
      id.value);
}

void check(ConfigErrors& errors, bool ok, std::string_view path, std::string_view message) {
  // The map keeps one message per path, and a later failure under the same path replaces the
  // earlier one.
  if (!ok) errors.insert_or_assign(std::string(path), std::string(message));
}

}  // namespace

void check_role_device(ConfigErrors& errors, std::string_view path, const std::optional<std::string>& device_id,
                       std::initializer_list<DeviceKind> allowed) {
  // A role without a device is valid; its other fields are still checked by validate_config, so
  // the defaults must pass too.
  if (!device_id) return;
  const auto parsed = parse_device_id(*device_id);
  if (!parsed) {
    errors.insert_or_assign(std::string(path), std::string(kMsgBadDeviceId));
    return;
  }
  if (std::ranges::find(allowed, kind_of(*parsed)) == allowed.end()) {
    errors.insert_or_assign(std::string(path), std::string(kMsgWrongDeviceKind));
  }
}

ConfigErrors validate_config(const Config& c) {
  ConfigErrors e;
  const auto& r = c.roles.receipt;
  check_role_device(e, "roles.receipt.deviceId", r.device_id,
                    {DeviceKind::Win, DeviceKind::Net, DeviceKind::Com});
  check(e, r.paper_mm == 80 || r.paper_mm == 58, "roles.receipt.paperMm", "El papel debe ser de 58 o 80 mm.");
  // Both limits are included and the width must divide by 8: 576 is 72 times 8 and passes, while
  // 570 leaves 2 and is refused.
  check(e, r.width_dots >= 256 && r.width_dots <= 576 && r.width_dots % 8 == 0, "roles.receipt.widthDots",
        "El ancho debe estar entre 256 y 576 puntos, en múltiplos de 8.");
  check(e, r.darkness >= 96 && r.darkness <= 176, "roles.receipt.darkness", "La oscuridad va de 96 a 176.");
  // The field is unsigned, so only the upper limit needs a test.
  check(e, r.margin_dots <= 64, "roles.receipt.marginDots", "El margen va de 0 a 64 puntos.");

  const auto& l = c.roles.label;
  check_role_device(e, "roles.label.deviceId", l.device_id, {DeviceKind::Win, DeviceKind::Net, DeviceKind::Com});
  check(e, l.dpi == 300 || l.dpi == 203, "roles.label.dpi", "La resolución debe ser 203 o 300 dpi.");
  check(e, l.width_mm >= 10 && l.width_mm <= 120, "roles.label.widthMm",
        "El ancho de la etiqueta va de 10 a 120 mm.");
  check(e, l.height_mm >= 10 && l.height_mm <= 250, "roles.label.heightMm",
        "El alto de la etiqueta va de 10 a 250 mm.");

  check(e, c.roles.drawer.pin == 5 || c.roles.drawer.pin == 2, "roles.drawer.pin",
        "El pin del cajón debe ser 2 o 5.");

  const auto& s = c.roles.scale;
  // The protocol decides which kind of device fits, so changing only the protocol can make an
  // unchanged device id invalid.
  if (s.protocol == ScaleProtocol::Hid) {
    check_role_device(e, "roles.scale.deviceId", s.device_id, {DeviceKind::Hid});
  } else {
    check_role_device(e, "roles.scale.deviceId", s.device_id, {DeviceKind::Com});
  }
  static constexpr std::uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  check(e, std::ranges::find(kBauds, s.baud) != std::end(kBauds), "roles.scale.baud",
        "Velocidad no válida (1200 a 115200).");
  check(e, s.data_bits == 7 || s.data_bits == 8, "roles.scale.dataBits", "Los bits de datos deben ser 7 u 8.");
  check(e, s.stop_bits == 1 || s.stop_bits == 2, "roles.scale.stopBits", "Los bits de parada deben ser 1 o 2.");

  check(e, c.version == 1, "version", "Versión de configuración desconocida.");
  // The message spells out the 10 of kMaxPairedKeys, so the two must change together.
  check(e, c.paired_keys.size() <= kMaxPairedKeys, "pairedKeys", "Máximo 10 equipos emparejados.");
  return e;
}

}  // namespace kv
