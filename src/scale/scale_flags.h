// Holds one of the scale's busy flags (`reading`, `detecting`) for a scope,
// so that every way out of a read, a search or a listening run clears it.
//
//   auto claim = FlagHold::claim(state.detecting);   // one search at a time
//   if (!claim) return busy;
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace kv {

class FlagHold {
 public:
  // Sets the flag.
  explicit FlagHold(std::atomic<bool>& flag) : flag_(&flag) { flag.store(true); }
  // Sets a flag that was clear; nullopt, changing nothing, when it was set.
  [[nodiscard]] static std::optional<FlagHold> claim(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return std::nullopt;
    return FlagHold(&flag);
  }
  FlagHold(FlagHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagHold& operator=(FlagHold&&) = delete;
  ~FlagHold() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  explicit FlagHold(std::atomic<bool>* held) : flag_(held) {}
  std::atomic<bool>* flag_;
};

}  // namespace kv
