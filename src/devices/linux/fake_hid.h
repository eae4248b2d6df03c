// FakeHidApi: a HidApi for tests, scripted from the test and thread-safe.
//
//   auto api = std::make_unique<FakeHidApi>();
//   api->set_devices({{.path = "a", .vendor_id = 0x0eb8, .product_id = 0xf000, .usage_page = 0x8D}});
//   api->script_reads("a", {{.report = {0x03, 0x02}}, {.delay_ms = 500, .report = {…}}});
//
// Time is simulated: a scripted report with a delay longer than a read's
// time-out makes that read answer 0 bytes and shortens the delay by the
// time-out; no read sleeps.
#pragma once

#include <map>

#include "base/mutex.h"
#include "devices/linux/hid.h"

namespace kv {

class FakeHidApi final : public HidApi {
 public:
  // One scripted outcome of a read, taken in order.
  struct Read {
    int delay_ms = 0;                  // simulated wait before the report
    std::vector<std::uint8_t> report;  // copied into the buffer (cut to its size)
    std::optional<std::string> error;  // a failure instead of a report
  };

  void set_devices(std::vector<HidDeviceEntry> devices);
  // While set, enumerate answers nullopt (the library does not start).
  void fail_start(bool fail);
  // Opening the path fails with the reason (nullopt: opens again).
  void fail_open(const std::string& path, std::optional<std::string> reason);
  // Reads of devices opened on the path; with nothing left a read times out.
  void script_reads(const std::string& path, std::vector<Read> reads);

  [[nodiscard]] int enumerate_count() const;
  [[nodiscard]] std::vector<std::string> opened_paths() const;
  // The time-outs, in ms, that reads on the path were given.
  [[nodiscard]] std::vector<int> read_timeouts(const std::string& path) const;

  [[nodiscard]] std::optional<std::vector<HidDeviceEntry>> enumerate() override;
  [[nodiscard]] std::expected<std::unique_ptr<HidDevice>, std::string> open_path(
      const std::string& path) override;

 private:
  class Device;
  struct State {
    Mutex mu;
    std::map<std::string, std::vector<Read>> reads GUARDED_BY(mu);  // front first
    std::map<std::string, std::vector<int>> timeouts GUARDED_BY(mu);
  };
  mutable Mutex mu_;
  std::vector<HidDeviceEntry> devices_ GUARDED_BY(mu_);
  bool fail_start_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> open_failures_ GUARDED_BY(mu_);
  std::vector<std::string> opened_ GUARDED_BY(mu_);
  int enumerate_count_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kv
