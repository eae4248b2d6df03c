// Listening for a scale that only talks when it wants to: one that sends
// its weight when the cashier presses PRINT, or one that streams it.
//
//   auto heard = listen_for_scale(v, ListenRequest{.seconds = 20});
//   Json body = scale_listen_result_to_json(*heard);
//
// For the given seconds (1 to 30, 20 by default) the candidate serial ports
// (or the one chosen) are opened, at most eight at once, and listened to
// together, cycling through six serial settings of 4 s each. The first port
// that sends a readable weight is followed for 1.5 s more: more than four
// readings make it "continuous", fewer "printKey". Without a find, the ports
// that sent bytes but never a readable line are reported as garbled.
//
// Blocking (seconds): run it on the pool of long device work. Exclusive with
// searches and other listening runs (the `detecting` claim, cleared on every
// way out); the cached link is dropped first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "json/writer.h"
#include "scale/scale_detection.h"

namespace kv {

struct Veveruv;

struct ListenRequest {
  std::optional<std::uint64_t> seconds;  // unset: 20
  std::optional<std::string> device_id;  // unset: every candidate port
};

struct ScaleListenResult {
  std::vector<ScaleCandidate> found;  // zero or one
  std::vector<std::string> garbled;   // device ids
  friend bool operator==(const ScaleListenResult&, const ScaleListenResult&) = default;
};

// {"found": [...], "garbled": [...]}.
[[nodiscard]] Json scale_listen_result_to_json(const ScaleListenResult& r);

// The run; 400 INVALID_FIELD for seconds outside 1..30 (checked first), for
// a device id that is no COM port or is a printer's, and 409 SCALE_BUSY
// while a search or another run goes on.
[[nodiscard]] std::expected<ScaleListenResult, ApiError> listen_for_scale(Veveruv& v,
                                                                          const ListenRequest& request);

}  // namespace kv
