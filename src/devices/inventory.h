// The device inventory: the printers CUPS knows, the network printers of the
// last network scan, the serial ports and the USB HID scales, each with its
// device id, plus the guess of a printer's use from its name, the name shown
// for a device, the two JSON forms and the GET /v1/devices handler.
//
// The network printers are passed in as a snapshot that the caller copies
// under the lock of its cache (and leaves empty when that lock is poisoned).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_backend.h"
#include "error/api_error.h"
#include "json/writer.h"

namespace kv {

enum class PrinterKind { Windows, Network };     // "windows", "network"
enum class PrinterGuess { Receipt, Label, A4 };  // "receipt", "label", "a4"

struct Printer {
  std::string id;                         // a "win:" or "net:" device id
  std::string name;                       // the name to show
  std::optional<std::uint32_t> paper_mm;  // 58 or 80, from the name
  bool is_default = false;
  bool online = false;
  PrinterKind kind = PrinterKind::Windows;
  std::optional<PrinterGuess> guess;
  friend bool operator==(const Printer&, const Printer&) = default;
};

struct ComPortEntry {
  std::string id;                   // "com:" + port name
  std::string path;                 // the device node ("/dev/ttyUSB0"), or the port name
  std::optional<std::string> vid;   // four upper-case hexadecimal digits
  std::optional<std::string> pid;   // four upper-case hexadecimal digits
  std::optional<std::string> chip;  // known USB-serial chip
  friend bool operator==(const ComPortEntry&, const ComPortEntry&) = default;
};

struct HidScaleEntry {
  std::string id;  // "hid:vvvv:pppp[:serial]"
  std::string name;
  friend bool operator==(const HidScaleEntry&, const HidScaleEntry&) = default;
};

struct DetectResult {
  std::vector<Printer> printers;
  std::vector<ComPortEntry> serial_ports;
  std::vector<HidScaleEntry> hid_scales;
  friend bool operator==(const DetectResult&, const DetectResult&) = default;
};

struct PrinterKindGuess {
  std::optional<PrinterGuess> guess;
  std::optional<std::uint32_t> paper_mm;
  friend bool operator==(const PrinterKindGuess&, const PrinterKindGuess&) = default;
};

// The use and paper width a printer's name suggests (keyword tables over the
// Unicode lower-cased name). A label or office guess has no paper width.
[[nodiscard]] PrinterKindGuess guess_printer_kind(std::string_view name);

// The inventory, in order: spooler printers, the network printers given,
// serial ports with a valid COM name, HID scales. Blocking (backend
// listings); never fails: a failed listing is an empty list.
[[nodiscard]] DetectResult enumerate_local_devices(DeviceBackend& backend,
                                                   std::span<const Printer> network_printers);

// The name shown for a device id: the name the last network scan gave it,
// else "Puerto COM3", "Impresora de red 192.168.1.50", "Balanza USB" or the
// printer name by kind; a text that is no device id is its own name.
[[nodiscard]] std::string device_display_name(std::span<const Printer> network_printers, std::string_view id);

// The HTTP form: keys sorted; "guess" always present (null when none),
// "paperMm", "vid", "pid" and "chip" left out when absent.
[[nodiscard]] Json detect_result_to_value(const DetectResult& result);
// The window's form: the same members in record order, compact.
[[nodiscard]] std::string write_device_inventory_json(const DetectResult& result);

[[nodiscard]] std::string_view printer_kind_name(PrinterKind kind);
[[nodiscard]] std::string_view printer_guess_name(PrinterGuess guess);

// GET /v1/devices: 200 with the HTTP form of the inventory, or 500 INTERNAL
// when enumerating failed unexpectedly. Blocking: run it on the blocking pool.
[[nodiscard]] HttpAnswer handle_devices(DeviceBackend& backend, std::span<const Printer> network_printers);

}  // namespace kv
