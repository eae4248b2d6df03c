// Polls and the window read on real ports: the Linux serial layer over a
// pseudo-terminal with a scale emulator on the far end, and HID scales over
// the fake HID library.
#include <gtest/gtest.h>

#include <thread>

#include "devices/linux/fake_hid.h"
#include "devices/linux/linux_backend.h"
#include "devices/pty.h"
#include "scale/emulator_program.h"
#include "scale/protocols.h"
#include "scale/scale_emulator.h"
#include "scale/test_bytes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ScaleEmulator;

// Opens serial and HID scales through the same calls the station uses, polls them, and compares
// both the reading and the traffic it took to get it. In the serial tests a script plays the scale
// on the master end of a pseudo-terminal while the backend maps COM3 to the other end, so what the
// emulator received shows what the poll sent. The HID tests queue reports in the fake library
// before opening, then check the timeout of every read. A poll result has two layers: an error
// when the port failed, otherwise a value that may hold no reading.
constexpr auto kLive = 400ms;

// The device id must name the COM3 entry of com_port_paths, or the backend has no path to open.
// The defaults are 7 data bits with even parity; tests that need 8 without parity pass both.
ScaleRole serial_role(ScaleProtocol protocol, std::uint8_t data_bits = 7, Parity parity = Parity::Even) {
  ScaleRole r;
  r.device_id = "com:COM3";
  r.protocol = protocol;
  r.baud = 9600;
  r.data_bits = data_bits;
  r.parity = parity;
  r.stop_bits = 1;
  return r;
}

class SerialScale : public ::testing::Test {
 protected:
  // A failed open is recorded and gives null, so a caller that dereferences the port should assert
  // it first. The port is moved out and outlives the link object it came in.
  std::unique_ptr<ScalePort> open(const ScaleRole& r) {
    auto link = open_scale_link(backend_, r);
    EXPECT_TRUE(link) << link.error().text;
    return link ? std::move(link->scale_port) : nullptr;
  }

  // Must stay declared before backend_, whose initializer reads pty_.path(); members are
  // initialized in declaration order.
  test::Pty pty_;
  LinuxBackend backend_{LinuxBackendOptions{.com_port_paths = {{"COM3", pty_.path()}}}};
  SystemClock clock_;
};

TEST_F(SerialScale, EachProtocolReadsItsEmulator) {
  struct Case {
    ScaleProtocol protocol;
    std::string frame;
    PolledReading want;
    std::string sent;
  };
  // `sent` is everything the scale should receive. CAS takes two steps, 0x05 and then, once
  // acknowledged, 0x11; a continuous scale is sent nothing. Its bare "1.250 kg" states no
  // stability, so the reading is stable with the second flag false.
  const Case cases[] = {
      {ScaleProtocol::Toledo8217, "01.234", {{1.234, ScaleUnit::Lb, true}, true}, "W"},
      {ScaleProtocol::CasPd2, "S  1.250kg", {{1.25, ScaleUnit::Kg, true}, true}, "\x05\x11"},
      {ScaleProtocol::CasPd2, "U- 0.400kg", {{-0.4, ScaleUnit::Kg, false}, true}, "\x05\x11"},
      {ScaleProtocol::Continuous, "1.250 kg", {{1.25, ScaleUnit::Kg, true}, false}, ""},
      {ScaleProtocol::CommandP, "ST,GS,+  2.000kg", {{2.0, ScaleUnit::Kg, true}, true}, "P"},
  };
  // The cases share one pseudo-terminal, so each pass destroys its port and then its emulator
  // before the next pair starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ScaleEmulator scale(pty_.master(), {.protocol = c.protocol, .frame = c.frame});
    auto port = open(serial_role(c.protocol));
    ASSERT_TRUE(port);
    const PollResult got = poll_scale(*port, c.protocol, clock_, kLive);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, c.want);
    EXPECT_EQ(scale.received(), test::bytes(c.sent));
  }
}

