// Listening for a scale that sends by itself: the checks and the settings
// cycle on the fake backend with a fake clock; PRINT presses, streams and
// wrong-baud noise on pseudo-terminals with scale emulators.
#include <gtest/gtest.h>

#include <thread>

#include "devices/linux/linux_backend.h"
#include "devices/pty.h"
#include "scale/scale_emulator.h"
#include "scale/scale_listening.h"
#include "scale/scale_station.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

ComPortInfo com(std::string name) { return ComPortInfo{std::move(name), "/dev/null", {}, {}}; }

// The baud rate alone does not tell the first two settings apart: both are 9600 and differ in
// framing.
std::vector<std::uint32_t> bauds_opened(const FakeBackend& fake) {
  std::vector<std::uint32_t> bauds;
  for (const auto& [name, settings] : fake.serial_opens()) bauds.push_back(settings.baud_rate);
  return bauds;
}

class Listen : public test::ScaleStation {};

// The seconds are checked before anything else, the busy test included.
TEST_F(Listen, RefusedRequests) {
  // Lower case here and COM1 in the request below: the comparison with printer ports ignores case.
  assign_printers("com:com1", std::nullopt);
  // Stays set through all the cases, so a field error instead of the busy error shows that the
  // request is checked first.
  v_->scale.detecting = true;
  struct Case {
    ListenRequest request;
    std::string_view field;
    std::string_view message;
  };
  // Both sides of the 1 to 30 range are tried, and 45 comes with a well-formed port, so the
  // seconds alone are at fault there. An id needs the com: prefix, so a bare COM3 is refused.
  const Case cases[] = {
      {{0, std::nullopt}, "seconds", "Se escucha entre 1 y 30 segundos."},
      {{31, std::nullopt}, "seconds", "Se escucha entre 1 y 30 segundos."},
      {{45, "com:COM3"}, "seconds", "Se escucha entre 1 y 30 segundos."},
      {{5, "win:Caja"}, "deviceId", "Ese no es un puerto serie (COM)."},
      {{5, "hid:0eb8:f000"}, "deviceId", "Ese no es un puerto serie (COM)."},
      {{5, "COM3"}, "deviceId", "Ese no es un puerto serie (COM)."},
      {{5, "com:COM1"}, "deviceId", "Ese puerto es de una impresora; ahí no se busca la balanza."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = listen_for_scale(*v_, c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), api_error_invalid_field(c.field, c.message));
  }
  // An empty request passes every field check, which leaves the busy flag as the only reason to
  // refuse it.
  const auto busy = listen_for_scale(*v_, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), api_error_new(409, kCodeScaleBusy, kMsgScaleBusy));
  EXPECT_TRUE(v_->scale.detecting);  // still the running search's
  EXPECT_TRUE(fake_->serial_opens().empty());
}

// 4 s a setting, cycling: 20 s give settings 1 to 5, 30 s 1 to 6 and then
// 1 and 2 again.
TEST_F(Listen, TheSettingsCycleUntilTheTimeIsUp) {
  fake_->set_serial_ports({com("COM3")});
  fake_port("COM3");
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::vector<std::uint32_t> bauds;
  };
  // No value means 20 s. With 30 s the eighth open comes at 28 s and gets only the last 2 s; with
  // 1 s the first setting is cut short and no other is reached.
  const Case cases[] = {
      {std::nullopt, {9600, 9600, 4800, 2400, 1200}},
      {30, {9600, 9600, 4800, 2400, 1200, 19200, 9600, 9600}},
      {1, {9600}},
  };
  for (const Case& c : cases) {
    // The backend's record grows across the cases, so the opens made before this one are counted
    // here and erased below.
    const std::size_t before = fake_->serial_opens().size();
    const MonoInstant start = clock_->now_mono();
    const auto got = listen_for_scale(*v_, {c.seconds, std::nullopt});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ScaleListenResult{});
    EXPECT_EQ(since(start), std::chrono::seconds(c.seconds.value_or(20)));
    std::vector<std::uint32_t> bauds = bauds_opened(*fake_);
    bauds.erase(bauds.begin(), bauds.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(bauds, c.bauds);
    EXPECT_FALSE(v_->scale.detecting);
  }
  // The second open is 7E1. Listening starts with 8N1, the reverse of the order in which the
  // active search tries the two.
  EXPECT_EQ(fake_->serial_opens()[1].second,
            (SerialSettings{.baud_rate = 9600, .data_bits = 7, .stop_bits = 1, .parity = Parity::Even}));
}

TEST_F(Listen, AtMostEightPortsAreOpenedAtOnce) {
  std::vector<ComPortInfo> ports;
  // Ten ports, COM2 to COM11, two more than may be open together.
  for (int i = 2; i <= 11; ++i) {
    ports.push_back(com("COM" + std::to_string(i)));
    fake_port("COM" + std::to_string(i));
  }
  fake_->set_serial_ports(ports);
  // One second covers a single setting, so each port that takes part is opened once.
  ASSERT_TRUE(listen_for_scale(*v_, {1, std::nullopt}));
  std::vector<std::string> opened;
  for (const auto& [name, settings] : fake_->serial_opens()) opened.push_back(name);
  // The first eight in listed order are used and the rest are left out. Sorting the names as text
  // would have put COM10 and COM11 ahead of COM2.
  EXPECT_EQ(opened, (std::vector<std::string>{"COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"}));
}

