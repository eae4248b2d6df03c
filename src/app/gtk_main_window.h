// The window "main" in GTK 3 with a WebKitGTK view of its page,
// kavri://localhost/index.html, served from the compiled-in assets under the
// window's content security policy.
//
//   GtkMainWindow window(build_app_context(ui_assets()));  // hidden, loading
//   window.show();
//
// Main thread only, after gtk_init. The page may reach nothing but its own
// origin: navigation elsewhere, new windows, the context menu, the developer
// tools and drops are refused. Closing the window hides it.
//
// The page's commands arrive through the script message handler "kavri"
// with a reply: window.webkit.messageHandlers.kavri.postMessage({cmd, args})
// returns a Promise, always resolved with a JSON text: {"ok": answer} or
// {"error": failure text} (page_reply.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/main_window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kv {

namespace gtk_window_detail {
struct State;
}

// The answer route of one page command: exactly one call, on the main
// thread. ok = true with the answer's compact JSON text, false with the
// failure text; the page receives page_reply_text of them.
using PageReply = std::function<void(bool ok, std::string text)>;
// The message as JSON text (JSON.stringify of what the page posted).
using PageCommandHandler = std::function<void(std::string message_json, PageReply reply)>;

class GtkMainWindow final : public MainWindow {
 public:
  // Creates the window hidden and starts loading its page. Keeps a copy of
  // the description.
  explicit GtkMainWindow(AppContext context);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  void show() override;  // deiconify, show, present
  void hide() override;
  void set_keep_above(bool above) override;
  // Calls the page's window.__kavriEvent(name, payload_json) with both as
  // arguments, for the page's four events only.
  void emit(std::string_view event, std::string_view payload_json) override;
  void set_startup_id(std::string_view startup_id) override;

  [[nodiscard]] GtkWindow* gtk_window() const;
  [[nodiscard]] WebKitWebView* web_view() const;
  // True from the page's load-finished until another load starts.
  [[nodiscard]] bool page_loaded() const;
  // Called on every load-finished of the page.
  void on_page_loaded(std::function<void()> callback);
  // Where the page's commands go; until one is set, every command fails.
  void on_command(PageCommandHandler handler);

 private:
  std::unique_ptr<gtk_window_detail::State> impl_;
};

}  // namespace kv
