/*
 * Checks how a string of name=path entries becomes the map of port overrides.
 */
#include "devices/linux/serial_overrides.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SerialPortOverrides, Table) {
  using Map = std::map<std::string, std::string, std::less<>>;
  // The first = splits an entry, a repeated name keeps its last path, and malformed entries vanish
  // without an error, even " COM5" for its leading space.
  const std::pair<std::string, Map> cases[] = {
      {"COM3=/dev/pts/4;COM7=/dev/pts/9", {{"COM3", "/dev/pts/4"}, {"COM7", "/dev/pts/9"}}},
      {"COM3=/dev/pts/4;", {{"COM3", "/dev/pts/4"}}},
      {"COM3=/a;COM3=/b", {{"COM3", "/b"}}},
      {"com12=/dev/pts/1", {{"com12", "/dev/pts/1"}}},
      {"COM3=/dev/pts/4=x", {{"COM3", "/dev/pts/4=x"}}},
      {"COM0=/a;LPT1=/b;COM3;COM4=;=/c; COM5=/d", {}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_serial_port_overrides(text), want) << text;
}

}  // namespace
}  // namespace kv
