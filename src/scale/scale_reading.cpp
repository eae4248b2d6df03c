/*
 * Answers what the configured scale weighs, by polling it or by collecting the lines its PRINT key
 * sends. read_scale takes one copy of the role, picks the mode and maps a failure to an API error.
 * Both modes follow the same order: refuse if a search is on, stamp the use, lock the link slot,
 * test for a search again, get a link for the role, then raise `reading`. A port error empties the
 * slot, so a later read opens the port afresh.
 */
#include "scale/scale_reading.h"

#include <array>
#include <cmath>
#include <optional>

#include "scale/protocols.h"
#include "scale/scale_flags.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr auto kLivePollWindow = 400ms;
constexpr auto kLiveDeadline = 2s;
constexpr auto kPrintReadStep = 50ms;
constexpr auto kPrintStaleAfter = 2001ms;
constexpr std::size_t kPrintReadBuffer = 256;
constexpr std::size_t kPrintBufferCap = 4096;

ScaleError offline(std::string reason) { return {ScaleError::Kind::Offline, std::move(reason)}; }
ScaleError of_kind(ScaleError::Kind kind) { return {kind, {}}; }

ScaleError open_failure(const ScaleOpenError& e) {
  return e.kind == ScaleOpenError::Kind::Device ? offline(e.text) : of_kind(ScaleError::Kind::NotConfigured);
}

// Stamps the use on both clocks; answers the previous monotonic stamp.
MonoClock::rep stamp_use(ScaleState& scale, Clock& clock) {
  scale.last_use_ms.exchange(clock.now_unix_ms());
  return scale.last_use_mono.exchange(clock.now_mono().time_since_epoch().count());
}

std::expected<ScaleOutcome, ScaleError> read_live(ScaleState& scale, Clock& clock, const ScaleRole& role) {
  // Tested before the stamp, so a refused read does not count as a use of the scale.
  if (scale.detecting) return std::unexpected(of_kind(ScaleError::Kind::Busy));
  stamp_use(scale, clock);
  auto guard = scale.link.lock();
  // The lock gives nothing once the slot is poisoned, as when an earlier holder left by an
  // exception.
  if (!guard) return std::unexpected(of_kind(ScaleError::Kind::NoReading));
  // A search may have claimed the scale while this read waited for the
  // mutex; it is about to open the port itself.
  if (scale.detecting) return std::unexpected(of_kind(ScaleError::Kind::Busy));
  std::optional<ScaleLink>& slot = **guard;
  auto link = use_scale_link(slot, *scale.devices, role);
  if (!link) return std::unexpected(open_failure(link.error()));
  // Declared after the guard and so destroyed before it: the flag clears while the mutex is still
  // held, and cannot wipe out the flag of the next reader.
  FlagHold reading(scale.reading);

  // Starts once the link is open, so waiting for the mutex or opening the port uses up none of the
  // 2 s.
  const MonoInstant deadline = clock.now_mono() + kLiveDeadline;
  std::optional<ScaleReading> previous;
  for (;;) {
    PollResult polled = poll_scale(*(*link)->scale_port, role.protocol, clock, kLivePollWindow);
    if (!polled) {
      // The port is gone (an unplugged adapter): the next read opens it again.
      slot.reset();
      return std::unexpected(offline(std::move(polled.error())));
    }
    // A poll without a weight leaves `previous` alone, so two equal weights still match with a
    // silent poll between them.
    if (*polled) {
      ScaleReading r = (*polled)->reading;
      if (!(*polled)->stability_given) {
        // When the scale gives no stability, two successive equal readings stand for it: 1.250 kg
        // twice is stable, while 1.250 then 1.255 is not, and 1.255 becomes the weight to match.
        // The unrounded weights are compared.
        r.stable = previous && std::abs(previous->weight - r.weight) < 1e-9 && previous->unit == r.unit;
      }
      if (r.stable) return ScaleOutcomeReading{round_weight(r.weight), r.unit, true, clock.now_unix_ms(), false};
      previous = r;
    }
    // Tested after the poll, so at least one poll is made and the last may run past the deadline.
    if (clock.now_mono() >= deadline) break;
  }
  // No weight at all is an error, but a weight that never settled is still answered, marked as not
  // stable.
  if (!previous) return std::unexpected(of_kind(ScaleError::Kind::NoReading));
  return ScaleOutcomeReading{round_weight(previous->weight), previous->unit, false, clock.now_unix_ms(), false};
}

