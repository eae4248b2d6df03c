/*
 * Checks how serial device nodes are given stable COM numbers. A call to assign() takes the nodes
 * present now and returns a map from number to node name, while the link between adapter and
 * number is remembered in memory and in a JSON file. Building a new ComNumbers on the same file
 * stands for a restart. The steps of a test build on one another, so their order matters.
 */
#include "devices/linux/com_numbers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Numbers = std::map<unsigned, std::string>;

SerialNode usb(std::string node, std::string adapter) { return {std::move(node), std::move(adapter)}; }
// A node without an adapter name has nothing to be remembered by, so its number comes from the
// node name alone.
SerialNode bare(std::string node) { return {std::move(node), std::nullopt}; }

// A missing file reads as an empty string, which then fails the search in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each step lists the nodes present; a restart reads the numbers back from
// the file, as the next run of the agent does.
TEST(ComNumbers, AnAdapterKeepsItsNumberAcrossReplugsAndRestarts) {
  struct Step {
    const char* what;
    bool restart;
    std::vector<SerialNode> nodes;
    Numbers expected;
  };
  const std::string a = "by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string b = "by-id/usb-FTDI_FT232R_USB_UART_B1234567-if00-port0";
  const std::string c = "by-path/pci-0000:00:14.0-usb-0:3:1.0-port0";
  const std::string d = "by-id/usb-Arduino_Uno_7563331-if00";
  // New adapters are numbered from 33 in order of adapter name, not of listing. Board ports count
  // from 1, so ttyS4 is 5, and ACM adapters start at 65 whatever their node number. In the last
  // step ttyUSB5 gets 33 + 5 = 38, ttyUSB0 gets nothing because 33 is still kept for an absent
  // adapter, and ttyUSB40 would land on 73, beyond the range that ends at 64.
  const Step steps[] = {
      {.what = "first seen",
       .restart = false,
       .nodes = {usb("ttyUSB1", b), usb("ttyUSB0", a)},
       .expected = {{33, "ttyUSB0"}, {34, "ttyUSB1"}}},
      {.what = "the kernel swaps them on a reboot",
       .restart = true,
       .nodes = {usb("ttyUSB0", b), usb("ttyUSB1", a)},
       .expected = {{33, "ttyUSB1"}, {34, "ttyUSB0"}}},
      {.what = "one unplugged: its number is not handed out",
       .restart = false,
       .nodes = {usb("ttyUSB0", b), usb("ttyUSB1", c)},
       .expected = {{34, "ttyUSB0"}, {35, "ttyUSB1"}}},
      {.what = "plugged back in",
       .restart = true,
       .nodes = {usb("ttyUSB2", a), usb("ttyUSB0", b), usb("ttyUSB1", c)},
       .expected = {{33, "ttyUSB2"}, {34, "ttyUSB0"}, {35, "ttyUSB1"}}},
      {.what = "board ports are fixed, ACM has its own range",
       .restart = false,
       .nodes = {bare("ttyS0"), bare("ttyS4"), usb("ttyACM3", d)},
       .expected = {{1, "ttyS0"}, {5, "ttyS4"}, {65, "ttyACM3"}}},
      {.what = "without a udev name the fixed number, unless an adapter holds it",
       .restart = false,
       .nodes = {bare("ttyUSB0"), bare("ttyUSB5"), bare("ttyUSB40")},
       .expected = {{38, "ttyUSB5"}}},
  };
  test::TempDir dir;
  const fs::path file = dir / "com-ports.json";
  auto numbers = std::make_unique<ComNumbers>(file);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.restart) numbers = std::make_unique<ComNumbers>(file);
    EXPECT_EQ(numbers->assign(s.nodes), s.expected);
  }
  const std::string saved = read(file);
  // This adapter was absent from the last two steps, yet its entry must still be in the file.
  EXPECT_NE(saved.find("\"adapter\": \"" + c + "\""), std::string::npos) << saved;
}

// The adapters come one at a time through the same node, filling 33 to 64 and leaving all but the
// last absent. Adapter 101, holder of 34, has then been away longest among those not plugged in.
TEST(ComNumbers, AFullRangeHandsOverTheNumberHeldLongestByAnAbsentAdapter) {
  test::TempDir dir;
  ComNumbers numbers(dir / "com-ports.json");
  for (int i = 0; i < 32; ++i) {
    const SerialNode one = usb("ttyUSB0", "by-id/adapter-" + std::to_string(100 + i));
    EXPECT_EQ(numbers.assign({&one, 1}), (Numbers{{33u + static_cast<unsigned>(i), "ttyUSB0"}}));
  }
  // COM33's adapter is plugged in, so the oldest absent one gives up COM34.
  const SerialNode now[] = {usb("ttyUSB0", "by-id/adapter-100"), usb("ttyUSB1", "by-id/adapter-new")};
  EXPECT_EQ(numbers.assign(now), (Numbers{{33, "ttyUSB0"}, {34, "ttyUSB1"}}));
}

TEST(ComNumbers, UnreadableOrUnsavedFilesLoseNoNumberInUse) {
  test::TempDir dir;
  // A damaged file starts afresh and is written over.
  std::ofstream(dir / "com-ports.json") << "{\"ports\": [";
  ComNumbers fresh(dir / "com-ports.json");
  const SerialNode a[] = {usb("ttyUSB3", "by-id/usb-A")};
  EXPECT_EQ(fresh.assign(a), (Numbers{{33, "ttyUSB3"}}));
  EXPECT_EQ(ComNumbers(dir / "com-ports.json").assign(a), (Numbers{{33, "ttyUSB3"}}));

  // Where the file cannot be written, the numbers hold for this run and the
  // save is tried again.
  std::ofstream(dir / "blocked") << "a file where the folder should be";
  ComNumbers blocked(dir / "blocked" / "com-ports.json");
  const SerialNode two[] = {usb("ttyUSB0", "by-id/usb-B"), usb("ttyUSB1", "by-id/usb-A")};
  // usb-A gets the lower number although it sits on the higher node, which shows again that the
  // adapter name decides.
  EXPECT_EQ(blocked.assign(two), (Numbers{{33, "ttyUSB1"}, {34, "ttyUSB0"}}));
  EXPECT_EQ(blocked.assign(two), (Numbers{{33, "ttyUSB1"}, {34, "ttyUSB0"}}));
  fs::remove(dir / "blocked");
  EXPECT_EQ(blocked.assign(two), (Numbers{{33, "ttyUSB1"}, {34, "ttyUSB0"}}));
  // The assignment did not change between the calls, so the file exists only if a failed save is
  // remembered and repeated, creating the folder too.
  EXPECT_TRUE(fs::exists(dir / "blocked" / "com-ports.json"));
}

}  // namespace
}  // namespace kv
