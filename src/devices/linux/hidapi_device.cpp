// HidApi over hidapi's hidraw backend.
#include <hidapi.h>

#include <cerrno>
#include <cwchar>

#include "base/text.h"
#include "devices/linux/hid.h"

namespace kv {
namespace {

// A library text as UTF-8; nullopt for a null pointer or an invalid scalar
// value (a surrogate or anything above U+10FFFF).
std::optional<std::string> utf8_from_wide(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // wchar_t can be signed; as unsigned, a negative value turns into a large one and fails the
    // range check below.
    const auto c = static_cast<std::uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

class HidrawDevice final : public HidDevice {
 public:
  // Takes over an open, non-null handle, which the destructor closes; a copy would close it a
  // second time, hence the deleted copies.
  explicit HidrawDevice(hid_device* device) : device_(device) {}
  ~HidrawDevice() override { hid_close(device_); }
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms) override {
    // A call can fail without setting errno; without this reset a value left by earlier code, such
    // as EACCES, would be given as the reason.
    errno = 0;
    const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (n >= 0) return static_cast<std::size_t>(n);
    return std::unexpected(hid_read_failure(errno));
  }

 private:
  hid_device* device_;
};

class HidrawApi final : public HidApi {
 public:
  std::optional<std::vector<HidDeviceEntry>> enumerate() override {
    // The flag is set only after hid_init succeeds, so a failed start leaves it false.
    if (!started_) {
      if (hid_init() != 0) return std::nullopt;
      started_ = true;
    }
    std::vector<HidDeviceEntry> entries;
    // The zeros match every vendor and product id. A null list skips the loop and gives an empty
    // vector, not nullopt.
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      entries.push_back(HidDeviceEntry{d->path != nullptr ? d->path : "", d->vendor_id, d->product_id,
                                       d->usage_page, utf8_from_wide(d->serial_number),
                                       utf8_from_wide(d->product_string)});
    }
    // The entries hold their own copies of the texts, so the list can be freed before they are
    // returned.
    hid_free_enumeration(list);
    return entries;
  }

  std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) override {
    // Cleared as in read; a failure that leaves 0 gives "error desconocido."
    errno = 0;
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
      return std::unexpected(hid_open_reason(errno));
    }
    return std::make_unique<HidrawDevice>(device);
  }

 private:
  bool started_ = false;
};

}  // namespace

std::unique_ptr<HidApi> make_hidraw_api() { return std::make_unique<HidrawApi>(); }

}  // namespace kv
