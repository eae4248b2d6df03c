// The serial and HID slots of LinuxBackend: serial ports through termios and
// the COM numbers (or the options' override paths), HID scales through
// hidapi-hidraw.
#include "devices/linux/linux_backend.h"
#include "devices/linux/serial_port.h"

namespace kv {

// State shared by the serial and HID methods below, built once with the backend, so successive
// calls work with the same COM numbers and the same HID library object.
struct LinuxBackend::SerialHid {
  SerialHid(SerialEnvironment e, std::unique_ptr<HidApi> api) : env(std::move(e)), hid(std::move(api)) {}
  SerialEnvironment env;
  HidScales hid;
};

std::shared_ptr<LinuxBackend::SerialHid> LinuxBackend::make_serial_hid(const LinuxBackendOptions& options) {
  SerialEnvironment env;
  // One override is enough to switch off the normal mapping: with only COM3 given, COM1 does not
  // exist.
  for (const auto& [com, path] : options.com_port_paths) env.overrides.emplace(com, path);
  // Left null, com_numbers selects the fixed mapping.
  if (!options.data_dir.empty())
    env.com_numbers = std::make_shared<ComNumbers>(options.data_dir / "com-ports.json");
  auto api = options.make_hid_api ? options.make_hid_api() : make_hidraw_api();
  return std::make_shared<SerialHid>(std::move(env), std::move(api));
}

// The kv:: is needed: the unqualified name would find this member instead of the free function.
std::vector<ComPortInfo> LinuxBackend::list_serial_ports() { return kv::list_serial_ports(serial_hid_->env); }

std::expected<std::unique_ptr<ScalePort>, std::string> LinuxBackend::open_serial_port(
    std::string_view port_name, const SerialSettings& settings) {
  // The time-out passed here limits stalled writes on the opened port, not the opening.
  return kv::open_serial_port(serial_hid_->env, port_name, settings, kSerialOpenTimeout);
}

std::vector<HidScaleInfo> LinuxBackend::list_hid_scales() { return serial_hid_->hid.list(); }

std::expected<std::unique_ptr<ScalePort>, std::string> LinuxBackend::open_hid_scale(
    std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial) {
  return serial_hid_->hid.open(vendor_id, product_id, serial);
}

bool LinuxBackend::probe_com_port(std::string_view port_name) {
  // Really opens the port with default settings and closes it again, so a port in use answers
  // false.
  return kv::probe_com_port(serial_hid_->env, port_name);
}

std::expected<void, SendError> LinuxBackend::send_com(std::string_view port_name,
                                                      std::span<const std::uint8_t> bytes) {
  // Opens and closes the port for each send; failures to open and to write both come back
  // unconfirmed.
  return send_raw_serial(serial_hid_->env, port_name, bytes);
}

}  // namespace kv
