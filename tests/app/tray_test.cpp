// The tray as the set-up hook builds it, on a private session bus with a
// fake watcher and the recording window: what a tray host reads of it, and
// what its menu and its icon's clicks do to the window, the page and the
// station.
#include "app/tray.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/bus_peer.h"
#include "app/ui_events.h"
#include "base/files.h"
#include "devices/fake_backend.h"
#include "e2e/desktop_session.h"
#include "support/temp_dir.h"
#include "update/fake_updater.h"
#include "update/update_state.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::spin_until;
using Request = RecordingMainWindow::Request;
using Kind = Request::Kind;

constexpr std::uint64_t kNowMs = 1'750'000'000'000ULL;

// Holds a whole application around the tray, with a fake clock, device backend, update channel and
// window. Member order matters: app_ is given the window, autostart_ and runtime_, so these are
// declared before it and outlive it, and tray_ comes last because its handlers act on the app.
class Tray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = test::DesktopSession::start(why_).release();
    if (desktop_ != nullptr) desktop_->enter();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr) << why_;
    runtime_.start();
  }
  // The tray goes before the runtime stops, so no click can reach a runtime that is shutting down,
  // and the bus name, which is tied to the process id, is free for the next test.
  void TearDown() override {
    tray_.reset();
    runtime_.stop();
  }

  // The station, its state registered, with the receipt printer given.
  void station(std::optional<std::string> receipt, JobTable jobs = {}) {
    Config config = default_config();
    config.roles.receipt.device_id = std::move(receipt);
    v_ = std::make_shared<Veveruv>(tmp_ / "station", std::make_shared<UiEvents>(app_, clock_), backend_, config,
                                   std::move(jobs), "PC-01", clock_);
    // The update state takes its updaters from the fake channel and is given the marker path that
    // the quit test reads back.
    update_ = std::make_shared<UpdateState>(UpdateApp{channel_->factory(), tmp_ / "actualizando"});
    app_.manage(std::make_shared<AppState>(v_, update_));
  }

  // A failed assertion returns from this helper alone and leaves tray_ null; the error text says
  // why.
  void build() {
    auto tray = build_tray(app_);
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
  }

  // Counts by visiting the station's live job table, whatever the state of the jobs in it.
  int job_count() const {
    int n = 0;
    v_->jobs.for_each([&](const JobMeta&) { ++n; });
    return n;
  }

  static inline test::DesktopSession* desktop_ = nullptr;
  static inline std::string why_;
  test::TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNowMs);
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>(clock_);
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  RecordingMainWindow window_;
  Autostart autostart_{tmp_ / "a.desktop", "/opt/kavri/kavri-veveruv", "c"};
  Runtime runtime_{2, 1};
  // A 1×1 icon: one pixel, red 0x11, green 0x22, blue 0x33, alpha 0x80.
  App app_{&window_, autostart_, UpdateApp{}, runtime_,
           std::vector<RgbaImage>{RgbaImage{.width = 1, .height = 1, .rgba = {0x11, 0x22, 0x33, 0x80}}}};
  std::shared_ptr<Veveruv> v_;
  std::shared_ptr<UpdateState> update_;
  std::unique_ptr<StatusNotifierItem> tray_;
};

TEST_F(Tray, AHostSeesTheItemItsIconAndItsFourItems) {
  station(std::nullopt);
  build();
  const std::string name = status_notifier_bus_name(::getpid());
  EXPECT_EQ(tray_->bus_name(), name);
  // The watcher appears after the tray was built, so the tray has to register with it later, on
  // its own.
  test::FakeWatcher watcher(desktop_->bus_address());
  ASSERT_TRUE(spin_until(10s, [&] { return !watcher.registered().empty(); }));
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});

  test::BusPeer peer(desktop_->bus_address());
  const auto text = [&](const char* property) {
    GVariant* v = peer.property(name, property);
    std::string s = v != nullptr ? g_variant_get_string(v, nullptr) : "<none>";
    if (v != nullptr) g_variant_unref(v);
    return s;
  };
  EXPECT_EQ(text("Id"), "main-tray");
  EXPECT_EQ(text("Title"), "Kavri Veveruv");
  GVariant* pixmaps = peer.property(name, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1U);
  gint32 w = 0, h = 0;
  GVariant* data = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &data);
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
  // The fixture's single pixel, with alpha moved to the front as tray hosts expect it.
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + n), (std::vector<std::uint8_t>{0x80, 0x11, 0x22, 0x33}));
  g_variant_unref(data);
  g_variant_unref(pixmaps);

  GVariant* reply = nullptr;
  ASSERT_TRUE(spin_until(10s, [&] {
    reply = peer.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    return reply != nullptr;
  })) << peer.last_error();
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", nullptr, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label != nullptr ? label : "<none>");
    // One property per item, the label, means a plain entry that is enabled and visible by
    // default.
    EXPECT_EQ(g_variant_n_children(props), 1U) << "item " << id << " carries more than its label";
    g_variant_unref(props);
    g_variant_unref(child);
  }
  EXPECT_EQ(items, (std::vector<std::pair<int, std::string>>{
                       {1, "Abrir Kavri Veveruv"}, {2, "Imprimir prueba"}, {3, "Buscar equipos"}, {4, "Salir"}}));
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
}

