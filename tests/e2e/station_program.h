// The real kavri-veveruv for whole-program tests: its data, state and log
// folders under `home` (the data folder is home/"Kavri Veveruv"), its output
// in home/out.txt, a CUPS server address where none runs, and a private
// desktop of its own. Run it inside the test's own network namespace
// (support/netns.h), so that its fixed ports are free.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/desktop_session.h"

namespace kv::test {

class StationProgram {
 public:
  // `extra_env` adds NAME=VALUE entries (KAVRI_VEVERUV_SERIAL_PORTS for
  // scale emulators).
  explicit StationProgram(const std::filesystem::path& home, std::vector<std::string> args = {},
                          std::vector<std::string> extra_env = {})
      : out_(home / "out.txt") {
    std::string why;
    desktop_ = DesktopSession::start(why);
    if (!desktop_) {
      ADD_FAILURE() << why;
      return;
    }
    const std::string bin = KV_BINARY_DIR "/src/app/kavri-veveruv";
    std::vector<std::string> env = {"APPDATA=" + home.string(), "HOME=" + home.string(),
                                    "XDG_STATE_HOME=" + (home / "state").string(),
                                    "CUPS_SERVER=" + (home / "no-cupsd.sock").string(), "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : desktop_->session_variables()) env.push_back(name + "=" + value);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~StationProgram() { stop(); }
  StationProgram(const StationProgram&) = delete;
  StationProgram& operator=(const StationProgram&) = delete;

  [[nodiscard]] std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The deadline only bounds a failing run: a loaded machine may take long to
  // start a desktop and the program.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(90)) const {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM, and waits for the end.
  void stop() { end_with(SIGTERM); }
  // SIGKILL: the program gets no chance to save or close anything.
  void kill_hard() { end_with(SIGKILL); }

 private:
  void end_with(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

}  // namespace kv::test
