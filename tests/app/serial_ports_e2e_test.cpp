// The whole program, under a private desktop, with a serial scale behind a
// COM name: the override map comes from KAVRI_VEVERUV_SERIAL_PORTS, and the
// device monitor opens the scale role's port as the station's link and
// keeps it until the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "config/config_file.h"
#include "e2e/desktop_session.h"
#include "scale/emulator_program.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// Whether some other open of the port holds it (TIOCEXCL refuses the open
// for a user other than root; the lock refuses everyone).
bool port_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SerialPortsVariable, TheScaleLinkOpensThePortNamedInIt) {
  test::TempDir tmp;
  test::EmulatorProgram scale({"continuous", "1.000 kg"});
  Config c = default_config();
  c.roles.scale.device_id = "com:COM3";
  c.roles.scale.protocol = ScaleProtocol::Continuous;
  ASSERT_TRUE(write_file_atomic(tmp / "Kavri Veveruv" / "config.json", write_config_json(c)).has_value());

  std::string why;
  auto desktop = test::DesktopSession::start(why);
  ASSERT_TRUE(desktop) << why;
  auto env = desktop->environment();
  env["APPDATA"] = tmp.path().string();
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  env["KAVRI_VEVERUV_SERIAL_PORTS"] = "COM9=/dev/null;COM3=" + scale.path();
  // A network namespace of its own, as every test of the whole program.
  test::Child agent = test::Child::spawn(
      test::in_own_network({std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv"}), env,
      desktop->root() / "agent.out");
  ASSERT_TRUE(agent);

  EXPECT_TRUE(wait_for([&] { return port_held(scale.path()); }));
  const auto status = agent.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << *status << test::read_text(desktop->root() / "agent.out");
  EXPECT_FALSE(port_held(scale.path()));
}

}  // namespace
}  // namespace kv
