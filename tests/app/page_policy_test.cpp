// The window's page rules, on a fixture page compiled in by veveruv-embed
// and shown in the real GTK window under a private desktop: the policy
// header, what it blocks, and where the page may go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "app/app_context.h"
#include "app/gtk_main_window.h"
#include "app/hash_source.h"
#include "e2e/desktop_session.h"
#include "e2e/page_script.h"
#include "json/writer.h"
#include "pairing/pending_pair.h"

namespace kv::test {
const AssetSet& policy_page_assets();
}

namespace kv {
namespace {

using namespace std::chrono_literals;

// Waits by turning the default GLib main context, where GTK and WebKit deliver their callbacks; a
// plain sleep would hold up the very thing awaited. The condition is tested before the clock, so
// one that already holds succeeds even with a limit of zero.
template <class F>
bool spin_until(std::chrono::milliseconds limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps only when nothing was dispatched, so a backlog of events drains without pauses.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The condition never holds, so the loop is turned for the whole span.
void spin_for(std::chrono::milliseconds span) {
  spin_until(span, [] { return false; });
}

// A loopback listener that never accepts: a connection attempt shows up as
// a pending connection.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that saw_connection() answers at once when nothing is pending.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port in `a` was left at 0, which lets the kernel pick a free one at bind; getsockname
    // writes the chosen port back, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }
  // The kernel completes a handshake into the backlog without any accept, so an attempt made
  // earlier is still found here. A call takes one connection off the queue, so the next call tells
  // of the next one.
  [[nodiscard]] bool saw_connection() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One desktop and one GTK initialisation serve the whole suite, while each test gets a window and
// a page load of its own. A failed start is merely recorded in the suite's hook and reported by
// SetUp in every test.
class PagePolicy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = test::DesktopSession::start(why_).release();
    if (desktop_ == nullptr) return;
    // Has to come before gtk_init_check, since GTK opens its display during that call.
    desktop_->enter();
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // Nothing runs GTK's loop after this, so it does not see its display go.
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr) << why_;
    ASSERT_TRUE(gtk_ready_);
    window_ = std::make_unique<GtkMainWindow>(build_app_context(test::policy_page_assets()));
    g_signal_connect(
        window_->web_view(), "resource-load-started",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
          // The reference taken here keeps the resource readable after loading; TearDown gives it
          // back.
          static_cast<PagePolicy*>(self)->resources_.push_back(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
        }),
        this);
    window_->show();
    // A failed assertion in SetUp makes gtest skip the test's body, so the bodies can count on a
    // loaded page.
    ASSERT_TRUE(spin_until(20s, [&] { return window_->page_loaded(); }));
  }

  // Runs after a failed SetUp too, when the list may be empty and the window null; both steps
  // allow for that. The window goes while the fixture still exists, because the signal handler
  // holds a plain pointer to it.
  void TearDown() override {
    for (WebKitWebResource* r : resources_) g_object_unref(r);
    window_.reset();
  }

  // Runs `body` as an async function in the page (with `port` as an
  // argument) and answers its result as JSON.
  std::string run(const char* body, int port = 0) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "port", "i", port);
    return test::run_page_function(window_->web_view(), body, g_variant_dict_end(&args));
  }

  // Gives the first match in the order the loads started, or null. The pointer is borrowed from
  // resources_ and is good until TearDown.
  WebKitWebResource* resource_ending(std::string_view tail) {
    for (WebKitWebResource* r : resources_) {
      if (std::string_view(webkit_web_resource_get_uri(r)).ends_with(tail)) return r;
    }
    return nullptr;
  }

  // Makes a plain call of WebKit's asynchronous read: the callback fills `read` while spin_until
  // turns the loop. A failed read still sets `done`, and the answer is then an empty string.
  static std::string data_of(WebKitWebResource* resource) {
    struct Read {
      bool done = false;
      std::string bytes;
    } read;
    webkit_web_resource_get_data(
        resource, nullptr,
        +[](GObject* r, GAsyncResult* result, gpointer data) {
          auto* rd = static_cast<Read*>(data);
          gsize len = 0;
          guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(r), result, &len, nullptr);
          if (bytes != nullptr) rd->bytes.assign(reinterpret_cast<const char*>(bytes), len);
          g_free(bytes);
          rd->done = true;
        },
        &read);
    EXPECT_TRUE(spin_until(10s, [&] { return read.done; }));
    return read.bytes;
  }

  static inline test::DesktopSession* desktop_ = nullptr;
  static inline std::string why_;
  static inline bool gtk_ready_ = false;
  std::unique_ptr<GtkMainWindow> window_;
  std::vector<WebKitWebResource*> resources_;
};

// The `=== true` matters for the flags: undefined has no JSON form, so without it a flag that was
// never set would not come back as false. The two colours differ to tell the inline style from the
// sheet.
TEST_F(PagePolicy, InlineScriptsDoNotRunWhileInlineStylesAndTheModuleDo) {
  EXPECT_EQ(run("return {"
                "  inline: window.inlineRan === true,"
                "  module: window.moduleRan === true,"
                "  inlineStyle: getComputedStyle(document.getElementById('inline-styled')).color,"
                "  sheet: getComputedStyle(document.getElementById('sheet-styled')).color,"
                "};"),
            R"json({"inline":false,"module":true,"inlineStyle":"rgb(1, 2, 3)","sheet":"rgb(4, 5, 6)"})json");
}

