// Runs an async function in a web view's page and waits for its result,
// turning the default main context meanwhile. For window tests.
//
//   std::string json = run_page_function(view, "return await f(x);", args);
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kv::test {

// `body` is the function's body; `args` (a floating a{sv} GVariant, or
// null) names its arguments. The result as JSON ("undefined" for none), or
// "error: " and the engine's message when the function threw or could not
// run. A result that does not come within 20 seconds fails the test.
inline std::string run_page_function(WebKitWebView* view, const char* body, GVariant* args) {
  struct Call {
    bool done = false;
    std::string json;
  };
  // Shared with the callback, which may come after a failed wait.
  auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        Call* c = held->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          c->json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          c->json = std::string("error: ") + error->message;
          g_error_free(error);
        }
        c->done = true;
      },
      new std::shared_ptr<Call>(call));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!call->done && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(call->done) << "the page's function gave no result";
  return call->json;
}

}  // namespace kv::test
