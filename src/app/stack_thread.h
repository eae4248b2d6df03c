// Runs one piece of work on a thread of its own with a stack of a chosen
// size, and waits for it: for work that needs a deeper stack than the main
// thread's limit may give.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kv {

inline constexpr std::size_t kDescriptionStackBytes = 8'388'608;

struct StackThreadError {
  enum class Kind { CannotCreate, EndedAbnormally };
  Kind kind;
  std::string text;  // the system's text, or what the work threw
};

// Starts a joinable thread with a `stack_bytes` stack, runs `work` there and
// joins it. An exception from `work` ends the thread, and comes back as
// EndedAbnormally.
[[nodiscard]] std::expected<void, StackThreadError> run_on_stack(std::size_t stack_bytes,
                                                                 const std::function<void()>& work);

}  // namespace kv
