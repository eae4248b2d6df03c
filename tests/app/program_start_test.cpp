// The real program's start under a private desktop: one copy per user, a
// second launch that brings the first forward and ends, a copy killed
// without warning, and descriptors that no child inherits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/bus_peer.h"
#include "e2e/desktop_session.h"
#include "e2e/x11_probe.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::string status_notifier_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class ProgramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = test::DesktopSession::start(why);
    ASSERT_TRUE(desktop_) << why;
    env_ = desktop_->environment();
    // The machine's own cupsd is never asked.
    env_["CUPS_SERVER"] = (desktop_->root() / "no-cups.sock").string();
  }

  test::Child launch(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), program_);
    return test::Child::spawn(test::in_own_network(args), env_, output(name));
  }
  fs::path output(const std::string& name) const { return desktop_->root() / (name + ".out"); }
  fs::path log_file() const { return desktop_->home() / ".local/state/kavri-veveruv/logs/Kavri Veveruv.log"; }
  fs::path marker() const { return desktop_->home() / ".local/share/Kavri Veveruv/actualizando"; }
  fs::path entry() const { return desktop_->home() / ".config/autostart/kavri-veveruv.desktop"; }
  fs::path guard_socket() const { return desktop_->root() / "runtime/kavri-veveruv/instance.sock"; }

  void write_marker() const {
    fs::create_directories(marker().parent_path());
    std::ofstream(marker()) << "1.0.1";
  }

  // The window "main", once it is on the screen.
  std::optional<Window> window_shown(test::X11Probe& x) {
    std::optional<Window> window;
    if (!eventually(20s, [&] {
          window = x.find_toplevel("Kavri Veveruv");
          return window && x.viewable(*window);
        })) {
      return std::nullopt;
    }
    return window;
  }

  const std::string program_ = std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv";
  std::unique_ptr<test::DesktopSession> desktop_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramStart, ALaterLaunchBringsTheFirstForwardAndEnds) {
  test::Child first = launch({"--hidden"}, "first");
  ASSERT_TRUE(first);
  // The start is done once its hook has switched start with the session on.
  ASSERT_TRUE(eventually(20s, [&] { return fs::exists(entry()); })) << test::read_text(output("first"));
  EXPECT_EQ(test::read_text(entry()),
            "[Desktop Entry]\nType=Application\nName=Kavri Veveruv\n"
            "Comment=Kavri Veveruv: conecta las impresoras, el cajón y la balanza de la PC "
            "con Kavri\nExec=\"" +
                program_ + "\" --hidden\n");
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  const auto hidden = x.find_toplevel("Kavri Veveruv");
  EXPECT_FALSE(hidden && x.viewable(*hidden));

  // A second "--hidden" all the same brings the window; it leaves a marker.
  write_marker();
  const std::string log_before = test::read_text(log_file());
  test::Child second = launch({"--hidden"}, "second");
  EXPECT_TRUE(exited_with(second.wait_for(15s), 0)) << test::read_text(output("second"));
  const auto window = window_shown(x);
  ASSERT_TRUE(window) << test::read_text(output("first"));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(test::read_text(log_file()), log_before);
  EXPECT_EQ(test::read_text(output("second")), "");

  // Closed, then brought back by a launch without the switch, which takes
  // the marker.
  x.close(*window);
  ASSERT_TRUE(eventually(10s, [&] { return !x.viewable(*window); }));
  test::Child third = launch({}, "third");
  EXPECT_TRUE(exited_with(third.wait_for(15s), 0)) << test::read_text(output("third"));
  EXPECT_TRUE(window_shown(x));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(test::read_text(log_file()), log_before);

  EXPECT_FALSE(first.wait_for(0ms)) << "the first copy ended";
  EXPECT_TRUE(exited_with(first.stop(), 0)) << test::read_text(output("first"));
}

