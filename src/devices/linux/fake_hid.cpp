/*
 * A HID API for tests that plays back scripted devices, failures and reads, and records what was
 * asked of it. The device list, open failures and counters are guarded by mu_; scripts and
 * recorded time-outs live in a shared State with its own lock, which opened devices use too. Time
 * is simulated: reads return at once.
 */
#include "devices/linux/fake_hid.h"

#include <algorithm>

namespace kv {

// Shares ownership of the State, so an opened device stays usable after the FakeHidApi is gone.
// Devices opened on the same path consume the same script.
class FakeHidApi::Device final : public HidDevice {
 public:
  Device(std::shared_ptr<State> state, std::string path) : state_(std::move(state)), path_(std::move(path)) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms) override {
    MutexLock lock(state_->mu);
    // Recorded before anything else, so reads that time out or fail are counted too.
    state_->timeouts[path_].push_back(timeout_ms);
    auto& reads = state_->reads[path_];
    if (reads.empty()) return 0;
    Read& next = reads.front();
    // A delay is used up across calls: with 250 ms and time-outs of 100, two reads return 0 and
    // leave 150, then 50, and the third delivers.
    if (next.delay_ms > timeout_ms) {
      next.delay_ms -= timeout_ms;
      return 0;
    }
    if (next.error) {
      // Copied out first, because erasing the entry leaves next dangling.
      std::string error = *next.error;
      reads.erase(reads.begin());
      return std::unexpected(std::move(error));
    }
    // A report longer than the buffer is cut, and its remainder is lost with the erased entry.
    const std::size_t n = std::min(buffer.size(), next.report.size());
    std::copy_n(next.report.begin(), n, buffer.begin());
    reads.erase(reads.begin());
    return n;
  }

 private:
  std::shared_ptr<State> state_;
  std::string path_;
};

void FakeHidApi::set_devices(std::vector<HidDeviceEntry> devices) {
  MutexLock lock(mu_);
  devices_ = std::move(devices);
}

void FakeHidApi::fail_start(bool fail) {
  MutexLock lock(mu_);
  fail_start_ = fail;
}

// A reason makes every open of the path fail until nullopt removes it.
void FakeHidApi::fail_open(const std::string& path, std::optional<std::string> reason) {
  MutexLock lock(mu_);
  if (reason) {
    open_failures_[path] = std::move(*reason);
  } else {
    open_failures_.erase(path);
  }
}

// Replaces what is left of the path's script, also for devices already open.
void FakeHidApi::script_reads(const std::string& path, std::vector<Read> reads) {
  MutexLock lock(state_->mu);
  state_->reads[path] = std::move(reads);
}

int FakeHidApi::enumerate_count() const {
  MutexLock lock(mu_);
  return enumerate_count_;
}

std::vector<std::string> FakeHidApi::opened_paths() const {
  MutexLock lock(mu_);
  return opened_;
}

std::vector<int> FakeHidApi::read_timeouts(const std::string& path) const {
  MutexLock lock(state_->mu);
  const auto it = state_->timeouts.find(path);
  return it == state_->timeouts.end() ? std::vector<int>{} : it->second;
}

std::optional<std::vector<HidDeviceEntry>> FakeHidApi::enumerate() {
  MutexLock lock(mu_);
  // Counted even when the enumeration is set to fail.
  ++enumerate_count_;
  if (fail_start_) return std::nullopt;
  return devices_;
}

std::expected<std::unique_ptr<HidDevice>, std::string> FakeHidApi::open_path(const std::string& path) {
  MutexLock lock(mu_);
  // Failed opens are not added to opened_. The path is not checked against devices_, so one that
  // is not listed opens as well.
  if (const auto it = open_failures_.find(path); it != open_failures_.end()) return std::unexpected(it->second);
  opened_.push_back(path);
  return std::make_unique<Device>(state_, path);
}

}  // namespace kv
