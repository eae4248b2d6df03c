// Runs a test inside a user and network namespace of its own (unshare -rn),
// with loopback up, so that it can use fixed ports and reach nothing but
// itself. The test binary runs again inside, filtered to the one test.
//
//   TEST(Program, ListensOnFixedPorts) {
//     KV_TEST_IN_OWN_NETNS();
//     … runs inside the namespace …
//   }
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kv::test {

enum class NetnsStage { Inside, RanInside, Unavailable };

inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline NetnsStage run_in_own_netns() {
  if (std::getenv("KV_TEST_IN_NETNS")) {
    EXPECT_TRUE(bring_loopback_up());
    return NetnsStage::Inside;
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return NetnsStage::Unavailable;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "KV_TEST_IN_NETNS=1 unshare -rn '" + self + "' --gtest_filter='" +
                          info->test_suite_name() + "." + info->name() + "'";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "the test failed inside its network namespace (its output is above)";
  return NetnsStage::RanInside;
}

#define KV_TEST_IN_OWN_NETNS()                                                                \
  switch (::kv::test::run_in_own_netns()) {                                                   \
    case ::kv::test::NetnsStage::Unavailable:                                                 \
      GTEST_SKIP() << "needs a network namespace of its own, and unshare -rn does not work here"; \
    case ::kv::test::NetnsStage::RanInside:                                                   \
      return;                                                                                 \
    case ::kv::test::NetnsStage::Inside:                                                      \
      break;                                                                                  \
  }

}  // namespace kv::test
