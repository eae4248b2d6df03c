#include "app/ui_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "json/writer.h"
#include "pairing/pending_pair.h"
#include "veveruv/runtime.h"

namespace kv {

void emit_event(const App& app, std::string_view event, std::string payload_json) {
  app.run_on_main([&app, name = std::string(event), payload = std::move(payload_json)] {
    if (MainWindow* window = find_main_window(app)) window->emit(name, payload);
  });
}

void emit_unit_event(const App& app, std::string_view event) { emit_event(app, event, "null"); }

boost::asio::awaitable<void> drop_always_on_top(const App& app, MainWindow* window,
                                                std::shared_ptr<Clock> clock) {
  co_await sleep_on(*clock, kPairRaiseTime);
  app.run_on_main([window] { window->set_keep_above(false); });
}

void UiEvents::notify_pair_request(const PendingPair& pending) {
  std::string payload = write_json_ordered(pending_pair_to_json(pending));
  show_main_window(app_);
  // On the main thread, so that the timer starts after the window went above
  // and its own request comes after that one.
  app_.run_on_main([app = &app_, clock = clock_] {
    MainWindow* window = find_main_window(*app);
    if (window == nullptr) return;
    window->set_keep_above(true);
    boost::asio::co_spawn(app->runtime().io(), drop_always_on_top(*app, window, clock), boost::asio::detached);
  });
  emit_event(app_, "pair-request", std::move(payload));
}

void UiEvents::notify_veveruv_changed() { emit_unit_event(app_, "veveruv-changed"); }

}  // namespace kv
