// Running one test in a network namespace of its own, so that it can shape
// loopback (here: MTU 1500, as a real network has) without touching the
// machine's interfaces. The test binary runs itself again, for just that
// test, in a new user and network namespace:
//
//   TEST(Suite, Name) {
//     KV_RUN_IN_OWN_NETWORK_NAMESPACE();
//     ...  // runs only inside, with 127.0.0.1 up at MTU 1500
//   }
//
// Where namespaces cannot be made (a container without user namespaces),
// the test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

inline constexpr const char* kInOwnNetnsVariable = "KV_TEST_IN_OWN_NETNS";
// The exit code of a child that could not make its namespaces.
inline constexpr int kNoNamespaces = 77;

// The network namespace of the calling thread, as "net:[inode]".
[[nodiscard]] inline std::string current_network_namespace() {
  char buf[64] = {};
  const ssize_t n = ::readlink("/proc/thread-self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// True only in the run made for the test, and only when its namespace is
// not the one it was started from (the variable holds that one's name).
[[nodiscard]] inline bool in_own_network_namespace() {
  const char* started_in = std::getenv(kInOwnNetnsVariable);
  const std::string here = current_network_namespace();
  return started_in != nullptr && !here.empty() && here != started_in;
}

// Loopback up, at the MTU given; an empty text or the failure.
[[nodiscard]] inline std::string bring_up_loopback(int mtu) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  ifr.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) failure = std::string("SIOCSIFMTU: ") + std::strerror(errno);
  if (failure.empty() && ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
    failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (failure.empty() && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
    failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  ::close(s);
  return failure;
}

enum class NamespaceRun { Passed, Failed, Unavailable };

namespace detail {

// Async-signal-safe: runs between fork and exec.
inline bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

}  // namespace detail

// Runs the current test again in new user and network namespaces, this
// process's uid and gid mapped to root inside (or, for root where user
// namespaces are barred, in a new network namespace alone); waits for it.
[[nodiscard]] inline NamespaceRun rerun_current_test_in_own_network_namespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = "/proc/self/exe";
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kInOwnNetnsVariable) + "=" + current_network_namespace());
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe(self), filt(filter);
  char* argv[] = {exe.data(), filt.data(), nullptr};
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";

  const pid_t pid = ::fork();
  if (pid < 0) return NamespaceRun::Unavailable;
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      if (!detail::write_file("/proc/self/setgroups", "deny") ||
          !detail::write_file("/proc/self/uid_map", uid_map.c_str()) ||
          !detail::write_file("/proc/self/gid_map", gid_map.c_str())) {
        ::_exit(kNoNamespaces);
      }
    } else if (::unshare(CLONE_NEWNET) != 0) {  // root where user namespaces are barred
      ::_exit(kNoNamespaces);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) return NamespaceRun::Unavailable;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NamespaceRun::Passed : NamespaceRun::Failed;
}

}  // namespace kv::test

// Outside: runs this test again in its own namespaces and ends here with its
// result. Inside: checks that the namespace is not the one it was started
// from, brings loopback up at MTU 1500 and lets the test go on.
#define KV_RUN_IN_OWN_NETWORK_NAMESPACE()                                                                 \
  do {                                                                                                    \
    if (std::getenv(::kv::test::kInOwnNetnsVariable) == nullptr) {                                        \
      const auto run = ::kv::test::rerun_current_test_in_own_network_namespace();                         \
      if (run == ::kv::test::NamespaceRun::Unavailable) {                                                 \
        GTEST_SKIP() << "no se pueden crear espacios de nombres de usuario y de red en esta máquina";     \
      }                                                                                                   \
      EXPECT_EQ(run, ::kv::test::NamespaceRun::Passed) << "the test failed in its namespace (see above)"; \
      return;                                                                                             \
    }                                                                                                     \
    ASSERT_TRUE(::kv::test::in_own_network_namespace())                                                   \
        << "refusing to run outside a network namespace of its own";                                      \
    const std::string loopback = ::kv::test::bring_up_loopback(1500);                                     \
    ASSERT_EQ(loopback, "") << "loopback in the namespace";                                               \
  } while (false)
