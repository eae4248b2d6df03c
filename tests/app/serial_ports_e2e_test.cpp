// The whole program with a serial scale behind a COM name: the override map
// comes from KAVRI_VEVERUV_SERIAL_PORTS, and the device monitor opens the
// scale role's port as the station's link and keeps it until the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "config/config_file.h"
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

  const std::string program = std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv";
  std::vector<std::string> env = {"APPDATA=" + tmp.path().string(), "HOME=" + tmp.path().string(),
                                  "XDG_STATE_HOME=" + (tmp / "state").string(),
                                  "KAVRI_VEVERUV_SERIAL_PORTS=COM9=/dev/null;COM3=" + scale.path()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A network namespace of its own, as every test of the whole program.
  std::vector<std::string> args = {"unshare", "-rn", program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()), 0);

  EXPECT_TRUE(wait_for([&] { return port_held(scale.path()); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(port_held(scale.path()));
}

}  // namespace
}  // namespace kv
