// DeviceBackend: the agent's only road to the PC's devices: spooler (CUPS)
// printers, raw TCP printers, serial ports and USB HID scales. Everything
// else works with device ids and calls this interface.
//
// Every operation blocks the calling thread (run it on the blocking pool),
// never throws, and may be called from several threads at once. Listings
// answer empty lists on failure; every other failure is a complete Spanish
// sentence that callers pass on unchanged (a job's error, a health detail,
// an offline scale's reason). Handles are opened and closed within one call,
// except scale ports, which belong to the caller that opened them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_id.h"
#include "devices/parity.h"

namespace kv {

// One printer known to the spooler.
struct InstalledPrinter {
  std::string name;         // the spooler's printer (queue) name
  bool is_default = false;  // the user's default printer
  bool online = false;      // printer_problem finds no problem
  friend bool operator==(const InstalledPrinter&, const InstalledPrinter&) = default;
};

// The state of one spooler printer. The text is a complete Spanish sentence
// that the device monitor stores unchanged as the health detail.
struct PrinterProblem {
  enum class Kind { None, Offline, Fault };
  Kind kind = Kind::None;
  std::string text;

  [[nodiscard]] static PrinterProblem none() { return {}; }
  [[nodiscard]] static PrinterProblem offline(std::string text) { return {Kind::Offline, std::move(text)}; }
  [[nodiscard]] static PrinterProblem fault(std::string text) { return {Kind::Fault, std::move(text)}; }
  [[nodiscard]] bool ok() const { return kind == Kind::None; }
  friend bool operator==(const PrinterProblem&, const PrinterProblem&) = default;
};

// One job in a printer's spooler queue.
struct SpoolJob {
  std::string document;            // document name; empty when the spooler gives none
  std::uint64_t submitted_ms = 0;  // submission time, Unix ms (UTC); 0 before 1970
  std::uint32_t job_id = 0;        // the spooler's job id
  std::uint32_t status = 0;        // kJobStatus* bits (see printer_status_bits.h)
  std::uint32_t pages_printed = 0;
  friend bool operator==(const SpoolJob&, const SpoolJob&) = default;
};

// Why send_raw failed. Written as text, it is its text alone.
struct SendError {
  enum class Kind {
    Unconfirmed,  // it is open whether the device received anything
    Refused,      // nothing was handed to the device
  };
  Kind kind = Kind::Unconfirmed;
  std::string text;

  [[nodiscard]] static SendError unconfirmed(std::string text) { return {Kind::Unconfirmed, std::move(text)}; }
  [[nodiscard]] static SendError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  friend bool operator==(const SendError&, const SendError&) = default;
};

// One serial port of the PC.
struct ComPortInfo {
  std::string port_name;  // "COM3", through the fixed ttyS/ttyUSB/ttyACM mapping
  std::string path;       // the device node ("/dev/ttyUSB0"), shown in the inventory
  // Both present for a port on a USB device, both absent otherwise.
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  friend bool operator==(const ComPortInfo&, const ComPortInfo&) = default;
};

// How to set up a serial port.
struct SerialSettings {
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;  // 7 gives seven data bits, any other value eight
  std::uint8_t stop_bits = 1;  // 2 gives two stop bits, any other value one
  Parity parity = Parity::None;
  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// One USB HID scale (usage page 0x8D).
struct HidScaleInfo {
  std::string name;                   // product string, or "Balanza USB"
  std::optional<std::string> serial;  // 1 to 64 ASCII letters and digits
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  friend bool operator==(const HidScaleInfo&, const HidScaleInfo&) = default;
};

// An open serial or HID port, owned by whoever opened it; destroying it
// closes the port. Not shared between threads (the owner serialises use).
class ScalePort {
 public:
  virtual ~ScalePort() = default;
  // Writes every byte and flushes to the device; the first failure's text.
  [[nodiscard]] virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Waits up to the timeout for input and reads into the buffer. Answers the
  // number of bytes read; 0 when the wait ended without data (not a failure).
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read_timeout(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) = 0;
  // Discards what the receive buffer holds; failures are ignored.
  virtual void clear_input() = 0;
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // 0. The spooler's printers in its order; empty on failure.
  [[nodiscard]] virtual std::vector<InstalledPrinter> list_printers() = 0;
  // 1. A printer's state; Offline "No se encontró la impresora «{}»." when it
  //    cannot be opened, no problem when its state cannot be read.
  [[nodiscard]] virtual PrinterProblem printer_status(std::string_view name) = 0;
  // 2. The printer's spooler jobs in its order (at most 255), or a failure.
  [[nodiscard]] virtual std::expected<std::vector<SpoolJob>, std::string> list_spool_jobs(
      std::string_view name) = 0;
  // 3. Deletes one spooler job, or a failure.
  [[nodiscard]] virtual std::expected<void, std::string> delete_spool_job(std::string_view name,
                                                                          std::uint32_t job_id) = 0;
  // 4. The PC's serial ports; empty on failure.
  [[nodiscard]] virtual std::vector<ComPortInfo> list_serial_ports() = 0;
  // 5. Opens a COM port exclusively (read timeout 200 ms), or
  //    "No se pudo abrir {}: {}".
  [[nodiscard]] virtual std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_port(
      std::string_view port_name, const SerialSettings& settings) = 0;
  // 6. The USB HID scales; empty on failure.
  [[nodiscard]] virtual std::vector<HidScaleInfo> list_hid_scales() = 0;
  // 7. Opens the first matching HID scale, or a failure text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ScalePort>, std::string> open_hid_scale(
      std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial) = 0;
  // 8. Whether the printer may be used.
  [[nodiscard]] virtual bool is_printer_installed(std::string_view name) = 0;
  // 9. Hands the bytes to the device; the document name shows in the spooler.
  [[nodiscard]] virtual std::expected<void, SendError> send_raw(const DeviceId& device,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::string_view document) = 0;
  // 10. True when a TCP connection to the address opens within 1.5 s.
  [[nodiscard]] virtual bool probe_network_printer(Ipv4Address address, std::uint16_t port) = 0;
  // 11. True when the COM port can be opened (it is closed at once).
  [[nodiscard]] virtual bool probe_com_port(std::string_view port_name) = 0;
  // 12. Opens the system's printer settings; nothing is reported back.
  virtual void open_printer_settings() = 0;
};

}  // namespace kv