// A chosen port need not be listed; one that cannot be opened ends the run
// at once with nothing.
TEST_F(Listen, AChosenPortThatIsHeldEndsTheRunAtOnce) {
  // No port list is set, so COM6 is known only from the request.
  fake_->set_serial_open_failure("COM6", "El puerto está en uso.");
  const MonoInstant start = clock_->now_mono();
  const auto got = listen_for_scale(*v_, {std::nullopt, "com:COM6"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ScaleListenResult{});
  // The fake clock has not moved: with no port left to listen to, the run does not wait out its 20
  // s.
  EXPECT_EQ(since(start), Duration::zero());
  // A port that fails to open is not tried again at the other settings.
  EXPECT_EQ(fake_->serial_opens().size(), 1U);
  EXPECT_FALSE(v_->scale.detecting);
}

TEST_F(Listen, TheCachedLinkIsDroppedFirst) {
  auto port = fake_port("COM3");
  {
    // Fills the slot by hand, as a reading would. The block ends before the run starts because the
    // guard has to be released for the run to drop the link.
    auto guard = v_->scale.link.lock();
    auto opened = open_scale_link(*fake_, test::scale_role("com:COM3", ScaleProtocol::Continuous));
    ASSERT_TRUE(opened);
    (**guard).emplace(std::move(*opened));
  }
  ASSERT_TRUE(listen_for_scale(*v_, {1, "com:COM3"}));
  EXPECT_FALSE(**v_->scale.link.lock());
  EXPECT_EQ(port->open_count(), 2);  // the link's, then the run's own
}

// Real ports at the emulators' pace.
class ListenOnPorts : public test::ScaleStation {
 protected:
  // COM4 leads to the pseudo-terminal, and the real clock runs because the emulators send in real
  // time.
  void SetUp() override {
    backend_ = std::make_shared<LinuxBackend>(LinuxBackendOptions{.com_port_paths = {{"COM4", pty_.path()}}});
    make_station(backend_, system_clock());
  }
  test::Pty pty_;
  std::shared_ptr<LinuxBackend> backend_;
};

TEST_F(ListenOnPorts, OnePrintPressIsAPrintKeyScaleWithAStableSample) {
  test::ScaleEmulator scale(pty_.master(), {.protocol = ScaleProtocol::PrintKey, .frame = "US,GS,  1.500kg"});
  // The press comes from a second thread because listen_for_scale blocks this one. At 300 ms it
  // falls well within the first 4 s setting, hence the 8N1 in the result. The thread is declared
  // after the emulator, so it is joined before the emulator is destroyed.
  std::jthread press([&] {
    std::this_thread::sleep_for(300ms);
    scale.press_print();
  });
  const auto got = listen_for_scale(*v_, {5, std::nullopt});
  ASSERT_TRUE(got);
  // The frame begins with US, yet the sample has no moving suffix: a weight sent by a key press is
  // taken as stable.
  EXPECT_EQ(got->found, (std::vector<ScaleCandidate>{
                            {"com:COM4", ScaleProtocol::PrintKey, 9600, 8, Parity::None, 1, "1.500 kg"}}));
  EXPECT_TRUE(got->garbled.empty());
}

TEST_F(ListenOnPorts, TenLinesASecondAreAContinuousScale) {
  // A line every 100 ms is what sets this apart from the single press above; the frames are
  // otherwise of the same kind.
  test::ScaleEmulator scale(
      pty_.master(), {.protocol = ScaleProtocol::Continuous, .frame = "ST,GS,+  2.250kg", .period = 100ms});
  const auto got = listen_for_scale(*v_, {5, "com:COM4"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->found, (std::vector<ScaleCandidate>{
                            {"com:COM4", ScaleProtocol::Continuous, 9600, 8, Parity::None, 1, "2.250 kg"}}));
}

// At 1200 baud only: at 9600 the port sends bytes that never form a line.
TEST_F(ListenOnPorts, NoiseThatNeverReadsIsGarbled) {
  // 1200 baud is fifth in the cycle and would be reached only after 16 s. The 2 s run below stays
  // at the first setting, so the scale is heard but never understood.
  const SerialSettings at1200{.baud_rate = 1200, .data_bits = 8, .stop_bits = 1, .parity = Parity::None};
  test::ScaleEmulator scale(pty_.master(),
                            {.protocol = ScaleProtocol::Continuous, .frame = "1.000 kg", .only_at = at1200});
  const auto got = listen_for_scale(*v_, {2, std::nullopt});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found.empty());
  EXPECT_EQ(got->garbled, (std::vector<std::string>{"com:COM4"}));
  // Both lists are written even when empty, and garbled holds plain device ids, not candidates.
  EXPECT_EQ(write_json(scale_listen_result_to_json(*got)), R"({"found":[],"garbled":["com:COM4"]})");
}

}  // namespace
}  // namespace kv
