// The command bridge in the real window: a fixture page in the GTK window
// under a private desktop posts to the "kavri" handler and awaits the
// answers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands/commands_fixture.h"
#include "app/gtk_main_window.h"
#include "e2e/desktop_session.h"
#include "e2e/page_script.h"

namespace kv::test {
const AssetSet& bridge_page_assets();
}

namespace kv::test {
namespace {

using namespace std::chrono_literals;

class Bridge : public CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    desktop_ = DesktopSession::start(why_).release();
    if (desktop_ == nullptr) return;
    desktop_->enter();
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr) << why_;
    ASSERT_TRUE(gtk_ready_);
    CommandsFixture::SetUp();
    window_ = std::make_unique<GtkMainWindow>(build_app_context(bridge_page_assets()));
    window_->on_command(
        [this](std::string message, PageReply reply) { handle_page_message(*app_, message, std::move(reply)); });
    ASSERT_TRUE(spin_until([&] { return window_->page_loaded(); }));
  }
  void TearDown() override {
    window_.reset();
    CommandsFixture::TearDown();
  }

  // Posts {cmd, args} from the page; the text the Promise gave, or "not a
  // text: " and what it gave instead.
  std::string invoke(const char* cmd, const char* args_json = "{}") {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "cmd", "s", cmd);
    g_variant_dict_insert(&args, "argsJson", "s", args_json);
    const std::string result = run_page_function(window_->web_view(),
                                                 "try {"
                                                 "  return await window.webkit.messageHandlers.kavri.postMessage("
                                                 "      {cmd, args: JSON.parse(argsJson)});"
                                                 "} catch (e) {"
                                                 "  return {rejected: String(e && e.message)};"
                                                 "}",
                                                 g_variant_dict_end(&args));
    const Json value = Json::parse(result, nullptr, false);
    return value.is_string() ? value.get<std::string>() : "not a text: " + result;
  }

  static inline DesktopSession* desktop_ = nullptr;
  static inline std::string why_;
  static inline bool gtk_ready_ = false;
  std::unique_ptr<GtkMainWindow> window_;
};

TEST_F(Bridge, SyncAndAsyncRoundTripsAndFailures) {
  EXPECT_EQ(invoke("pending_pair"), R"({"ok":null})");
  EXPECT_EQ(invoke("pair_respond", R"({"requestId":"r","allow":true})"), R"({"ok":false})");
  // The answer's bytes, key order too, reach the page.
  EXPECT_EQ(invoke("overview"), R"({"ok":)" + call("overview").text + "}");
  // An asynchronous command answers from its task, through the main loop.
  EXPECT_EQ(invoke("list_devices"), R"({"ok":)" + call("list_devices").text + "}");
  EXPECT_EQ(invoke("retry_job", R"({"jobId":"x"})"), R"({"error":"El jobId debe ser un UUID."})");
  EXPECT_EQ(invoke("set_size", R"({"w":10})"), R"({"error":"No existe el comando «set_size»."})");
}

}  // namespace
}  // namespace kv::test
