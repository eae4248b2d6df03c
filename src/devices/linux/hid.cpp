#include "devices/linux/hid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kv {
namespace {

constexpr std::string_view kDefaultScaleName = "Balanza USB";
constexpr std::string_view kNoHid = "No se pudo usar USB HID en este equipo.";
constexpr std::string_view kNotConnected = "La balanza USB no está conectada.";

// Plain range tests, so the answer does not depend on the locale, and the bytes of a letter such
// as ñ fail whether char is signed or not.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> listed_serial(const std::optional<std::string>& serial) {
  if (!serial || serial->empty() || serial->size() > 64) return std::nullopt;
  if (!std::all_of(serial->begin(), serial->end(), is_ascii_alnum)) return std::nullopt;
  return serial;
}

}  // namespace

std::string hid_open_reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "no hay permiso para usar el dispositivo.";
    case ENOENT:
    case ENODEV:
    case ENXIO: return "el dispositivo ya no está conectado.";
    case EBUSY: return "el dispositivo está en uso por otro programa.";
    case 0: return "error desconocido.";
    default: return fmt::format("error del sistema {}.", err);
  }
}

std::string hid_read_failure(int err) {
  switch (err) {
    case 0:
    case ENODEV:
    case ENXIO:
    case EIO:
    case EPIPE:
    case ESHUTDOWN: return "La balanza USB se desconectó.";
    case EACCES:
    case EPERM: return "No se pudo leer la balanza USB: no hay permiso para usar el dispositivo.";
    default: return fmt::format("No se pudo leer la balanza USB: error del sistema {}.", err);
  }
}

// A negative time-out must become 0, since hidapi takes a negative one as a wait without end; the
// upper limit keeps the cast within int. So 1.9 ms gives 1, 0.9 ms gives 0 (no wait), and 30 days,
// 2,592,000,000 ms, gives 2,147,483,647.
int hid_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

HidScalePort::HidScalePort(std::unique_ptr<HidDevice> device) : device_(std::move(device)) {}

// Answers success, not a failure, so a caller that writes before it reads can go on.
std::expected<void, std::string> HidScalePort::write_all(std::span<const std::uint8_t>) { return {}; }

std::expected<std::size_t, std::string> HidScalePort::read_timeout(std::span<std::uint8_t> buffer,
                                                                   std::chrono::nanoseconds timeout) {
  return device_->read(buffer, hid_timeout_ms(timeout));
}

void HidScalePort::clear_input() {}

std::vector<HidScaleInfo> list_hid_scales(HidApi& api) {
  const auto devices = api.enumerate();
  if (!devices) return {};
  std::vector<HidScaleInfo> scales;
  for (const HidDeviceEntry& d : *devices) {
    if (d.usage_page != kHidScaleUsagePage) continue;
    HidScaleInfo info{d.product.value_or(std::string(kDefaultScaleName)), listed_serial(d.serial), d.vendor_id,
                      d.product_id};
    // Compares the serials as listed_serial left them: two scales with the same ids and the
    // serials "A-1" and "B-2" both count as having none and give one row.
    const bool seen = std::any_of(scales.begin(), scales.end(), [&](const HidScaleInfo& s) {
      return s.vendor_id == info.vendor_id && s.product_id == info.product_id && s.serial == info.serial;
    });
    if (!seen) scales.push_back(std::move(info));
  }
  return scales;
}

std::expected<std::unique_ptr<ScalePort>, std::string> open_hid_scale(HidApi& api, std::uint16_t vendor_id,
                                                                      std::uint16_t product_id,
                                                                      std::optional<std::string_view> serial) {
  const auto devices = api.enumerate();
  if (!devices) return std::unexpected(std::string(kNoHid));
  // Compares the raw serial text. listed_serial passes a serial on unchanged or not at all, so a
  // listed one still matches here.
  const auto match = std::find_if(devices->begin(), devices->end(), [&](const HidDeviceEntry& d) {
    return d.usage_page == kHidScaleUsagePage && d.vendor_id == vendor_id && d.product_id == product_id &&
           (!serial || (d.serial && *d.serial == *serial));
  });
  if (match == devices->end()) return std::unexpected(std::string(kNotConnected));
  auto device = api.open_path(match->path);
  // The reason brings its own full stop, so the format adds none.
  if (!device) return std::unexpected(fmt::format("No se pudo abrir la balanza USB: {}", device.error()));
  return std::make_unique<HidScalePort>(std::move(*device));
}

HidScales::HidScales(std::unique_ptr<HidApi> api) : api_(std::move(api)) {}

std::vector<HidScaleInfo> HidScales::list() {
  MutexLock lock(mu_);
  return list_hid_scales(*api_);
}

std::expected<std::unique_ptr<ScalePort>, std::string> HidScales::open(std::uint16_t vendor_id,
                                                                       std::uint16_t product_id,
                                                                       std::optional<std::string_view> serial) {
  // The serial view is read only during the call; the port does not keep it.
  MutexLock lock(mu_);
  return open_hid_scale(*api_, vendor_id, product_id, serial);
}

std::expected<void, SendError> send_raw_hid() {
  return std::unexpected(SendError::refused("Una balanza no imprime."));
}

}  // namespace kv
