#include "app/app.h"

#include <glib.h>

#include <atomic>
#include <string>

#include "app/status_notifier.h"

namespace kv {

App::App(MainWindow* main_window, const Autostart& autostart, UpdateApp updater, Runtime& runtime,
         std::vector<RgbaImage> window_icon)
    : main_window_(main_window),
      autostart_(autostart),
      updater_(std::move(updater)),
      runtime_(runtime),
      window_icon_(std::move(window_icon)),
      main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

void App::keep_tray(std::unique_ptr<StatusNotifierItem> tray) { tray_ = std::move(tray); }

void App::manage(std::shared_ptr<AppState> state) {
  MutexLock lock(mu_);
  state_ = std::move(state);
}

std::shared_ptr<AppState> App::state() const {
  MutexLock lock(mu_);
  return state_;
}

namespace {

// A function posted to the main thread. GLib's locks order the post before
// the call, but with futexes that ThreadSanitizer does not see; the flag's
// release and acquire make that order visible to it.
struct Posted {
  explicit Posted(std::function<void()> fn) : f(std::move(fn)) { ready.store(true, std::memory_order_release); }
  std::function<void()> f;
  std::atomic<bool> ready{false};
};

}  // namespace

void App::run_on_main(std::function<void()> f) const {
  if (on_main_thread()) {
    f();
    return;
  }
  // g_idle_add attaches to the default main context, which is safe from any
  // thread; g_main_context_invoke is not used, since it may run the function
  // on the calling thread when the context has no owner at that moment.
  auto* posted = new Posted(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        if (p->ready.load(std::memory_order_acquire)) p->f();
        return G_SOURCE_REMOVE;
      },
      posted, +[](gpointer data) { delete static_cast<Posted*>(data); });
}

MainWindow* find_main_window(const App& app) { return app.main_window(); }

void show_main_window(const App& app) {
  app.run_on_main([&app] {
    // MainWindow::show unminimises, shows and focuses; each ignores failure.
    if (MainWindow* window = find_main_window(app)) window->show();
  });
}

void on_second_instance(const App& app, std::string_view startup_id) {
  if (MainWindow* window = find_main_window(app); window != nullptr && !startup_id.empty()) {
    window->set_startup_id(startup_id);
  }
  show_main_window(app);
}

}  // namespace kv
