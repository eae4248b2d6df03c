// The start-up pieces that need no display: the start-hidden rule, start
// with the session (the entry, what the session does with it, and the rule
// of autostart.json), the description's deep-stack thread and the window
// requests from other threads.
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/autostart.h"
#include "app/setup.h"
#include "app/stack_thread.h"
#include "app/start_hidden.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One second in nanoseconds, the unit in which the marker's age is counted below.
constexpr std::int64_t kSecond = 1'000'000'000;

// Creates the missing parent folders first, because an ofstream cannot, and replaces whatever the
// file held before.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the start-hidden rule

TEST(StartHidden, SwitchAndMarkerTable) {
  const FakeClock clock(1'700'000'000'000);
  const std::int64_t now = clock.now_unix_ns();
  struct Case {
    std::vector<const char*> args;
    std::optional<std::int64_t> marker_age_ns;  // none: no marker
    bool hidden;
    bool marker_stays;
  };
  // The switch alone decides when it is present, and the marker is then left where it is, however
  // old. Without it the marker is removed whatever its age, and the start is hidden only for an
  // age from 0 up to but not including 900 seconds. "--hidden=1" and "--HIDDEN" are not the
  // switch, so those rows follow the marker.
  const Case cases[] = {
      {{"--hidden"}, 10 * kSecond, true, true},
      {{"--otra", "--hidden"}, 5000 * kSecond, true, true},  // anywhere; a stale marker stays too
      {{"--HIDDEN"}, std::nullopt, false, false},
      {{"--hidden=1"}, std::nullopt, false, false},
      {{"--hidden=1"}, 10 * kSecond, true, false},
      {{}, 899 * kSecond, true, false},
      {{}, 900 * kSecond - 1, true, false},
      {{}, 900 * kSecond, false, false},
      {{}, -1, false, false},  // a nanosecond in the future
      {{}, 0, true, false},
      {{}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path marker = dir / "actualizando";
    if (c.marker_age_ns) {
      write(marker, "1.2.3");
      const std::int64_t at = now - *c.marker_age_ns;
      // Splits the instant into whole seconds and the nanoseconds left over. Rows such as 900 s
      // less 1 ns, or 1 ns in the future, lie right at a limit, and a time set in whole seconds
      // would move them across it.
      const timespec times[2] = {{at / kSecond, at % kSecond}, {at / kSecond, at % kSecond}};
      ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    }
    const auto age = c.marker_age_ns ? std::to_string(*c.marker_age_ns) : "none";
    EXPECT_EQ(decide_start_hidden(c.args, marker, clock), c.hidden) << c.args.size() << " args, age " << age;
    // In the rows without a marker this checks that the decision does not create one.
    EXPECT_EQ(fs::exists(marker), c.marker_stays) << c.args.size() << " args, age " << age;
  }
}

// ---- start with the session

constexpr std::string_view kProgram = "/opt/kavri/kavri-veveruv";

// Stands for the identity of the file: an entry written to a new file and renamed over the old one
// gets another number, even when the text is the same. Empty when the file cannot be examined, as
// when it does not exist.
std::optional<ino_t> inode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

TEST(Autostart, EntryOnlyCountsAsOnWhenItIsOursAndEnabled) {
  test::TempDir dir;
  const Autostart autostart(dir / "autostart/kavri-veveruv.desktop", std::string(kProgram), "Conecta la PC");
  const auto ours = autostart.entry_text();
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours,
            "[Desktop Entry]\nType=Application\nName=Kavri Veveruv\nComment=Conecta la PC\n"
            "Exec=\"/opt/kavri/kavri-veveruv\" --hidden\n");

  // A missing file is a plain "off" and not an error, so the result holds the value false.
  EXPECT_EQ(autostart.is_enabled(), false);  // no file
  struct Case {
    std::string name;
    std::string text;
    bool on;
  };
  // Each row replaces the entry and reads it again. To count as on, the entry has to start this
  // very program with the switch, and neither Hidden nor the GNOME key may turn it off; text that
  // is no desktop entry is off as well, without an error.
  const Case cases[] = {
      {"ours", *ours, true},
      {"hidden", *ours + "Hidden=true\n", false},
      {"gnome off", *ours + "X-GNOME-Autostart-enabled=false\n", false},
      {"gnome on", *ours + "X-GNOME-Autostart-enabled=true\n", true},
      {"another program", "[Desktop Entry]\nType=Application\nName=x\nExec=\"/usr/bin/otro\" --hidden\n", false},
      {"no switch", "[Desktop Entry]\nType=Application\nName=x\nExec=\"/opt/kavri/kavri-veveruv\"\n", false},
      {"not an entry", "<html>", false},
  };
  for (const Case& c : cases) {
    write(autostart.entry(), c.text);
    EXPECT_EQ(autostart.is_enabled(), c.on) << c.name;
  }

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry()));
  EXPECT_TRUE(autostart.disable());  // already off
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST(Autostart, FailuresAreTheSystemsText) {
  test::TempDir dir;
  write(dir / "config", "a file where the folder should be");
  const Autostart blocked(dir / "config/autostart/kavri-veveruv.desktop", std::string(kProgram), "c");
  // A parent that is a regular file gives "Not a directory", which is kept apart from a missing
  // entry: this is an error, where the missing file was false.
  EXPECT_EQ(blocked.is_enabled(), std::unexpected(std::string("Not a directory")));
  const auto on = blocked.enable();
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("Not a directory"), std::string::npos) << on.error();
  const auto off = blocked.disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Not a directory");

  // A folder in the entry's place exists but cannot be read as a file, so the state is unknown and
  // must not pass for "off".
  fs::create_directories(dir / "folder.desktop");
  const Autostart unreadable(dir / "folder.desktop", std::string(kProgram), "c");
  EXPECT_FALSE(unreadable.is_enabled().has_value());

  // A desktop entry holds one key to a line, so a line break in the path would cut Exec short and
  // start a new line with the rest. The path is refused before anything is written.
  const Autostart broken(dir / "x.desktop", std::string("/opt/a\nb"), "c");
  const auto refused = broken.enable();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("line break"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "x.desktop"));
  // The program's path may itself be an error. It is carried along until enable needs the path,
  // and then comes back unchanged.
  const Autostart unknown(dir / "x.desktop", std::unexpected("/proc/self/exe: gone"), "c");
  EXPECT_EQ(unknown.enable(), std::unexpected(std::string("/proc/self/exe: gone")));
}

