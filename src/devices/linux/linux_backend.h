// LinuxBackend: the DeviceBackend of a Debian PC.
// - Spooler printers are CUPS queues, reached over IPP on the local cupsd
//   ("win:" + queue name; the kind stays "win:"). Names that are not valid
//   queue names (is_cups_queue_name) count as not installed and never reach
//   a URI. The default printer is the user's (user_default_printer), else
//   the server's. No DNS-SD browsing and no password prompts.
// - Raw TCP printers through non-blocking sockets with poll time-outs; a
//   send is confirmed only when the printer's TCP stack acknowledged it.
// - Serial ports and HID scales live in linux/serial_hid.cpp.
// Thread-safe: the printer and network operations share no state.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "devices/device_backend.h"
#include "devices/linux/cups_client.h"
#include "devices/linux/hid.h"

namespace kv {

struct LinuxBackendOptions {
  // The cupsd to talk to (host name or Unix socket path); nullopt uses
  // cupsServer(), which honours CUPS_SERVER.
  std::optional<std::string> cups_server{};
  // The data folder, where the COM numbers given to USB serial adapters are
  // remembered ("com-ports.json"); empty keeps the fixed mapping.
  std::filesystem::path data_dir{};
  // COM names opened through these device paths instead of the ttyS, ttyUSB
  // and ttyACM nodes (tests point them at pseudo-terminals).
  std::map<std::string, std::string, std::less<>> com_port_paths{};
  // Where the user's default printer is looked up (LPDEST, PRINTER, HOME);
  // empty reads the process environment.
  EnvLookup env{};
  // Makes the HID library the scale slots use; empty uses hidapi-hidraw
  // (tests give a fake, since there is no /dev/uhid to make devices with).
  std::function<std::unique_ptr<HidApi>()> make_hid_api{};
};

class LinuxBackend final : public DeviceBackend {
 public:
  explicit LinuxBackend(LinuxBackendOptions options = {});
  ~LinuxBackend() override;
  LinuxBackend(const LinuxBackend&) = delete;
  LinuxBackend& operator=(const LinuxBackend&) = delete;

  [[nodiscard]] std::vector<InstalledPrinter> list_printers() override;
  [[nodiscard]] PrinterProblem printer_status(std::string_view name) override;
  [[nodiscard]] std::expected<std::vector<SpoolJob>, std::string> list_spool_jobs(std::string_view name) override;
  [[nodiscard]] std::expected<void, std::string> delete_spool_job(std::string_view name,
                                                                  std::uint32_t job_id) override;
  [[nodiscard]] std::vector<ComPortInfo> list_serial_ports() override;
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_port(
      std::string_view port_name, const SerialSettings& settings) override;
  [[nodiscard]] std::vector<HidScaleInfo> list_hid_scales() override;
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_hid_scale(
      std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial) override;
  [[nodiscard]] bool is_printer_installed(std::string_view name) override;
  [[nodiscard]] std::expected<void, SendError> send_raw(const DeviceId& device,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string_view document) override;
  [[nodiscard]] bool probe_network_printer(Ipv4Address address, std::uint16_t port) override;
  [[nodiscard]] bool probe_com_port(std::string_view port_name) override;
  // Opens http://localhost:631/printers/ with xdg-open (fixed argv, no shell).
  void open_printer_settings() override;

 private:
  // Serial and HID state, defined with the serial/HID code.
  struct SerialHid;
  [[nodiscard]] static std::shared_ptr<SerialHid> make_serial_hid(const LinuxBackendOptions& options);
  // send_raw for a "com:" id, with the serial code.
  [[nodiscard]] std::expected<void, SendError> send_com(std::string_view port_name,
                                                        std::span<const std::uint8_t> bytes);

  LinuxBackendOptions options_;
  CupsClient cups_;
  std::shared_ptr<SerialHid> serial_hid_;
};

}  // namespace kv
