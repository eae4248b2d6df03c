// The veveruv-scale-emulator program, run for one test: it prints the path
// of its pseudo-terminal, serves it until its input ends, and leaves no
// descriptor of the port open, so the agent finds the port free.
//
//   test::EmulatorProgram scale({"commandP", "ST,GS,+  0.750kg"});
//   env.push_back("KAVRI_VEVERUV_SERIAL_PORTS=COM3=" + scale.path());
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

class EmulatorProgram {
 public:
  explicit EmulatorProgram(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = std::string(KV_BINARY_DIR) + "/tests/scale/veveruv-scale-emulator";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) path_ += c;
    ::close(from_child[0]);
    if (path_.empty()) ADD_FAILURE() << "the emulator printed no path";
  }
  ~EmulatorProgram() {
    if (pid_ > 0 && exit_status() != 0) ADD_FAILURE() << "the emulator failed";
  }
  EmulatorProgram(const EmulatorProgram&) = delete;
  EmulatorProgram& operator=(const EmulatorProgram&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Sends one command line ("print", "frame TEXT").
  void command(const std::string& line) const {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Ends its input and waits for it; its exit code (-1 when it did not exit).
  int exit_status() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string path_;
};

}  // namespace kv::test