TEST_F(Tray, WhatEachClickDoes) {
  // The quotes inside the raw string belong to the expected value: event payloads are JSON text,
  // so a message is a quoted string and an event without data carries null.
  const std::string refused =
      R"("No hay impresora de facturas asignada en Kavri Veveruv. Configúrala en Equipos.")";
  struct Case {
    std::string name;
    std::optional<std::string> receipt;
    // Item 4, "Salir", is missing from this table because it ends the process; the next test
    // covers it in a child.
    int menu_item;       // 1 to 3 for a menu click, 0 for a call on the icon
    const char* method;  // the icon's method
    std::vector<Request> window;
    int jobs;
  };
  // clang-format off
  const Case cases[] = {
      {"open", std::nullopt, 1, nullptr, {{Kind::Show}}, 0},
      {"test without a receipt printer", std::nullopt, 2, nullptr,
       {{Kind::Show}, {Kind::Emit, false, "toast", refused}}, 0},
      // The new job's own notification is all the window gets.
      {"test with a receipt printer", "win:Caja", 2, nullptr, {{Kind::Emit, false, "veveruv-changed", "null"}}, 1},
      {"detect", std::nullopt, 3, nullptr, {{Kind::Show}, {Kind::Emit, false, "open-detect", "null"}}, 0},
      {"left click", std::nullopt, 0, "Activate", {{Kind::Show}}, 0},
      {"middle click", std::nullopt, 0, "SecondaryActivate", {}, 0},
      {"scroll", std::nullopt, 0, "Scroll", {}, 0},
      {"context menu", std::nullopt, 0, "ContextMenu", {}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own window and app, so requests from one click cannot be counted for
    // another. The window is declared first because the app keeps a pointer to it and has to go
    // before it.
    RecordingMainWindow window;
    App app(&window, autostart_, UpdateApp{}, runtime_);
    Config config = default_config();
    config.roles.receipt.device_id = c.receipt;
    // Replacing v_ makes job_count() read this case's station, and the directory named after the
    // case keeps its files apart from the others'.
    v_ = std::make_shared<Veveruv>(tmp_ / c.name, std::make_shared<UiEvents>(app, clock_), backend_, config,
                                   JobTable{}, "PC-01", clock_);
    // No update state is given, as none of the clicks in the table deals with a release.
    app.manage(std::make_shared<AppState>(v_, nullptr));
    auto tray = build_tray(app);
    ASSERT_TRUE(tray) << tray.error();
    const std::string name = (*tray)->bus_name();

    test::BusPeer peer(desktop_->bus_address());
    GVariant* r = nullptr;
    if (c.menu_item != 0) {
      // The menu's server answers once the main loop has turned.
      ASSERT_TRUE(spin_until(10s, [&] {
        r = peer.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                      g_variant_new("(is@vu)", c.menu_item, "clicked",
                                    g_variant_new_variant(g_variant_new_int32(0)), 0U));
        return r != nullptr;
      })) << peer.last_error();
    } else {
      // Scroll takes a distance and a direction, the other three methods a screen position, so the
      // argument types have to follow the method.
      GVariant* args = std::string_view(c.method) == "Scroll" ? g_variant_new("(is)", 120, "vertical")
                                                              : g_variant_new("(ii)", 10, 20);
      r = peer.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method, args);
      ASSERT_NE(r, nullptr) << peer.last_error();
    }
    g_variant_unref(r);
    // Where nothing is expected there is nothing to wait for; the pause below is then what gives
    // an unwanted request time to appear. It also catches requests beyond the expected number.
    if (!c.window.empty()) {
      EXPECT_TRUE(spin_until(10s, [&] { return window.requests().size() >= c.window.size(); }));
    }
    test::spin_for(100ms);
    EXPECT_EQ(window.requests(), c.window);
    EXPECT_EQ(job_count(), c.jobs);
    tray->reset();
    test::spin_for(20ms);  // the bus sees the name go before the next case takes it
  }
}

// "Salir" installs a waiting release at once, even while a job prints (the
// installer loop would wait), and the process ends with 0; with nothing
// waiting it just ends. In a child process, which the click ends.
TEST_F(Tray, QuitInstallsWhatWaitsThenEndsTheProcess) {
  struct Case {
    const char* name;
    bool release_waits;
  };
  for (const Case c : {Case{"a release waits", true}, Case{"nothing waits", false}}) {
    SCOPED_TRACE(c.name);
    // A job in the middle of printing keeps the station busy, so an install here shows that
    // quitting does not wait for the queue. Nothing moves the job on: it is simply put in the
    // table in that state.
    JobMeta printing{"00000000-0000-4000-8000-000000000001",
                     JobSpec{JobSpec::Drawer{2}},
                     JobState::Printing,
                     std::nullopt,
                     1,
                     kNowMs,
                     kNowMs,
                     "win:Caja",
                     false};
    station("win:Caja", JobTable{{printing.job_id, printing}});
    if (c.release_waits) {
      auto updater = channel_->factory()();
      ASSERT_TRUE(updater);
      // What waits is the release's data, the downloaded package and the updater that will install
      // it, so quitting needs no new check or download.
      update_->put_pending(
          PendingUpdate{Release{"1.0.1", "https://example.invalid/p", "s"}, "paquete", *updater});
    }
    const std::filesystem::path marker = tmp_ / "actualizando";
    // Both cases use the same marker path; without this, the file left by the first would make the
    // second look like an install.
    std::filesystem::remove(marker);

    // The child works on a copy of this process's memory, so its exit status and the marker file
    // are all the parent can see of the click. Of the threads, just the calling one exists in the
    // child, so quitting cannot count on workers started earlier.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The handler is called directly with the menu id, so this test needs neither build() nor
      // the bus. If it returned, status 3 would tell that apart from the expected 0, and _exit
      // would keep the child from running the rest of the test program.
      on_tray_menu(app_, "quit");
      ::_exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_whole_file(marker).value_or("<none>"), c.release_waits ? "1" : "<none>");
  }
}

}  // namespace
}  // namespace kv
