// The start-hidden rule, decided once before anything else of a start: the
// start is hidden when an argument is exactly "--hidden" (the marker is then
// left alone), or else when the update marker was modified less than 900 s
// ago and not in the future; that marker is deleted whatever it held.
#pragma once

#include <filesystem>
#include <span>

#include "base/clock.h"

namespace kv {

inline constexpr std::int64_t kMarkerFreshNs = 900'000'000'000;

// `args` are the command-line arguments after the program's own path.
// Reads the marker's modification time in nanoseconds against `clock`'s
// wall clock; a marker that cannot be read counts as stale. A failure to
// delete it is ignored.
[[nodiscard]] bool decide_start_hidden(std::span<const char* const> args, const std::filesystem::path& marker,
                                       const Clock& clock);

}  // namespace kv
