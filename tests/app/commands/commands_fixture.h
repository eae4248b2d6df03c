// An in-process application for the window's commands: a station on a
// fake backend and clock, the runtime, an autostart entry and data folder
// in a temporary folder, and a recording reply.
//
//   auto r = call("retry_job", R"({"jobId":"x"})");   // {ok, text}
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/commands/dispatch.h"
#include "devices/fake_backend.h"
#include "support/temp_dir.h"
#include "update/fake_updater.h"
#include "update/update_state.h"
#include "veveruv/veveruv.h"

namespace kv::test {

inline constexpr std::uint64_t kNowMs = 1'750'000'000'000ULL;

struct Reply {
  bool ok = false;
  std::string text;
  int answers = 0;
  friend bool operator==(const Reply&, const Reply&) = default;
  // Shown in a failed expectation (in every test file alike).
  friend void PrintTo(const Reply& r, std::ostream* os) {
    *os << (r.ok ? "ok " : "failed ") << r.text << " (" << r.answers << " answers)";
  }
};

// Turns the default main context until `done` holds (or 10 s pass).
template <class F>
bool spin_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class CommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder (autostart.json) under the temporary folder.
    ::setenv("APPDATA", (tmp_.path() / "appdata").c_str(), 1);
    build(default_config());
  }
  void TearDown() override { runtime_.reset(); }

  void build(const Config& config, bool register_state = true) {
    v_ = std::make_shared<Veveruv>(tmp_.path() / "station", events_, fake_, config, JobTable{}, "PC-01", clock_);
    update_ = std::make_shared<UpdateState>(UpdateApp{channel_->factory(), tmp_.path() / "actualizando"});
    state_ = std::make_shared<AppState>(v_, update_);
    runtime_ = std::make_unique<Runtime>(2, 2);
    runtime_->start();
    app_ = std::make_unique<App>(nullptr, autostart_, UpdateApp{}, *runtime_);
    if (register_state) app_->manage(state_);
  }

  // The message as the page sends it; answered before it returns (async
  // calls: once their answer reached the main context).
  Reply send(const std::string& message_json) {
    auto reply = std::make_shared<Reply>();
    handle_page_message(*app_, message_json, [reply](bool ok, std::string text) {
      reply->ok = ok;
      reply->text = std::move(text);
      ++reply->answers;
    });
    EXPECT_TRUE(spin_until([&] { return reply->answers > 0; }));
    return *reply;
  }
  Reply call(const std::string& name, const std::string& args_json = "{}") {
    return send(R"({"cmd":")" + name + R"(","args":)" + args_json + "}");
  }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNowMs);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>(clock_);
  Autostart autostart_{tmp_.path() / "config" / "autostart" / "kavri-veveruv.desktop",
                       std::string("/opt/kavri/kavri-veveruv"), "Kavri Veveruv"};
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  std::shared_ptr<Veveruv> v_;
  std::shared_ptr<UpdateState> update_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<App> app_;
};

}  // namespace kv::test
