// The station's notification interface, implemented by the desktop shell.
// Both operations return nothing, cannot fail towards the caller and never
// wait for the window. Callers emit only after releasing every lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"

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
    MutexLock lock(mu_);
    pairs_.push_back(pending);
  }
  void veveruv_changed() override {
    MutexLock lock(mu_);
    ++changed_;
  }
  [[nodiscard]] int changed_count() const {
    MutexLock lock(mu_);
    return changed_;
  }
  [[nodiscard]] std::vector<PendingPair> pairs() const {
    MutexLock lock(mu_);
    return pairs_;
  }

 private:
  mutable Mutex mu_;
  int changed_ GUARDED_BY(mu_) = 0;
  std::vector<PendingPair> pairs_ GUARDED_BY(mu_);
};

}  // namespace kv
