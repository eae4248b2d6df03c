// Serial ports and HID scales are not available yet: empty listings and
// opening failures, so the rest of the agent runs without them.
#include <fmt/format.h>

#include "devices/linux/linux_backend.h"

namespace kv {

// Holds no state, but make_shared needs a complete type, so the empty definition has to stay.
struct LinuxBackend::SerialHid {};

std::shared_ptr<LinuxBackend::SerialHid> LinuxBackend::make_serial_hid(const LinuxBackendOptions&) {
  return std::make_shared<SerialHid>();
}

std::vector<ComPortInfo> LinuxBackend::list_serial_ports() { return {}; }

std::expected<std::unique_ptr<ScalePort>, std::string> LinuxBackend::open_serial_port(std::string_view port_name,
                                                                                     const SerialSettings&) {
  // The name is not checked, only put into the message: COM3 gives "No se pudo abrir COM3: no
  // disponible en este equipo."
  return std::unexpected(fmt::format("No se pudo abrir {}: no disponible en este equipo.", port_name));
}

std::vector<HidScaleInfo> LinuxBackend::list_hid_scales() { return {}; }

std::expected<std::unique_ptr<ScalePort>, std::string> LinuxBackend::open_hid_scale(std::uint16_t, std::uint16_t,
                                                                                   std::optional<std::string_view>) {
  return std::unexpected(std::string("No se pudo usar USB HID en este equipo."));
}

// Agrees with open_serial_port, which fails for every name.
bool LinuxBackend::probe_com_port(std::string_view) { return false; }

std::expected<void, SendError> LinuxBackend::send_com(std::string_view port_name, std::span<const std::uint8_t>) {
  // Even an empty job fails here. The error is Unconfirmed, the same kind send_raw_serial gives
  // when a port does not open, so callers see one kind of failure in both builds.
  return std::unexpected(
      SendError::unconfirmed(fmt::format("No se pudo abrir {}: no disponible en este equipo.", port_name)));
}

}  // namespace kv