// What the session does with the entry: GLib's reading of it, as desktops
// that start it at log-in use it.
TEST(Autostart, TheSessionStartsTheProgramWithHiddenWhateverItsPath) {
  test::TempDir dir;
  // The name gathers what the Exec line treats specially: spaces, double quotes, a dollar sign, a
  // backslash, and percent signs, of which %u would be a field code. Each has to be escaped when
  // written and come back as itself.
  const fs::path folder = dir / "Mis programas \"caja\" $HOME %u \\ 100%";
  const fs::path stub = folder / "kavri veveruv";
  const fs::path record = dir / "argv";
  // Writes the path it was started by and then each argument on a line of its own, so an argument
  // split or added on the way would show as another line.
  write(stub, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all);

  const Autostart autostart(dir / "autostart/kavri-veveruv.desktop", stub.string(), "c");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);

  // No session bus to tell about the launch.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart.entry().c_str());
  ASSERT_NE(info, nullptr) << read_whole_file(autostart.entry()).value_or("");
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");

  std::string argv;
  // The launch does not wait for the program, so the record is polled for up to 500 × 10 ms, 5
  // seconds. Waiting for the ending, and not just for the file, avoids reading it half written.
  for (int i = 0; i < 500 && !argv.ends_with("--hidden\n"); ++i) {
    std::this_thread::sleep_for(10ms);
    argv = read_whole_file(record).value_or("");
  }
  EXPECT_EQ(argv, stub.string() + "\n--hidden\n");
}

