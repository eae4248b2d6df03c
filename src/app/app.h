// The application handle: what the shell's parts reach of the running
// program. The window "main", the start-with-session registration, the
// updater, the async runtime, and the state registry that holds AppState
// once the set-up hook has registered it. `run` creates the one App on the main thread, and
// it outlives the main loop.
//
//   show_main_window(app);                       // from any thread
//   app.run_on_main([&] { ... });                // GTK work from a task
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/autostart.h"
#include "app/main_window.h"
#include "base/mutex.h"
#include "update/update_state.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

class StatusNotifierItem;

class App {
 public:
  // `main_window` may be null: a program without its window. Call on the
  // thread that runs the default GLib main context.
  // `window_icon` is the window's default icon, every size (empty: none).
  App(MainWindow* main_window, const Autostart& autostart, UpdateApp updater, Runtime& runtime,
      std::vector<RgbaImage> window_icon = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] MainWindow* main_window() const { return main_window_; }
  [[nodiscard]] const Autostart& autostart() const { return autostart_; }
  // What the update tasks need of the application: the updater and the
  // marker's place.
  [[nodiscard]] const UpdateApp& updater() const { return updater_; }
  [[nodiscard]] Runtime& runtime() const { return runtime_; }
  [[nodiscard]] const std::vector<RgbaImage>& window_icon() const { return window_icon_; }

  // Keeps the tray until the application goes. Main thread.
  void keep_tray(std::unique_ptr<StatusNotifierItem> tray);

  // Registers AppState; done once, by the set-up hook.
  void manage(std::shared_ptr<AppState> state) EXCLUDES(mu_);
  // The registered AppState, or null before the hook registered it. Any thread.
  [[nodiscard]] std::shared_ptr<AppState> state() const EXCLUDES(mu_);

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs `f` on the main thread: at once when called there, else posted to
  // the default main context, which runs it on its next turn. Any thread.
  void run_on_main(std::function<void()> f) const;

 private:
  MainWindow* const main_window_;
  const Autostart& autostart_;
  const UpdateApp updater_;
  Runtime& runtime_;
  const std::vector<RgbaImage> window_icon_;
  const std::thread::id main_thread_;
  std::unique_ptr<StatusNotifierItem> tray_;
  mutable Mutex mu_;
  std::shared_ptr<AppState> state_ GUARDED_BY(mu_);
};

// The window labelled "main", when there is one. Main thread only.
[[nodiscard]] MainWindow* find_main_window(const App& app);

// Brings the main window to the front: unminimise, show, focus, each
// request's failure ignored. Nothing when there is no window. Any thread:
// off the main thread the requests are posted to it.
void show_main_window(const App& app);

// The guard's callback in the running copy when another launch starts:
// hands the window that launch's startup id (when it sent one), then shows
// it. The launch's arguments play no part. Main thread.
void on_second_instance(const App& app, std::string_view startup_id);

}  // namespace kv
