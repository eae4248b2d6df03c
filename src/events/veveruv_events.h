// The station's notification interface, implemented by the desktop shell.
// Both operations return nothing, cannot fail towards the caller and never
// wait for the window. Callers emit only after releasing every lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

// A pairing request that waits for the user's answer in the window.
struct PendingPair {
  std::string request_id;
  std::string store_name;
  std::string terminal_name;
  std::string origin;
  std::uint64_t expires_at = 0;
  friend bool operator==(const PendingPair&, const PendingPair&) = default;
};

class VeveruvEvents {
 public:
  virtual ~VeveruvEvents() = default;
  virtual void pair_requested(const PendingPair& pending) = 0;
  virtual void veveruv_changed() = 0;
};

// Drops every notification: for tools and a station without a window.
class NullEvents final : public VeveruvEvents {
 public:
  void pair_requested(const PendingPair&) override {}
  void veveruv_changed() override {}
};

// Records every notification, for tests. Thread-safe.
class RecordingEvents final : public VeveruvEvents {
 public:
  void pair_requested(const PendingPair& pending) override {
    std::lock_guard lock(mu_);
    pairs_.push_back(pending);
  }
  void veveruv_changed() override {
    std::lock_guard lock(mu_);
    ++changed_;
  }
  [[nodiscard]] int changed_count() const {
    std::lock_guard lock(mu_);
    return changed_;
  }
  [[nodiscard]] std::vector<PendingPair> pairs() const {
    std::lock_guard lock(mu_);
    return pairs_;
  }

 private:
  mutable std::mutex mu_;
  int changed_ = 0;
  std::vector<PendingPair> pairs_;
};

}  // namespace kv
