// USB HID scales on Linux: a small interface over the HID library (hidapi
// with the hidraw backend in the program, FakeHidApi in tests), the scale
// listing and opening rules on top of it, and the ScalePort over an open
// HID device.
//
//   HidScales scales(make_hidraw_api());
//   for (const HidScaleInfo& s : scales.list()) …
//   auto port = scales.open(0x0eb8, 0xf000, std::nullopt);
//
// Nothing throws; failures are Spanish sentences.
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

#include "base/mutex.h"
#include "devices/device_backend.h"

namespace kv {

// The HID usage page of weighing scales.
inline constexpr std::uint16_t kHidScaleUsagePage = 0x8D;

// One top-level collection of one HID device, as the library lists it.
struct HidDeviceEntry {
  std::string path;  // the library's path, used only to open the device
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  // Absent when the device reports none or a text that is not valid.
  std::optional<std::string> serial;
  std::optional<std::string> product;
  friend bool operator==(const HidDeviceEntry&, const HidDeviceEntry&) = default;
};

// An open HID device; destroying it closes it. Used by one thread at a time.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Waits up to timeout_ms (0: no wait) for one input report and copies it
  // into the buffer. The report's size, 0 when none came; a failure is a
  // complete Spanish sentence.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer,
                                                                     int timeout_ms) = 0;
};

// The HID library. Not thread-safe: callers serialise every call (HidScales
// does).
class HidApi {
 public:
  virtual ~HidApi() = default;
  // Every collection of every HID device, in the library's order; nullopt
  // when the library cannot start (the next call tries again). A listing
  // that breaks off answers what was read.
  [[nodiscard]] virtual std::optional<std::vector<HidDeviceEntry>> enumerate() = 0;
  // Opens a device by the path of an entry; failure: a Spanish reason that
  // ends with a full stop.
  [[nodiscard]] virtual std::expected<std::unique_ptr<HidDevice>, std::string> open_path(
      const std::string& path) = 0;
};

// hidapi's own texts are English; these give the Spanish ones from the
// errno value that the failed call left.
// Why a device did not open: a reason ending in a full stop.
[[nodiscard]] std::string hid_open_reason(int err);
// A failed read as a sentence: "La balanza USB se desconectó." for a device
// that went away (hidraw reports that without an errno value).
[[nodiscard]] std::string hid_read_failure(int err);

// hidapi over hidraw. The library is started on the first enumerate.
[[nodiscard]] std::unique_ptr<HidApi> make_hidraw_api();

// A read time-out in whole milliseconds (truncated), 0 to 2,147,483,647.
[[nodiscard]] int hid_timeout_ms(std::chrono::nanoseconds timeout);

// The ScalePort over an open HID device: one input report per read; a scale
// takes no commands, so write_all and clear_input do nothing.
class HidScalePort final : public ScalePort {
 public:
  explicit HidScalePort(std::unique_ptr<HidDevice> device);
  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                                     std::chrono::nanoseconds timeout) override;
  void clear_input() override;

 private:
  std::unique_ptr<HidDevice> device_;
};

// The scales among the enumerated devices: usage page 0x8D; name = the
// product text when there is one (even empty), else "Balanza USB"; serial =
// the serial text when it is 1 to 64 ASCII letters and digits, else none.
// A later entry with the same vendor id, product id and serial as an earlier
// one is left out. Empty when the library cannot start.
[[nodiscard]] std::vector<HidScaleInfo> list_hid_scales(HidApi& api);

// Opens the first enumerated scale (usage page 0x8D) with these ids and,
// when a serial is asked for, a serial text exactly equal to it. Failures:
// "No se pudo usar USB HID en este equipo." (the library cannot start),
// "La balanza USB no está conectada." (no match),
// "No se pudo abrir la balanza USB: {}" (the library's reason).
[[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_hid_scale(
    HidApi& api, std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial);

// The backend's HID side: one HidApi behind one mutex, held for the whole of
// a listing or an opening (the device's opening included). Reads on an
// opened port do not take it. Thread-safe.
class HidScales {
 public:
  explicit HidScales(std::unique_ptr<HidApi> api);
  [[nodiscard]] std::vector<HidScaleInfo> list();
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open(
      std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial);

 private:
  Mutex mu_;
  const std::unique_ptr<HidApi> api_ PT_GUARDED_BY(mu_);
};

// A scale does not print: Refused "Una balanza no imprime.", nothing opened.
[[nodiscard]] std::expected<void, SendError> send_raw_hid();

}  // namespace kv