TEST_F(PagePolicy, NoConnectionLeavesThePage) {
  Listener listener;
  EXPECT_EQ(run("const url = `http://127.0.0.1:${port}/`;"
                "const fetched = await fetch(url).then(() => 'reached', () => 'blocked');"
                "const socket = await new Promise(done => {"
                "  try {"
                "    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);"
                "    ws.onopen = () => done('reached');"
                "    ws.onerror = () => done('blocked');"
                "  } catch (e) { done('blocked'); }"
                "});"
                "const image = await new Promise(done => {"
                "  const img = new Image();"
                "  img.onload = () => done('reached');"
                "  img.onerror = () => done('blocked');"
                "  img.src = url + 'x.png';"
                "});"
                "return [fetched, socket, image];",
                listener.port()),
            R"(["blocked","blocked","blocked"])");
  // The page's answers are not enough, as a connection that merely failed would read "blocked"
  // too. An empty backlog shows that no attempt got as far as the network.
  EXPECT_FALSE(listener.saw_connection());
}

TEST_F(PagePolicy, LinksAndNewWindowsDoNotNavigate) {
  Listener listener;
  GList* before = gtk_window_list_toplevels();
  // Counted before and after, not against a fixed number, since GTK may hold other toplevels. The
  // list itself is ours to free, but the windows in it are not.
  const guint windows_before = g_list_length(before);
  g_list_free(before);
  run("const url = `http://127.0.0.1:${port}/`;"
      "for (const id of ['away', 'blank']) {"
      "  const a = document.getElementById(id);"
      "  a.href = url;"
      "  a.click();"
      "}"
      "window.open(url);"
      "location.href = 'kavri://elsewhere/index.html';",
      listener.port());
  // Nothing to wait for when the rules hold: give a navigation time to start.
  spin_for(1s);
  EXPECT_STREQ(webkit_web_view_get_uri(window_->web_view()), "kavri://localhost/index.html");
  EXPECT_EQ(run("return window.moduleRan === true;"), "true");  // the same document
  GList* windows = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(windows), windows_before);
  g_list_free(windows);
  EXPECT_FALSE(listener.saw_connection());
}

TEST_F(PagePolicy, ThePageRunsUnderThePolicyWithTheHashOfTheServedScript) {
  const AssetSet& assets = test::policy_page_assets();
  // Written out in full, so that a change to any directive fails here; the script's hash alone is
  // taken from the assets. The injected script below has inline text that matches no allowed
  // source, which raises the violation carrying this text.
  const std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
      std::string(assets.script_hash) +
      "; connect-src ipc: ipc://localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  // The engine reports the policy text it was given with each violation.
  EXPECT_EQ(run("return await new Promise(done => {"
                "  document.addEventListener('securitypolicyviolation', e => done([e.originalPolicy,"
                "      e.effectiveDirective, e.disposition]), { once: true });"
                "  const s = document.createElement('script');"
                "  s.textContent = 'window.injected = true;';"
                "  document.body.append(s);"
                "});"),
            "[\"" + policy + "\",\"script-src-elem\",\"enforce\"]");

  WebKitWebResource* page = webkit_web_view_get_main_resource(window_->web_view());
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(webkit_web_resource_get_response(page)), "text/html");
  WebKitWebResource* sheet = resource_ending("/assets/index-fixture.css");
  ASSERT_NE(sheet, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(webkit_web_resource_get_response(sheet)), "text/css");
  WebKitWebResource* script = resource_ending("/assets/index-fixture.js");
  ASSERT_NE(script, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(webkit_web_resource_get_response(script)), "text/javascript");
  // Hashes the bytes the web view received, not the embedded ones, so a change made while serving
  // would show as well.
  EXPECT_EQ(test::sha256_source(data_of(script)), assets.script_hash);
  // 53 is 8 for the opening quote and "sha256-", 44 for the padded base64 of a 32-byte digest, and
  // 1 for the closing quote.
  EXPECT_EQ(assets.script_hash.size(), 53u);
}

// The name that must be dropped is sent between two that pass, so the list also shows that it does
// not stop the next event. Payloads are recorded as JSON text, hence the escaped quotes around
// hola.
TEST_F(PagePolicy, EventsReachThePageOnlyForItsFourNames) {
  window_->emit("toast", R"("hola")");
  window_->emit("open-window", "null");
  window_->emit("open-detect", "null");
  EXPECT_EQ(run("return window.events;"), R"([["toast","\"hola\""],["open-detect","null"]])");
}

// The payload travels as an argument, never as script text: what would end
// or break a script arrives unchanged.
TEST_F(PagePolicy, APairingRequestReachesThePageByteForByte) {
  // Holds a quote, a backslash, letters beyond ASCII, the line separator U+2028 and the marks that
  // end a script or open a comment in HTML.
  const std::string store = "Tienda \"La Ñ\" \\ \u2028 </script><!--";
  const PendingPair pending{.request_id = "3f1c1b9e-4a5e-4d8e-9a86-0d6b1c2f7a10",
                            .store_name = store,
                            .terminal_name = "",
                            .origin = "https://kavri.example",
                            .expires_at = 1'700'000'060'000};
  window_->emit("pair-request", write_json_ordered(pending_pair_to_json(pending)));
  // The name comes back as UTF-8 byte values, so no escaping in the JSON answer can hide a
  // difference. Array.from is needed because a typed array turns into a JSON object, not a list.
  const std::string got = run(
      "const [name, text] = window.events.at(-1); const p = JSON.parse(text);"
      "return [name, Object.keys(p), Array.from(new TextEncoder().encode(p.storeName)), p.expiresAt];");
  std::string bytes;
  // Unsigned, to match the page's byte values: "Ñ" gives 195,145, where a signed char would give
  // negative numbers.
  for (const unsigned char c : store) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  EXPECT_EQ(got, R"(["pair-request",["requestId","storeName","terminalName","origin","expiresAt"],[)" + bytes +
                     "],1700000060000]");
}

}  // namespace
}  // namespace kv
