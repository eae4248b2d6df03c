// The installation across processes with the real program: the running
// program hands over to the new executable and ends, and the new one, in
// its --finish-update mode, swaps itself in once the old process is gone.
// Each test runs in a network namespace of its own, where the program's
// ports are free and the release channel is on its loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "e2e/desktop_session.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "update/https_server.h"
#include "update/signing.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(KV_BINARY_DIR) / "src/app/kavri-veveruv";

std::string read_text(const fs::path& p) { return read_whole_file(p).value_or(""); }

// Whether the program has taken over SIGTERM: its main thread blocks it
// before it starts any other thread (and unblocks it only while it waits
// for it), so any thread of it that blocks it says so.
bool blocks_sigterm(const std::string& proc) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    const std::string status = read_text(task.path() / "status");
    const auto at = status.find("SigBlk:");
    if (at == std::string::npos) continue;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    if ((mask >> (SIGTERM - 1)) & 1ULL) return true;
  }
  return false;
}

// A stand-in program that appends a line per start to `record`: its
// arguments and, when it has a descriptor 3, what that is. Given
// --finish-update it moves itself over the target and starts it.
std::string stub_program(const fs::path& record) {
  return "#!/bin/sh\n"
         "echo \"start $#${1:+ $1}\" >> '" +
         record.string() +
         "'\n"
         "if [ -e /proc/self/fd/3 ]; then readlink /proc/self/fd/3 >> '" +
         record.string() +
         "'; fi\n"
         "if [ \"$1\" = --finish-update ]; then mv \"$0\" \"$2\" && rmdir \"$(dirname \"$0\")\" && exec \"$2\" 3>&-; fi\n"
         "exit 0\n";
}