std::expected<ScaleOutcome, ScaleError> read_print_key(ScaleState& scale, Clock& clock, const ScaleRole& role,
                                                       Duration wait) {
  if (scale.detecting) return std::unexpected(of_kind(ScaleError::Kind::Busy));
  const MonoClock::rep before = stamp_use(scale, clock);
  const MonoInstant now = clock.now_mono();
  // The never-used mark is tested first, so it is not taken for a time. After a gap of 1,500 ms
  // the kept line still stands; after 3 s it is stale. `now` is taken before the lock, so waiting
  // for the mutex does not add to the gap.
  const bool stale = before == ScaleState::kNeverUsed ||
                     now - MonoInstant(MonoClock::duration(before)) >= kPrintStaleAfter;
  auto guard = scale.link.lock();
  if (!guard) return std::unexpected(of_kind(ScaleError::Kind::NoReading));
  if (scale.detecting) return std::unexpected(of_kind(ScaleError::Kind::Busy));
  std::optional<ScaleLink>& slot = **guard;
  auto used = use_scale_link(slot, *scale.devices, role);
  if (!used) return std::unexpected(open_failure(used.error()));
  ScaleLink& link = **used;
  FlagHold reading(scale.reading);

  if (stale) {
    // Lines pressed while nobody asked are old news.
    link.scale_port->clear_input();
    // The half line and the kept reading go together with the port's input; any of them left
    // behind could bring back an old weight.
    link.line_buffer.clear();
    link.last_print.reset();
  }
  std::array<std::uint8_t, kPrintReadBuffer> buffer{};
  const MonoInstant end = clock.now_mono() + wait;
  // Runs for the whole wait even after a line arrives, so the newest PRINT line wins. A wait of
  // zero reads nothing and answers from what the link holds.
  for (MonoInstant at = clock.now_mono(); at < end; at = clock.now_mono()) {
    auto got = link.scale_port->read_timeout(buffer, std::min<Duration>(end - at, kPrintReadStep));
    if (!got) {
      std::string text = std::move(got.error());
      // Destroys the link that `link` refers to, so nothing may use it after this.
      slot.reset();
      return std::unexpected(offline(std::move(text)));
    }
    const std::size_t n = std::min(*got, buffer.size());
    if (n == 0) continue;
    link.line_buffer.insert(link.line_buffer.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(n));
    for (const std::string& line : take_complete_lines(link.line_buffer)) {
      // A line that does not parse as a weight is dropped and leaves the last PRINT reading in
      // place.
      if (auto r = parse_text_frame(line)) {
        // The PRINT key sends a weight the cashier chose: it counts as stable.
        link.last_print = PrintReading{clock.now_unix_ms(), {r->reading.weight, r->reading.unit, true}};
      }
    }
    if (link.line_buffer.size() > kPrintBufferCap) link.line_buffer.clear();
  }
  if (!link.last_print) return ScaleOutcomeWaiting{};
  const PrintReading& p = *link.last_print;
  // Carries the time the line arrived, not the time of this call, so a caller can tell a repeated
  // answer from a new press.
  return ScaleOutcomeReading{round_weight(p.reading.weight), p.reading.unit, true, p.at_ms, true};
}

}  // namespace

ApiError scale_error_to_api(const ScaleError& error) {
  switch (error.kind) {
    case ScaleError::Kind::NotConfigured:
      return api_error_new(409, kCodeScaleNotConfigured, kMsgScaleNotConfigured);
    case ScaleError::Kind::Offline: {
      ApiError e = api_error_new(503, kCodeScaleOffline, kMsgScaleOffline);
      e.details = Json{{"reason", json_string(error.reason)}};
      return e;
    }
    case ScaleError::Kind::NoReading: return api_error_new(503, kCodeScaleNoReading, kMsgScaleNoReading);
    case ScaleError::Kind::Busy: return api_error_new(409, kCodeScaleBusy, kMsgScaleBusy);
  }
  return api_error_new(503, kCodeScaleNoReading, kMsgScaleNoReading);
}

Json scale_outcome_to_json(const ScaleOutcome& outcome) {
  if (std::holds_alternative<ScaleOutcomeWaiting>(outcome)) {
    return Json{{"at", nullptr}, {"mode", "printKey"}, {"waiting", true}};
  }
  const auto& r = std::get<ScaleOutcomeReading>(outcome);
  // The finite check is needed because JSON has no number for NaN or infinity, and round_weight
  // passes both through.
  return Json{{"at", r.at},
              {"mode", r.print_key ? "printKey" : "live"},
              {"stable", r.stable},
              {"unit", json_string(scale_unit_name(r.unit))},
              {"weight", std::isfinite(r.weight) ? Json(r.weight) : Json(nullptr)}};
}

double round_weight(double weight) { return std::round(weight * 1000) / 1000; }

std::expected<ScaleOutcome, ApiError> read_scale(Veveruv& v, std::chrono::milliseconds print_key_wait) {
  const ScaleRole role = v.config.snapshot().roles.scale;
  // Answers an unconfigured scale before the busy test, the use stamp and the mutex are reached.
  if (!scale_link_key(role)) return std::unexpected(scale_error_to_api(of_kind(ScaleError::Kind::NotConfigured)));
  auto got = role.protocol == ScaleProtocol::PrintKey ? read_print_key(v.scale, *v.clock, role, print_key_wait)
                                                      : read_live(v.scale, *v.clock, role);
  if (!got) return std::unexpected(scale_error_to_api(got.error()));
  return std::move(*got);
}

}  // namespace kv
