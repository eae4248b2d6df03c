// Reading the configured scale: what does it weigh now?
//
//   auto got = read_scale(v, std::chrono::milliseconds(150));
//   if (!got) return got.error();                 // an ApiError, already mapped
//   Json body = scale_outcome_to_json(*got);
//
// Live mode (every protocol but "printKey") polls the scale for up to 2 s
// and returns as soon as a stable weight arrives. PRINT-key mode listens for
// the caller's wait and answers the last PRINT line received, which the link
// keeps between calls (the same `at` until a newer line replaces it); a read
// after 2,001 ms or more without reads forgets what arrived meanwhile.
//
// Blocking: run it on the blocking pool. Holds the station's link mutex for
// the whole read, so reads serialise; answers SCALE_BUSY at once while a
// search or a listening run goes on. Sets `reading` while it holds the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "error/api_error.h"
#include "json/writer.h"
#include "scale/scale_link.h"

namespace kv {

struct Veveruv;

// Why a read gave no weight, in the order of its cases.
struct ScaleError {
  enum class Kind : std::uint8_t { NotConfigured, Offline, NoReading, Busy };
  Kind kind = Kind::NoReading;
  std::string reason;  // Offline only: the backend's or the port's text
  friend bool operator==(const ScaleError&, const ScaleError&) = default;
};

// 409 SCALE_NOT_CONFIGURED, 503 SCALE_OFFLINE {"reason"}, 503
// SCALE_NO_READING, 409 SCALE_BUSY.
[[nodiscard]] ApiError scale_error_to_api(const ScaleError& error);

// A weight: rounded to 3 decimals, with the Unix ms it stands for.
struct ScaleOutcomeReading {
  double weight = 0;
  ScaleUnit unit = ScaleUnit::Kg;
  bool stable = false;
  std::uint64_t at = 0;
  bool print_key = false;  // mode "printKey", else "live"
  friend bool operator==(const ScaleOutcomeReading&, const ScaleOutcomeReading&) = default;
};
// PRINT-key mode before any PRINT line arrived.
struct ScaleOutcomeWaiting {
  friend bool operator==(const ScaleOutcomeWaiting&, const ScaleOutcomeWaiting&) = default;
};
using ScaleOutcome = std::variant<ScaleOutcomeReading, ScaleOutcomeWaiting>;

// {"at","mode","stable","unit","weight"} (a weight that is not finite is
// null), or {"at":null,"mode":"printKey","waiting":true}.
[[nodiscard]] Json scale_outcome_to_json(const ScaleOutcome& outcome);

// round(weight × 1000) / 1000 with halves away from zero: 17 oz (1.0625 lb)
// gives 1.063, -0.0005 gives -0.001.
[[nodiscard]] double round_weight(double weight);

// What the scale role's scale weighs, or the mapped ScaleError. The wait is
// used only in PRINT-key mode (the web app passes 150 ms, the window's test
// 8 s).
[[nodiscard]] std::expected<ScaleOutcome, ApiError> read_scale(Veveruv& v,
                                                               std::chrono::milliseconds print_key_wait);

}  // namespace kv