void write_program(const fs::path& path, std::string_view content) {
  ASSERT_TRUE(write_file_atomic(path, content).has_value());
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class ProgramUpdate : public ::testing::Test {
 protected:
  // Nothing this test started outlives it, whatever it asserted.
  ~ProgramUpdate() override {
    for (const pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  std::vector<std::string> base_env() const {
    std::vector<std::string> env = {"HOME=" + (tmp_ / "home").string(),
                                    "XDG_STATE_HOME=" + (tmp_ / "state").string(),
                                    "XDG_CONFIG_HOME=" + (tmp_ / "config").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }
  // The program needs a display; a desktop of the test's own also gives it
  // a runtime folder of its own for its single-instance guard.
  std::vector<std::string> program_env() {
    auto env = base_env();
    if (!desktop_) {
      std::string why;
      desktop_ = test::DesktopSession::start(why);
      EXPECT_TRUE(desktop_) << why;
      if (!desktop_) return env;
    }
    for (const auto& [name, value] : desktop_->session_variables()) env.push_back(name + "=" + value);
    return env;
  }
  fs::path data_dir() const { return tmp_ / "home/.local/share/Kavri Veveruv"; }
  fs::path log_file() const { return tmp_ / "state/kavri-veveruv/logs/Kavri Veveruv.log"; }

  // Starts `program` with these arguments and environment; `fd3`, when not
  // negative, becomes its descriptor 3.
  pid_t spawn(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env,
              int fd3 = -1) {
    args.insert(args.begin(), program.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    if (rc == 0) started_.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when the process is still running at the limit.
  static int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = test::eventually(limit, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  test::TempDir tmp_;
  std::vector<pid_t> started_;
  std::unique_ptr<test::DesktopSession> desktop_;
};

TEST_F(ProgramUpdate, TheRunningProgramInstallsASignedReleaseAndEnds) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  const fs::path bin = tmp_ / "bin";
  const fs::path target = bin / "kavri-veveruv";
  fs::create_directories(bin);
  fs::copy_file(kProgram, target);
  const fs::path record = tmp_ / "starts.txt";
  const std::string stub = stub_program(record);

  test::TestCa ca(tmp_ / "ca.pem");
  test::HttpsServer server(ca);
  const test::SigningKey key;
  server.route("/veveruv/latest.json",
               {.body = R"({"version":"1.0.1","platforms":{"linux-x86_64":{"url":")" +
                        server.url("/kavri-veveruv") + R"(","signature":")" + key.sign(stub) + R"("}}})"});
  server.route("/kavri-veveruv", {.body = stub});

  auto env = program_env();
  env.push_back("KAVRI_VEVERUV_UPDATE_ENDPOINT=" + server.url("/veveruv/latest.json"));
  env.push_back("KAVRI_VEVERUV_UPDATE_PUBKEY=" + key.public_key());
  env.push_back("KAVRI_VEVERUV_UPDATE_CA=" + ca.pem_path().string());
  const pid_t pid = spawn(target, {}, env);

  // The check runs 20 s after the start, the installer every 10 s.
  EXPECT_EQ(wait_exit(pid, 60s), 0);
  ASSERT_TRUE(test::eventually(10s, [&] { return read_text(record).find("start 0") != std::string::npos; }))
      << read_text(record);
  EXPECT_EQ(read_text(record), "start 2 --finish-update\nanon_inode:[pidfd]\nstart 0\n");
  EXPECT_EQ(read_text(target), stub);
  EXPECT_EQ(read_text(data_dir() / "actualizando"), "1");
  EXPECT_EQ(server.hits("/kavri-veveruv"), 1);
  for (const auto& entry : fs::directory_iterator(bin)) EXPECT_EQ(entry.path(), target);
}

class FinishUpdate : public ProgramUpdate {
 protected:
  // A process that stands for the old program until it is ended, and a
  // pidfd of it.
  void start_old_program() {
    old_ = spawn("/bin/sleep", {"60"}, {});
    old_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, old_, 0));
    ASSERT_GE(old_fd_, 0);
  }
  void end_old_program() {
    ::kill(old_, SIGKILL);
    ::waitpid(old_, nullptr, 0);
  }
  ~FinishUpdate() override {
    if (old_fd_ >= 0) ::close(old_fd_);
  }

  pid_t old_ = -1;
  int old_fd_ = -1;
};

TEST_F(FinishUpdate, SwapsOnceTheOldProcessIsGoneAndStartsTheTargetBare) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  const fs::path bin = tmp_ / "bin";
  const fs::path target = bin / "kavri-veveruv";
  const fs::path staged = bin / ".kavri-veveruv-update-a1b2c3" / "kavri-veveruv";
  fs::create_directories(staged.parent_path());
  write_program(target, stub_program(tmp_ / "old-starts.txt"));
  fs::copy_file(kProgram, staged);
  start_old_program();

  const pid_t helper = spawn(staged, {"--finish-update", target.string()}, program_env(), old_fd_);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(staged)) << "swapped while the old program still ran";
  end_old_program();

  // The helper becomes the target: the same process, now the new program,
  // without arguments.
  const std::string proc = "/proc/" + std::to_string(helper);
  const auto cmdline = [&] { return read_text(proc + "/cmdline"); };
  ASSERT_TRUE(test::eventually(10s, [&] { return cmdline() == target.string() + '\0'; })) << cmdline();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc + "/exe", ec), target);
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  // Stopped once it has taken over its stop signals.
  EXPECT_TRUE(test::eventually(10s, [&] { return blocks_sigterm(proc); }));
  EXPECT_EQ(read_text(target), read_text(kProgram));
  EXPECT_FALSE(fs::exists(tmp_ / "old-starts.txt"));
  ::kill(helper, SIGTERM);
  EXPECT_EQ(wait_exit(helper, 10s), 0);
}

TEST_F(FinishUpdate, AFailedSwapLogsRemovesTheMarkerAndStartsTheOldProgramAgain) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  const fs::path target = tmp_ / "bin" / "kavri-veveruv";
  // Staged in a folder that does not lie beside the target.
  const fs::path staged = tmp_ / "elsewhere" / ".kavri-veveruv-update-a1b2c3" / "kavri-veveruv";
  fs::create_directories(staged.parent_path());
  const fs::path record = tmp_ / "old-starts.txt";
  write_program(target, stub_program(record));
  const std::string old_content = read_text(target);
  fs::copy_file(kProgram, staged);
  ASSERT_TRUE(write_file_atomic(data_dir() / "actualizando", "1").has_value());
  start_old_program();
  end_old_program();

  const pid_t helper = spawn(staged, {"--finish-update", target.string()}, base_env(), old_fd_);
  EXPECT_EQ(wait_exit(helper, 10s), 0);
  EXPECT_EQ(read_text(record), "start 0\n");
  EXPECT_EQ(read_text(target), old_content);
  EXPECT_FALSE(fs::exists(data_dir() / "actualizando"));
  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("[kavri_veveruv_lib::update][error] no se pudo instalar la actualización: el programa nuevo "
                     "no está junto a " +
                     target.string()),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kv
