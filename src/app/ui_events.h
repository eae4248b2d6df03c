// The station's notifications as the window sees them, and the page's four
// events: "veveruv-changed" and "pair-request" from the station, "toast" and
// "open-detect" from the tray.
//
//   auto events = std::make_shared<UiEvents>(app);   // the station's sink
//   emit_unit_event(app, "open-detect");
//
// Every function here may be called from any thread, also under one of the
// station's locks: it copies what it needs, posts the window's work to the
// main thread and returns. No GTK or WebKit call runs off the main thread.
// Failures of the window's requests and of the emission are ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "base/clock.h"
#include "events/veveruv_events.h"

namespace kv {

// How long the window stays above the others after a pairing request.
inline constexpr std::chrono::seconds kPairRaiseTime{2};

// Sends `event` to the page with its payload as JSON text.
void emit_event(const App& app, std::string_view event, std::string payload_json);
// Sends `event` with the payload null.
void emit_unit_event(const App& app, std::string_view event);

// Waits the raise time on `clock`, then asks `window` to stop staying above
// the others. A task of the runtime; the window outlives the runtime.
[[nodiscard]] boost::asio::awaitable<void> drop_always_on_top(const App& app, MainWindow* window,
                                                              std::shared_ptr<Clock> clock);

class UiEvents final : public VeveruvEvents {
 public:
  // `clock` times the raise after a pairing request.
  explicit UiEvents(const App& app, std::shared_ptr<Clock> clock = system_clock())
      : app_(app), clock_(std::move(clock)) {}

  void pair_requested(const PendingPair& pending) override { notify_pair_request(pending); }
  void veveruv_changed() override { notify_veveruv_changed(); }

  // Shows the window, keeps it above the others for the raise time (each
  // request with its own timer), then sends "pair-request" with the request
  // in pending_pair_to_json's key order.
  void notify_pair_request(const PendingPair& pending);
  // Sends "veveruv-changed".
  void notify_veveruv_changed();

 private:
  const App& app_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace kv
