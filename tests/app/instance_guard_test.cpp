// The single-instance guard in one process: the first holder of the lock
// serves on a GLib main context of the test's own, and later launches are
// played by a second guard, by raw sockets, or by a child of another user.
#include "app/instance_guard.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EnvLookup runtime_dir(const fs::path& dir) {
  return [dir](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return dir.string();
    return std::nullopt;
  };
}

// A first copy serving on its own main context, and what it was handed.
class Guard : public ::testing::Test {
 protected:
  Guard() {
    ::chmod(dir_.path().c_str(), 0700);
    auto folder = instance_folder(runtime_dir(dir_.path()), ::getuid());
    EXPECT_TRUE(folder) << folder.error();
    folder_ = folder.value_or(fs::path());
    auto guard = InstanceGuard::acquire(folder_);
    EXPECT_TRUE(guard) << guard.error();
    first_ = std::move(*guard);
    EXPECT_TRUE(first_->first());
  }
  ~Guard() override {
    first_.reset();
    g_main_context_unref(context_);
  }

  void serve() {
    first_->serve(context_, [this](std::string id) { launches_.push_back(std::move(id)); });
  }
  // Runs the context until `done` or the time is up.
  template <class F>
  bool turn_until(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A second launch on a thread of its own, as the program makes it.
  std::thread hand_over(std::string id) {
    auto second = InstanceGuard::acquire(folder_);
    EXPECT_TRUE(second && !(*second)->first());
    return std::thread([s = std::shared_ptr<InstanceGuard>(std::move(*second)), id] { s->hand_over(id); });
  }

  test::TempDir dir_;
  fs::path folder_;
  std::unique_ptr<InstanceGuard> first_;
  GMainContext* context_ = g_main_context_new();
  std::vector<std::string> launches_;
};

int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(Guard, ASecondLaunchHandsItsStartupIdToTheFirst) {
  serve();
  std::thread second = hand_over("launcher-7_TIME99");
  EXPECT_TRUE(turn_until([&] { return !launches_.empty(); }));
  second.join();
  EXPECT_EQ(launches_, std::vector<std::string>{"launcher-7_TIME99"});

  // Without one, the window is still asked for.
  std::thread third = hand_over("");
  EXPECT_TRUE(turn_until([&] { return launches_.size() == 2; }));
  third.join();
  EXPECT_EQ(launches_.back(), "");
}

// The second launch comes while the first is still starting: it has the
// lock, and its loop runs a moment later.
TEST_F(Guard, ASecondLaunchWaitsForTheFirstToServe) {
  std::thread second = hand_over("id");
  std::this_thread::sleep_for(300ms);
  serve();
  EXPECT_TRUE(turn_until([&] { return !launches_.empty(); }));
  second.join();
}

TEST_F(Guard, OnlyAWellFormedMessageCounts) {
  serve();
  struct Case {
    std::string sent;
    std::optional<std::string> handed;  // none: dropped, no "ok"
  };
  const Case cases[] = {
      {"show\n", ""},
      {"show\nlauncher-1_TIME2\n", "launcher-1_TIME2"},
      {"show", std::nullopt},
      {"shw\n", std::nullopt},
      {"show\nid without end", std::nullopt},
      {"show\nbad\x01id\n", std::nullopt},
      {"show\n" + std::string(300, 'a') + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    launches_.clear();
    const int fd = connect_to(folder_ / "instance.sock");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    std::atomic<bool> ended = false;
    std::thread reader([&] {
      answer = read_to_end(fd);
      ended = true;
    });
    // The connection ends either way: answered, or dropped.
    EXPECT_TRUE(turn_until([&] { return ended.load(); })) << c.sent;
    reader.join();
    ::close(fd);
    if (c.handed) {
      EXPECT_EQ(answer, "ok") << c.sent;
      EXPECT_EQ(launches_, std::vector<std::string>{*c.handed}) << c.sent;
    } else {
      EXPECT_EQ(answer, "") << c.sent;
      EXPECT_TRUE(launches_.empty()) << c.sent;
    }
  }
}

// The folder is 0700, so another user cannot reach the socket; a peer that
// does all the same (root acting as another user) is not listened to.
TEST_F(Guard, APeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  serve();
  int answer_pipe[2];
  ASSERT_EQ(::pipe2(answer_pipe, O_CLOEXEC), 0);
  const std::string socket_path = (folder_ / "instance.sock").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user, who keeps root's file access only to reach the socket.
    if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)!::write(fd, "show\n", 5);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    (void)!::write(answer_pipe[1], n > 0 ? buf : "", n > 0 ? static_cast<std::size_t>(n) : 0);
    ::_exit(0);
  }
  ::close(answer_pipe[1]);
  int status = 0;
  EXPECT_TRUE(turn_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not connect";
  EXPECT_EQ(read_to_end(answer_pipe[0]), "");
  ::close(answer_pipe[0]);
  turn_until([] { return false; }, 100ms);
  EXPECT_TRUE(launches_.empty());

  // The guard still serves its own user.
  std::thread second = hand_over("x");
  EXPECT_TRUE(turn_until([&] { return !launches_.empty(); }));
  second.join();
}

// Out of descriptors, accepting fails; it goes on once there are some again.
TEST_F(Guard, AcceptingOutlivesALackOfDescriptors) {
  serve();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::thread second = hand_over("x");  // connects at once: the socket listens
  std::this_thread::sleep_for(200ms);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  turn_until([] { return false; }, 300ms);  // accept fails meanwhile
  EXPECT_TRUE(launches_.empty());
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(turn_until([&] { return !launches_.empty(); }));
  second.join();
}

TEST(InstanceFolder, MustBeOursWithMode0700) {
  test::TempDir dir;
  const fs::path folder = dir / "kavri-veveruv";
  auto made = instance_folder(runtime_dir(dir.path()), ::getuid());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(instance_folder(runtime_dir(dir.path()), ::getuid()));  // there already

  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(instance_folder(runtime_dir(dir.path()), ::getuid()));
  ::chmod(folder.c_str(), 0700);
  EXPECT_FALSE(instance_folder(runtime_dir(dir.path()), ::getuid() + 1));  // not that user's

  // A link to a fitting folder is not the folder.
  test::TempDir other;
  fs::create_directory(other / "real");
  ::chmod((other / "real").c_str(), 0700);
  fs::create_directory_symlink(other / "real", other / "kavri-veveruv");
  EXPECT_FALSE(instance_folder(runtime_dir(other.path()), ::getuid()));
}

}  // namespace
}  // namespace kv
