// The main window as the rest of the shell sees it: show (unminimise, show,
// focus), hide, keep above other windows, send one of the page's events, and
// take the startup id of the launch that asked for it.
// The GTK window (gtk_main_window.h) is called on the main thread only;
// callers on other threads post to the main context first.
// RecordingMainWindow keeps every request, for tests of the shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace kv {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_keep_above(bool above) = 0;
  // Sends `event` with its payload as JSON text (the JSON null for none).
  // Dropped while the page is not loaded; failures are ignored.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // The desktop's startup id of the launch that brings the window forward,
  // for the next show (so that the desktop lets it take the focus).
  virtual void set_startup_id(std::string_view startup_id) = 0;
};

// The window events the shell decides on; the rest keep their default
// handling.
enum class WindowEvent : std::uint8_t { CloseRequested };

// The window-event rule: a close request hides the window and is refused,
// so the user never destroys it and the program lives on in the tray. True
// when the event was handled here (its default handling must not run).
// Main thread.
inline bool on_window_event(MainWindow& window, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  window.hide();
  return true;
}

// Thread-safe.
class RecordingMainWindow final : public MainWindow {
 public:
  struct Request {
    enum class Kind { Show, Hide, KeepAbove, Emit, StartupId };
    Kind kind;
    bool above = false;        // KeepAbove
    std::string event;         // Emit; StartupId: the id
    std::string payload_json;  // Emit
    friend bool operator==(const Request&, const Request&) = default;
  };

  void show() override { add({Request::Kind::Show, false, {}, {}}); }
  void hide() override { add({Request::Kind::Hide, false, {}, {}}); }
  void set_keep_above(bool above) override { add({Request::Kind::KeepAbove, above, {}, {}}); }
  void emit(std::string_view event, std::string_view payload_json) override {
    add({Request::Kind::Emit, false, std::string(event), std::string(payload_json)});
  }
  void set_startup_id(std::string_view startup_id) override {
    add({Request::Kind::StartupId, false, std::string(startup_id), {}});
  }

  [[nodiscard]] std::vector<Request> requests() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return requests_;
  }
  [[nodiscard]] bool visible() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return visible_;
  }
  [[nodiscard]] bool above() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return above_;
  }

 private:
  void add(Request r) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (r.kind == Request::Kind::Show) visible_ = true;
    if (r.kind == Request::Kind::Hide) visible_ = false;
    if (r.kind == Request::Kind::KeepAbove) above_ = r.above;
    requests_.push_back(std::move(r));
  }

  mutable Mutex mu_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  bool visible_ GUARDED_BY(mu_) = false;
  bool above_ GUARDED_BY(mu_) = false;
};

}  // namespace kv