// A missing acknowledgement is silence, not a port failure: the poll succeeds without a reading,
// and 0x11 is never sent.
TEST_F(SerialScale, CasWithoutAcknowledgeGivesNoReadingAndNoRequest) {
  ScaleEmulator scale(pty_.master(),
                      {.protocol = ScaleProtocol::CasPd2, .frame = "S  1.250kg", .acknowledges = false});
  auto port = open(serial_role(ScaleProtocol::CasPd2));
  const PollResult got = poll_scale(*port, ScaleProtocol::CasPd2, clock_, 200ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  // Compared before probe_cas runs, because the probe talks to the same emulator and could add to
  // what it received.
  EXPECT_EQ(scale.received(), test::bytes("\x05"));
  EXPECT_FALSE(probe_cas(*port, clock_, 200ms));
}

TEST_F(SerialScale, TheRoleSettingsReachThePort) {
  const SerialSettings eight_none{.baud_rate = 9600, .data_bits = 8, .stop_bits = 1, .parity = Parity::None};
  // The emulator answers only at 8 data bits without parity, so a reading proves that the role's
  // settings were applied to the port.
  ScaleEmulator scale(pty_.master(),
                      {.protocol = ScaleProtocol::Toledo8217, .frame = "01.000", .only_at = eight_none});
  {
    // Wrong settings must look like silence. The inner scope closes this port before the same path
    // is opened again with the right ones.
    auto port = open(serial_role(ScaleProtocol::Toledo8217, 7, Parity::Even));
    EXPECT_FALSE(probe_with_command(*port, kToledoRequest, clock_, 200ms, parse_toledo_buffer));
  }
  auto port = open(serial_role(ScaleProtocol::Toledo8217, 8, Parity::None));
  EXPECT_TRUE(scale.port_set_to(eight_none));
  EXPECT_TRUE(probe_with_command(*port, kToledoRequest, clock_, kLive, parse_toledo_buffer));
}

// An unplugged scale ends every protocol's poll with the port's error, so
// that the station drops its link and opens the port again.
TEST_F(SerialScale, AnUnpluggedPortFailsEveryPoll) {
  for (ScaleProtocol protocol :
       {ScaleProtocol::Toledo8217, ScaleProtocol::CasPd2, ScaleProtocol::Continuous, ScaleProtocol::CommandP}) {
    // Closing the master ends the pair for good, so each protocol gets its own pseudo-terminal and
    // backend instead of the fixture's.
    test::Pty pty;
    LinuxBackend backend(LinuxBackendOptions{.com_port_paths = {{"COM3", pty.path()}}});
    auto link = open_scale_link(backend, serial_role(protocol));
    ASSERT_TRUE(link);
    // The link is already open here, so the failure has to come from the poll and not from
    // opening.
    pty.close_master();
    const PollResult got = poll_scale(*link->scale_port, protocol, clock_, kLive);
    ASSERT_FALSE(got) << enum_name(protocol);
    EXPECT_EQ(got.error(), "El puerto se desconectó.");
    // The probe has no error to return: on the dead port it just finds no reading.
    EXPECT_FALSE(probe_with_command(*link->scale_port, kToledoRequest, clock_, kLive, parse_toledo_buffer));
  }
}

TEST_F(SerialScale, ASilentPortEndsAfterItsWindow) {
  auto port = open(serial_role(ScaleProtocol::Continuous));
  const auto start = std::chrono::steady_clock::now();
  // The predicate would stop at the first bytes, but no emulator is running, so only the end of
  // the window can finish the read.
  const WindowRead got = window_read(*port, clock_, 300ms, [](auto) { return true; });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_FALSE(got.error);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 1s);  // it ends; how closely is a matter for the benchmarks
}

TEST_F(SerialScale, AChattyPortStopsAtTheCap) {
  ScaleEmulator scale(pty_.master(),
                      {.protocol = ScaleProtocol::Continuous, .frame = "ST,GS,+  1.000kg", .period = 0ms});
  auto port = open(serial_role(ScaleProtocol::Continuous));
  // With a predicate that never accepts and a window of 20 s, the cap is what has to stop the
  // read. The bounds below let the last read overshoot the cap by up to one buffer.
  const WindowRead got = window_read(*port, clock_, 20s, [](auto) { return false; });
  EXPECT_FALSE(got.error);
  EXPECT_GT(got.bytes.size(), kWindowReadCap);
  EXPECT_LE(got.bytes.size(), kWindowReadCap + kWindowReadBuffer);
}

TEST_F(SerialScale, APrintKeyScaleSendsOneLinePerPress) {
  ScaleEmulator scale(pty_.master(), {.protocol = ScaleProtocol::PrintKey, .frame = "US,GS,  1.500kg"});
  auto port = open(serial_role(ScaleProtocol::PrintKey));
  scale.press_print();
  // The predicate stops at the line end. It relies on being asked only when bytes are present,
  // since back() on an empty span is undefined.
  WindowRead got = window_read(*port, clock_, 2s,
                               [](std::span<const std::uint8_t> b) { return b.back() == '\n'; });
  EXPECT_EQ(take_complete_lines(got.bytes), std::vector<std::string>{"US,GS,  1.500kg"});
  // A second window stays empty, which shows that one press sent one line and nothing repeats it.
  EXPECT_TRUE(window_read(*port, clock_, 100ms, [](auto) { return true; }).bytes.empty());
}