// The rule of autostart.json at every start: only the JSON false of
// "enabled" leaves the registration alone; an entry already on is not
// written again.
TEST(AutostartRule, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no autostart.json
    bool on_before;
    bool on_after;
  };
  // Everything but a readable object whose "enabled" is the JSON false counts as on. That takes in
  // files that do not parse: one that begins with a byte-order mark, one with a byte that is not
  // UTF-8 and one that is cut short. "false, on" shows that the rule does not switch an existing
  // entry off either.
  const Case cases[] = {
      {"no file, off", std::nullopt, false, true},
      {"no file, on", std::nullopt, true, true},
      {"false, off", R"({"enabled": false})", false, false},
      {"false, on", R"({"enabled":false})", true, true},
      {"true", R"({"enabled":true})", false, true},
      {"empty object", "{}", false, true},
      {"the text false", R"({"enabled":"false"})", false, true},
      {"zero", R"({"enabled":0})", false, true},
      {"null", R"({"enabled":null})", false, true},
      {"an array", "[false]", false, true},
      {"a bare false", "false", false, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"enabled\":false}", false, true},
      {"not UTF-8", "{\"enabled\":false,\"x\":\"\xFF\"}", false, true},
      {"not JSON", "{\"enabled\":false", false, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path settings = dir / "autostart.json";
    if (c.settings) write(settings, *c.settings);
    const Autostart autostart(dir / "autostart/kavri-veveruv.desktop", std::string(kProgram), "c");
    if (c.on_before) {
      ASSERT_TRUE(autostart.enable());
    }
    // Taken after enable and before the rule runs, so that a rewrite by the rule alone would
    // change it.
    const auto before = inode(autostart.entry());

    LogCapture log;
    apply_autostart_rule(settings, autostart);
    EXPECT_EQ(autostart.is_enabled(), c.on_after) << c.name;
    if (c.on_before) {
      EXPECT_EQ(inode(autostart.entry()), before) << c.name << ": written again";
    }
    // Even a settings file that does not parse is passed over without a log line.
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

TEST(AutostartRule, AFailureToSwitchOnIsAWarningOnly) {
  test::TempDir dir;
  write(dir / "config", "not a folder");
  const Autostart autostart(dir / "config/autostart/kavri-veveruv.desktop", std::string(kProgram), "c");
  LogCapture log;
  // There is no autostart.json, so the rule tries to switch on, and the file standing where the
  // folder should be makes that fail.
  apply_autostart_rule(dir / "autostart.json", autostart);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kLogApp);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // Asking enable again gives the same system error, which spares the test from spelling it out.
  EXPECT_EQ(lines[0].text, "no se pudo encender «Iniciar con Windows»: " + autostart.enable().error());
}

// ---- the description's thread

TEST(StackThread, RunsOnTheStackAskedForAndReportsAThrow) {
  // Stays 0 if an assertion in the lambda fails, since that leaves only the lambda; the size check
  // after the call then fails too.
  std::size_t stack = 0;
  std::thread::id where;
  ASSERT_TRUE(run_on_stack(kDescriptionStackBytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    where = std::this_thread::get_id();
  }));
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kDescriptionStackBytes);
  EXPECT_NE(where, std::this_thread::get_id());

  // An exception that leaves a thread's function would end the whole process, so it has to be
  // caught on that thread and handed back as an error with its text.
  const auto thrown = run_on_stack(kDescriptionStackBytes, [] { throw std::runtime_error("sin iconos"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, StackThreadError::Kind::EndedAbnormally);
  EXPECT_EQ(thrown.error().text, "sin iconos");
}

// ---- the window from other threads

// Records on which thread each request came.
class ThreadWindow final : public MainWindow {
 public:
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void set_keep_above(bool) override { record("above"); }
  void emit(std::string_view, std::string_view) override { record("emit"); }
  void set_startup_id(std::string_view id) override { record("id " + std::string(id)); }

  // Returns a copy made under the lock, so the caller can compare it while another thread adds to
  // the list.
  std::vector<std::pair<std::string, std::thread::id>> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void record(std::string what) {
    MutexLock lock(mu_);
    requests_.emplace_back(std::move(what), std::this_thread::get_id());
  }
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::thread::id>> requests_ GUARDED_BY(mu_);
};

TEST(MainWindowRequests, FromAnotherThreadTheyRunOnTheMainOne) {
  test::TempDir dir;
  ThreadWindow window;
  const Autostart autostart(dir / "a.desktop", std::string(kProgram), "c");
  Runtime runtime(1, 1);
  const App app(&window, autostart, UpdateApp{}, runtime);

  // Joined before the check, so an empty list means that the request was posted and not that the
  // thread had yet to run.
  std::thread([&] { show_main_window(app); }).join();
  EXPECT_TRUE(window.requests().empty());  // posted, not run there
  // Nothing else turns the main loop in this test. Each step runs what is ready without blocking,
  // and 100 steps bound the wait if the request never arrives.
  for (int i = 0; i < 100 && window.requests().empty(); ++i) g_main_context_iteration(nullptr, FALSE);
  using Requests = std::vector<std::pair<std::string, std::thread::id>>;
  EXPECT_EQ(window.requests(), (Requests{{"show", std::this_thread::get_id()}}));

  // A second launch: its startup id first, then the show, at once.
  on_second_instance(app, "launcher-42_TIME123");
  // No turn of the main loop comes between the call and this check: made on the main thread, the
  // requests run directly. The first entry is the show from before.
  EXPECT_EQ(window.requests(), (Requests{{"show", std::this_thread::get_id()},
                                         {"id launcher-42_TIME123", std::this_thread::get_id()},
                                         {"show", std::this_thread::get_id()}}));

  // With no window both calls have to return without touching it; there is nothing to compare, and
  // a crash is what would fail the test.
  const App without_window(nullptr, autostart, UpdateApp{}, runtime);
  show_main_window(without_window);
  on_second_instance(without_window, "x");
}

}  // namespace
}  // namespace kv
