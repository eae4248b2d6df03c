// A private cupsd for tests, in a temporary folder: its own configuration,
// spool, logs and backend folder, listening only on a Unix socket, with no
// browsing, no DNS-SD and no web interface. The system's cupsd, /etc/cups and
// /var/spool/cups are never touched. Its one backend, "kvtest", is a script:
//   kvtest://capture/PORT   sends the document to 127.0.0.1:PORT
//   kvtest://state/REASON   reports "STATE: +REASON", then keeps the job busy
//   kvtest://disconnected/x reports a printer that is not connected, as the
//                           ipp backend does, then keeps the job busy
//   kvtest://hang/x         says the printer cannot be reached, keeps busy
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

// Runs a cupsd child process from configuration and a backend script written into a temporary
// folder, and lets tests drive it and read its logs. start() builds the object and calls boot(),
// which writes the files, spawns the daemon and polls its socket until a connection succeeds.
// admin() and add_queue() then run the CUPS tools against that socket, and their output gathers in
// admin.log, which error_log() appends to the daemon's own log. pid_ ties the steps together: it
// is above zero while there is a child to stop and reap.
extern char** environ;

namespace kv::test {

// Absolute paths, because posix_spawn does not search PATH.
inline constexpr const char* kCupsd = "/usr/sbin/cupsd";
inline constexpr const char* kLpadmin = "/usr/sbin/lpadmin";

// Runs a program with a fixed argv (no shell); answers its exit code.
inline int run_program(const std::vector<std::string>& args, const std::filesystem::path& output) {
  // The pointers refer to the strings in `args`, which must stay unchanged until posix_spawn
  // returns. `args` must hold at least the program's path, since argv[0] is what gets run.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND lets the output of successive commands pile up in one file. Descriptor 1 has to be
  // opened before the next action copies it to 2, so that stderr lands in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, and with no child made there is nothing to wait
  // for.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and gives -1, which cannot be mistaken for a real
  // code (0 to 255).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestCupsd {
 public:
  [[nodiscard]] static bool available() { return ::access(kCupsd, X_OK) == 0 && ::access(kLpadmin, X_OK) == 0; }

  // Starts cupsd and waits until its socket accepts; nullptr (with the
  // reason in `why`) when it did not come up.
  static std::unique_ptr<TestCupsd> start(std::string& why) {
    // The constructor is private, so std::make_unique could not call it.
    auto d = std::unique_ptr<TestCupsd>(new TestCupsd());
    // Returning here destroys the object, and the destructor stops a cupsd that was spawned but
    // did not accept in time.
    if (!d->boot(why)) return nullptr;
    return d;
  }

  ~TestCupsd() {
    // Zero means that nothing was spawned or that the child was already reaped; kill() with pid 0
    // would signal the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // 100 polls of 50 ms give cupsd about 5 seconds to end by itself before SIGKILL; the last
      // waitpid then reaps it so that no zombie stays behind.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  [[nodiscard]] std::string socket_path() const { return (dir_.path() / "cups.sock").string(); }

  // lpadmin/cupsdisable/… against this cupsd; true on exit code 0.
  bool admin(std::vector<std::string> args) {
    // The server option goes right after the program name, ahead of the caller's options:
    // {lpadmin, -p, q} becomes {lpadmin, -h, SOCKET, -p, q}. `args` must not be empty.
    args.insert(args.begin() + 1, {"-h", socket_path()});
    return run_program(args, dir_ / "admin.log") == 0;
  }
  bool add_queue(const std::string& name, const std::string& uri) {
    // The place of -E matters to lpadmin: after -p it enables the queue and makes it accept jobs,
    // while before -p it asks for encryption.
    return admin({kLpadmin, "-p", name, "-E", "-v", uri});
  }

  [[nodiscard]] std::string error_log() const {
    return read(dir_ / "log" / "error_log") + read(dir_ / "admin.log");
  }

 private:
  TestCupsd() = default;

  static std::string read(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, so error_log() also works before
    // either log exists.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set. The explicit chmod makes the mode independent of the umask.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }

  bool boot(std::string& why) {
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    // cupsd drops to user lp for its children: they need to reach the folder.
    ::chmod(root.c_str(), 0755);
    // "bin" is listed as well as "bin/backend" because the chmod touches just the folder named,
    // not the parents that create_directories makes.
    for (const char* sub : {"root", "spool", "cache", "state", "tmp", "log", "bin", "bin/backend"}) {
      fs::create_directories(root / sub);
      ::chmod((root / sub).c_str(), 0755);
    }
    // ServerBin will point at this bin folder, so cupsd looks there for its helpers: the daemon
    // programs come from the system through the link, while the backend folder holds the script
    // alone.
    fs::create_directory_symlink("/usr/lib/cups/daemon", root / "bin" / "daemon");
    write(root / "bin" / "backend" / "kvtest", R"(#!/bin/bash
if [ $# -eq 0 ]; then echo 'direct kvtest "Unknown" "Test backend"'; exit 0; fi
uri="${DEVICE_URI#kvtest://}"
mode="${uri%%/*}"
arg="${uri#*/}"
file="${6:-/dev/stdin}"
case "$mode" in
  capture)
    exec 3<>"/dev/tcp/127.0.0.1/$arg" || exit 1
    cat "$file" >&3
    exec 3>&-
    exit 0;;
  state)
    echo "STATE: +$arg" >&2
    cat "$file" > /dev/null
    sleep 60
    exit 0;;
  disconnected)
    echo "STATE: +offline-report" >&2
    echo "INFO: The printer is not connected." >&2
    cat "$file" > /dev/null
    sleep 60
    exit 0;;
  hang)
    echo "WARNING: The printer is unreachable at this time." >&2
    sleep 60
    exit 1;;
esac
exit 1
)",
          0755);
    const std::string r = root.string();
    write(root / "cupsd.conf",
          "LogLevel debug\n"
          "Listen " +
              socket_path() +
              "\n"
              "Browsing Off\n"
              "BrowseLocalProtocols none\n"
              "DefaultAuthType None\n"
              "WebInterface No\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // Each path is set explicitly, since a directive left out would fall back to cupsd's built-in
    // default outside this folder.
    write(root / "cups-files.conf", "ServerRoot " + r +
                                        "/root\n"
                                        "RequestRoot " +
                                        r +
                                        "/spool\n"
                                        "CacheDir " +
                                        r +
                                        "/cache\n"
                                        "StateDir " +
                                        r +
                                        "/state\n"
                                        "TempDir " +
                                        r +
                                        "/tmp\n"
                                        "ServerBin " +
                                        r +
                                        "/bin\n"
                                        "ErrorLog " +
                                        r +
                                        "/log/error_log\n"
                                        "AccessLog " +
                                        r +
                                        "/log/access_log\n"
                                        "PageLog " +
                                        r +
                                        "/log/page_log\n"
                                        "Printcap " +
                                        r +
                                        "/printcap\n"
                                        "User lp\nGroup lp\nSystemGroup root\n");
    // -f keeps cupsd in the foreground, so the spawned pid stays the daemon's own and waitpid and
    // kill reach it.
    const std::vector<std::string> args = {kCupsd, "-f", "-c", r + "/cupsd.conf", "-s", r + "/cups-files.conf"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = r + "/log/cupsd.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, kCupsd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the pid's value is unspecified; zero keeps the destructor from
      // signalling it.
      pid_ = 0;
      why = "no se pudo lanzar cupsd";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has reaped the child, so its pid may be reused and must not be signalled
        // later.
        pid_ = 0;
        why = "cupsd ended at start:\n" + read(out) + error_log();
        return false;
      }
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ stays set here because cupsd is still running; the destructor ends it.
    why = "cupsd socket never accepted:\n" + error_log();
    return false;
  }

  [[nodiscard]] bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = socket_path();
    // The path needs room for its final NUL, which the zeroed struct supplies: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof sa.sun_path) {
      ::close(fd);
      return false;
    }
    std::copy(path.begin(), path.end(), sa.sun_path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  // Members are destroyed after the destructor's body, so cupsd has ended before its folder object
  // goes.
  TempDir dir_;
  pid_t pid_ = 0;
};

}  // namespace kv::test