// The emulator as a program, for tests that drive the agent from outside.
TEST(ScaleEmulatorProgram, ServesAScaleOnThePathItPrints) {
  test::EmulatorProgram scale({"commandP", "ST,GS,+  0.750kg"});
  {
    // The link lives in this inner scope so that it is closed before the program's exit status is
    // read.
    LinuxBackend backend(LinuxBackendOptions{.com_port_paths = {{"COM3", scale.path()}}});
    auto link = open_scale_link(backend, serial_role(ScaleProtocol::CommandP, 8, Parity::None));
    ASSERT_TRUE(link) << link.error().text;
    SystemClock clock;
    PollResult got = poll_scale(*link->scale_port, ScaleProtocol::CommandP, clock, kLive);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->reading, (ScaleReading{0.75, ScaleUnit::Kg, true}));
    scale.command("frame ST,GS,+  1.500kg");
    // The command reaches the emulator a moment later: poll until it tells.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Also ends on a port error or a poll without a reading; the assertion after the loop tells
    // those apart from success. The deadline keeps a lost command from looping forever.
    while (got && *got && (*got)->reading.weight != 1.5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      got = poll_scale(*link->scale_port, ScaleProtocol::CommandP, clock, kLive);
    }
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->reading.weight, 1.5);
  }
  EXPECT_EQ(scale.exit_status(), 0);
}

class HidScale : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/dev/hidraw3";
  // One device whose two ids match those passed to open_hid_scale; it has no serial number, and
  // none is asked for.
  void SetUp() override { api_.set_devices({{kPath, 0x0eb8, 0xf000, 0x8D, std::nullopt, "Balanza"}}); }
  std::unique_ptr<ScalePort> open() {
    auto port = open_hid_scale(api_, 0x0eb8, 0xf000, std::nullopt);
    EXPECT_TRUE(port) << port.error();
    return port ? std::move(*port) : nullptr;
  }

  FakeHidApi api_;
  SystemClock clock_;
};

const std::vector<std::uint8_t> kZero = {0x03, 0x02, 0x03, 0xFD, 0x00, 0x00};
const std::vector<std::uint8_t> kMoving = {0x03, 0x03, 0x03, 0xFD, 0x10, 0x02};
// The poll tests expect this report to read as a stable 1.234 kg.
const std::vector<std::uint8_t> kItem = {0x03, 0x04, 0x03, 0xFD, 0xD2, 0x04};

// While the link stays open the kernel keeps the scale's reports; the poll
// must answer the newest, not "stable 0" from before the item was placed.
TEST_F(HidScale, ThePollTakesTheNewestQueuedReport) {
  api_.script_reads(kPath, {{.report = kZero}, {.report = kMoving}, {.report = kItem}});
  auto port = open();
  const PollResult got = poll_scale(*port, ScaleProtocol::Hid, clock_, kLive);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->reading, (ScaleReading{1.234, ScaleUnit::Kg, true}));
  // Three reads with timeout 0 take the queued reports and a fourth finds the queue empty. A
  // report is already in hand by then, so no read may wait.
  EXPECT_EQ(api_.read_timeouts(kPath), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(HidScale, ThePollWaitsOnlyWhenNothingIsQueued) {
  api_.script_reads(kPath, {{.delay_ms = 150, .report = kItem}});
  auto port = open();
  const PollResult got = poll_scale(*port, ScaleProtocol::Hid, clock_, kLive);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->reading.weight, 1.234);
  // The first read does not wait and finds nothing, because the report comes after 150 ms. The
  // second may wait for the whole window, the 400 ms of kLive.
  EXPECT_EQ(api_.read_timeouts(kPath), (std::vector<int>{0, 400}));

  // The script is used up, so this poll runs out: a success without a reading, not an error.
  const PollResult silent = poll_scale(*port, ScaleProtocol::Hid, clock_, kLive);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);
}

TEST_F(HidScale, AReadFailureEndsThePoll) {
  // The error comes after a good report. The poll must return the error and not fall back on the
  // report it already took.
  api_.script_reads(kPath, {{.report = kZero}, {.error = "La balanza USB se desconectó."}});
  auto port = open();
  const PollResult got = poll_scale(*port, ScaleProtocol::Hid, clock_, kLive);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "La balanza USB se desconectó.");
}

}  // namespace
}  // namespace kv
