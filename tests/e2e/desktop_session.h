// A private desktop for tests: Xvfb on a free display (no TCP),
// a session bus (dbus-daemon with a session configuration) on a unix:path=
// address, since abstract sockets stop at a network namespace, and HOME and the XDG folders
// in a temporary folder. It ends only the processes it started, by pid.
//
//   auto desktop = DesktopSession::start(why);     // nullptr: see `why`
//   desktop->enter();                               // in-process GTK
//   Child app = Child::spawn({...}, desktop->environment(), log);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kv::test {

// A child process started with a fixed argv and environment. The destructor
// ends it (SIGTERM, then SIGKILL after 5 s) when it still runs.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~Child() { stop(); }

  // Standard output and error go to `log`. `pass_fd` (when >= 0) becomes fd 3
  // of the child, which gets no other descriptor of this process. The child gets SIGTERM when this process ends,
  // however it ends, so that nothing outlives a test that dies. An empty Child when the program could not be
  // started.
  static Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& log, int pass_fd = -1) {
    const std::string path = find_program(args.at(0), env);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log_path = log.string();
    const pid_t parent = ::getpid();

    Child child;
    child.pid_ = ::fork();
    if (child.pid_ < 0) {
      child.pid_ = 0;
      return child;
    }
    if (child.pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (pass_fd >= 0 && ::dup2(pass_fd, 3) < 0) ::_exit(127);
      // Nothing else of the test process reaches the child.
      ::close_range(pass_fd >= 0 ? 4 : 3, ~0U, 0);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return child;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // The exit status (as waitpid gives it) once the child ended within
  // `timeout`; nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = 0;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then SIGKILL when it has not ended after 5 s.
  std::optional<int> stop() {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    if (auto status = wait_for(std::chrono::seconds(5))) return status;
    ::kill(pid_, SIGKILL);
    return wait_for(std::chrono::seconds(5));
  }

 private:
  // `name` as execvp would find it on the PATH of `env`.
  static std::string find_program(const std::string& name, const std::map<std::string, std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    const auto path = env.find("PATH");
    std::stringstream dirs(path != env.end() ? path->second : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
  }

  pid_t pid_ = 0;
};

// Polls `condition` every 50 ms until it holds (true) or `limit` passes.
template <class F>
bool eventually(std::chrono::milliseconds limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Reads one line from `fd` within `timeout`; nullopt on a time-out or EOF.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// The argv that runs `args` in a network namespace of its own with only its
// loopback up, so that fixed ports are free and nothing leaves the machine.
inline std::vector<std::string> in_own_network(std::vector<std::string> args) {
  std::vector<std::string> argv{"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DesktopSession {
 public:
  static std::unique_ptr<DesktopSession> start(std::string& why) {
    auto session = std::unique_ptr<DesktopSession>(new DesktopSession());
    if (!session->boot(why)) return nullptr;
    return session;
  }
  ~DesktopSession() {
    dbus_.stop();
    xvfb_.stop();
    if (display_lock_ >= 0) ::close(display_lock_);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& bus_address() const { return bus_; }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "home"; }

  // This process's environment with the desktop's variables put in and the
  // ones that would lead elsewhere (another display, another bus, APPDATA)
  // taken out.
  [[nodiscard]] std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* gone : {"WAYLAND_DISPLAY", "APPDATA", "XAUTHORITY", "DESKTOP_STARTUP_ID", "XDG_SESSION_TYPE",
                             "XDG_CURRENT_DESKTOP"}) {
      env.erase(gone);
    }
    for (const auto& [k, v] : variables()) env[k] = v;
    return env;
  }

  // Only the variables that lead to this desktop (display, session bus,
  // runtime folder, GTK's settings), for a program that keeps its own HOME.
  [[nodiscard]] std::map<std::string, std::string> session_variables() const {
    auto all = variables();
    for (const char* own : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      all.erase(own);
    }
    return all;
  }

  // Puts the desktop's variables into this process, for GTK in the test.
  void enter() const {
    for (const char* gone : {"WAYLAND_DISPLAY", "APPDATA", "XAUTHORITY"}) ::unsetenv(gone);
    for (const auto& [k, v] : variables()) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  DesktopSession() = default;

  [[nodiscard]] std::map<std::string, std::string> variables() const {
    const std::filesystem::path r = dir_.path();
    return {
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_},
        {"HOME", (r / "home").string()},
        {"XDG_CONFIG_HOME", (r / "home/.config").string()},
        {"XDG_DATA_HOME", (r / "home/.local/share").string()},
        {"XDG_STATE_HOME", (r / "home/.local/state").string()},
        {"XDG_CACHE_HOME", (r / "home/.cache").string()},
        {"XDG_RUNTIME_DIR", (r / "runtime").string()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
    };
  }

  bool boot(std::string& why) {
    namespace fs = std::filesystem;
    const fs::path r = dir_.path();
    fs::create_directories(r / "home");
    fs::create_directories(r / "runtime");
    ::chmod((r / "runtime").c_str(), 0700);

    // The display number is picked here, under a lock that every network
    // namespace sees. Xvfb's own pick (-displayfd alone) only tries the
    // abstract socket of its namespace, so a test in a namespace of its own
    // would take a number in use and replace that display's socket file.
    // Numbers from 100 on stay clear of a developer's own displays.
    int number_taken = -1;
    for (int n = 100; n < 1000 && display_lock_ < 0; ++n) {
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;  // a real server
      const int fd = ::open(("/tmp/kv-test-display-" + std::to_string(n) + ".lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      display_lock_ = fd;
      number_taken = n;
    }
    if (display_lock_ < 0) {
      why = "no free display number";
      return false;
    }
    const auto number = start_reporting(xvfb_,
                                        {"Xvfb", ":" + std::to_string(number_taken), "-displayfd", "3",
                                         "-nolisten", "tcp", "-nolock", "-noreset", "-screen", "0",
                                         "1280x800x24"},
                                        r / "xvfb.log", why);
    if (!number) return false;
    display_ = ":" + *number;

    // The session bus's own settings, without its service folders: nothing
    // is started on demand (an accessibility bus, dconf), so the daemon is
    // the bus's only process.
    {
      std::ofstream conf(r / "session.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path="
           << (r / "bus").string()
           << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n";
    }
    const auto address = start_reporting(dbus_,
                                         {"dbus-daemon", "--config-file=" + (r / "session.conf").string(),
                                          "--nofork", "--nosyslog", "--print-address=3"},
                                         r / "dbus.log", why);
    if (!address) return false;
    bus_ = *address;
    return true;
  }

  // Starts a server that reports its address as one line on fd 3.
  std::optional<std::string> start_reporting(Child& child, const std::vector<std::string>& args,
                                             const std::filesystem::path& log, std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why = "pipe";
      return std::nullopt;
    }
    child = Child::spawn(args, environment(), log, fds[1]);
    ::close(fds[1]);
    auto line = read_line(fds[0], std::chrono::seconds(60));  // a loaded machine starts servers slowly
    ::close(fds[0]);
    if (!child || !line || line->empty()) {
      why = args[0] + " did not start:\n" + read_text(log);
      return std::nullopt;
    }
    return line;
  }

  TempDir dir_;
  int display_lock_ = -1;
  Child xvfb_;
  Child dbus_;
  std::string display_;
  std::string bus_;
};

}  // namespace kv::test