TEST_F(ProgramStart, AfterTheFirstIsKilledTheNextLaunchIsTheFirst) {
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  {
    test::Child killed = launch({}, "killed");
    ASSERT_TRUE(window_shown(x)) << test::read_text(output("killed"));
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.wait_for(10s));
  }
  ASSERT_TRUE(fs::exists(guard_socket()));  // left behind

  test::Child next = launch({}, "next");
  ASSERT_TRUE(window_shown(x)) << test::read_text(output("next"));
  EXPECT_FALSE(next.wait_for(500ms)) << test::read_text(output("next"));
  EXPECT_TRUE(exited_with(next.stop(), 0)) << test::read_text(output("next"));
}

// A child of the program (a browser that xdg-open starts, the update
// helper) would keep whatever descriptor lacks close-on-exec: the guard's
// lock among them would make every later launch a "second copy".
TEST_F(ProgramStart, EveryDescriptorClosesOnExec) {
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  test::Child program = launch({}, "program");
  ASSERT_TRUE(window_shown(x)) << test::read_text(output("program"));

  // The descriptors that could reach a child: "fd N target" for each.
  const fs::path proc = "/proc/" + std::to_string(program.pid());
  const auto inheritable = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(proc / "fd")) {
      const int fd = std::stoi(e.path().filename().string());
      const std::string info = test::read_text(proc / "fdinfo" / e.path().filename());
      const auto at = info.find("flags:");
      if (fd <= 2 || at == std::string::npos) continue;  // closed meanwhile
      if ((std::stoul(info.substr(at + 6), nullptr, 8) & 02000000) != 0) continue;
      std::error_code ec;
      found.push_back("fd " + std::to_string(fd) + " " + fs::read_symlink(e.path(), ec).string());
    }
    return found;
  };
  // The window shows before the start has ended: give it a moment.
  std::vector<std::string> found;
  EXPECT_TRUE(eventually(5s, [&] { return (found = inheritable()).empty(); })) << ::testing::PrintToString(found);
  EXPECT_GT(std::distance(fs::directory_iterator(proc / "fd"), fs::directory_iterator()), 5);
}

// Closing the window hides it and the program lives on in the tray, whose
// left click (Activate) brings it back. The bus has no tray host at all:
// the program starts and shows its window all the same.
TEST_F(ProgramStart, ClosingHidesTheWindowAndTheTrayBringsItBack) {
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  test::Child program = launch({}, "program");
  const auto window = window_shown(x);
  ASSERT_TRUE(window) << test::read_text(output("program"));

  x.close(*window);
  ASSERT_TRUE(eventually(10s, [&] { return !x.viewable(*window); }));
  EXPECT_FALSE(program.wait_for(500ms)) << test::read_text(output("program"));

  test::BusPeer peer(env_["DBUS_SESSION_BUS_ADDRESS"]);
  GVariant* reply = peer.call(status_notifier_name(program.pid()), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(reply, nullptr) << peer.last_error();
  g_variant_unref(reply);
  EXPECT_TRUE(window_shown(x));
  EXPECT_TRUE(exited_with(program.stop(), 0)) << test::read_text(output("program"));
}

// Without a session bus there is no tray: the start stops with its reason,
// and the window, already made, never shows.
TEST_F(ProgramStart, WithoutASessionBusItCannotStart) {
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop_->root() / "no-bus.sock").string();
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  test::Child program = launch({}, "program");
  const auto status = program.wait_for(20s);
  ASSERT_TRUE(status) << test::read_text(output("program"));
  EXPECT_TRUE(exited_with(status, 101)) << *status;
  const std::string out = test::read_text(output("program"));
  EXPECT_NE(
      out.find("no se pudo iniciar Kavri Veveruv: no se pudo crear el icono de la bandeja (bus de sesión): "),
      std::string::npos)
      << out;
  const auto window = x.find_toplevel("Kavri Veveruv");
  EXPECT_FALSE(window && x.viewable(*window));
}

}  // namespace
}  // namespace kv
