// The scale search: on the fake backend with a fake clock, where the
// settings tried are recorded and the deadline is exact, and on
// pseudo-terminals with scale emulators that speak only at some settings.
#include <gtest/gtest.h>

#include "devices/linux/linux_backend.h"
#include "devices/pty.h"
#include "scale/protocols.h"
#include "scale/scale_detection.h"
#include "scale/scale_emulator.h"
#include "scale/scale_reading.h"
#include "scale/scale_station.h"
#include "scale/test_bytes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::scale_role;

// These four are listed in the order in which the search tries them on a port. The emulators
// further down use the same constants to choose the setting at which they speak.
constexpr SerialSettings k7E1{.baud_rate = 9600, .data_bits = 7, .stop_bits = 1, .parity = Parity::Even};
constexpr SerialSettings k8N1{.baud_rate = 9600, .data_bits = 8, .stop_bits = 1, .parity = Parity::None};
constexpr SerialSettings k4800{.baud_rate = 4800, .data_bits = 8, .stop_bits = 1, .parity = Parity::None};
constexpr SerialSettings k2400{.baud_rate = 2400, .data_bits = 8, .stop_bits = 1, .parity = Parity::None};

// Without USB ids this stands for a port about which nothing is known. The path is a filler, since
// the fake ports are registered by name.
ComPortInfo com(std::string name, std::optional<std::uint16_t> vid = {}, std::optional<std::uint16_t> pid = {}) {
  return ComPortInfo{std::move(name), "/dev/null", vid, pid};
}

// One name for each open, in order, so a port tried at four settings appears four times. Attempts
// that failed are in the list as well.
std::vector<std::string> opened_ports(const FakeBackend& fake) {
  std::vector<std::string> names;
  for (const auto& [name, settings] : fake.serial_opens()) names.push_back(name);
  return names;
}

class Detect : public test::ScaleStation {
 protected:
  // Also checks that the search gave back its claim, whether it succeeded or not. On an error it
  // returns an empty result, so the calling test goes on and reports its own mismatches.
  ScaleDetectResult detect() {
    auto got = detect_scales(*v_);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    EXPECT_FALSE(v_->scale.detecting);
    return got ? *got : ScaleDetectResult{};
  }
};

TEST(ReadingSampleText, Table) {
  struct Case {
    ScaleReading r;
    std::string_view want;
  };
  // Weights get three decimals, and an unstable one gets a suffix. 1.0625 is exact in binary and
  // so a true tie: the expected 1.063 rounds it away from zero, where rounding half to even would
  // give 1.062.
  const Case cases[] = {
      {{1.25, ScaleUnit::Kg, true}, "1.250 kg"},
      {{0.8, ScaleUnit::Lb, false}, "0.800 lb (moviéndose)"},
      {{-0.5, ScaleUnit::Kg, false}, "-0.500 kg (moviéndose)"},
      {{1.0625, ScaleUnit::Lb, true}, "1.063 lb"},
  };
  for (const Case& c : cases) EXPECT_EQ(reading_sample_text(c.r), c.want);
}

TEST_F(Detect, PortsAreOrderedByPriorityAndPrinterPortsAreLeftOut) {
  // The letter case differs on purpose between the assigned and the listed names: com9 must
  // exclude COM9, and COM1 must exclude com1 too.
  assign_printers("com:COM1", "com:com9");
  fake_->set_serial_ports({com("COM1"), com("com1"), com("COM2"), com("COM7", 0x1234, 0x0001),
                           com("COM5", 0x0403, 0x6001), com("COM9"), com("COM3")});
  // The printer ports can be opened as well, so only the exclusion keeps the search away from
  // them.
  for (const char* name : {"COM1", "com1", "COM2", "COM3", "COM5", "COM7", "COM9"}) fake_port(name);
  const ScaleDetectResult r = detect();
  EXPECT_TRUE(r.found.empty());
  // A port with a recognised chip comes first, then one with other USB ids, then those with none.
  // COM5 leads although it was listed after COM2 and COM7.
  EXPECT_EQ(r.candidates, (std::vector<ScalePortCandidate>{{"com:COM5", "FTDI"},
                                                           {"com:COM7", std::nullopt},
                                                           {"com:COM2", std::nullopt},
                                                           {"com:COM3", std::nullopt}}));
  // Being absent from the result is not enough: probing writes bytes, and a printer must not
  // receive them.
  for (const std::string& name : opened_ports(*fake_)) {
    EXPECT_NE(name, "COM1");
    EXPECT_NE(name, "com1");
    EXPECT_NE(name, "COM9");
  }
  // An unknown chip is left out of the JSON rather than written as null, while an empty list is
  // still written.
  EXPECT_EQ(write_json(scale_detect_result_to_json({{}, {{"com:COM5", "FTDI"}, {"com:COM2", std::nullopt}}})),
            R"({"candidates":[{"chip":"FTDI","deviceId":"com:COM5"},{"deviceId":"com:COM2"}],"found":[]})");
}

// A silent port costs 2.5 s a setting (1 s passive, three probes of 0.5 s);
// the deadline is checked before each setting and each HID scale.
TEST_F(Detect, TheSearchStopsAtFifteenSeconds) {
  // Three silent ports would take 3 × 4 × 2.5 = 30 s, twice the time allowed.
  fake_->set_serial_ports({com("COM2"), com("COM3"), com("COM4")});
  for (const char* name : {"COM2", "COM3", "COM4"}) fake_port(name);
  auto hid = std::make_shared<FakePortScript>();
  fake_->add_hid_scale(0x0eb8, 0xf000, std::nullopt, hid);
  fake_->set_hid_scales({HidScaleInfo{"Balanza", std::nullopt, 0x0eb8, 0xf000}});
  const MonoInstant start = clock_->now_mono();
  const ScaleDetectResult r = detect();
  // Six settings of 2.5 s end exactly on the deadline, so no seventh is started: four on COM2 and
  // two on COM3.
  EXPECT_EQ(since(start), 15s);
  const std::vector<std::pair<std::string, SerialSettings>> want = {
      {"COM2", k7E1}, {"COM2", k8N1}, {"COM2", k4800}, {"COM2", k2400}, {"COM3", k7E1}, {"COM3", k8N1}};
  EXPECT_EQ(fake_->serial_opens(), want);
  // The HID scale has its turn after the serial ports, so the deadline keeps it from being opened
  // at all.
  EXPECT_EQ(hid->open_count(), 0);
  // Ports the deadline stopped are still offered.
  EXPECT_EQ(r.candidates.size(), 3U);
}

TEST_F(Detect, APortThatCannotBeOpenedIsInNeitherList) {
  fake_->set_serial_ports({com("COM2"), com("COM3")});
  fake_->set_serial_open_failure("COM2", "El puerto está en uso.");
  fake_port("COM3");
  const ScaleDetectResult r = detect();
  EXPECT_EQ(r.candidates, (std::vector<ScalePortCandidate>{{"com:COM3", std::nullopt}}));
  // A failed open ends the work on COM2 after one attempt, whereas the silent COM3 is opened once
  // for each of the four settings.
  EXPECT_EQ(opened_ports(*fake_), (std::vector<std::string>{"COM2", "COM3", "COM3", "COM3", "COM3"}));
}

// Toledo must answer twice in a row: a port that answers the first "W"
// only is tried with command P next, which it answers.
TEST_F(Detect, AProbeMustAnswerTwiceInARow) {
  fake_->set_serial_ports({com("COM3")});
  auto port = fake_port("COM3");
  int w = 0;
  port->set_responder([&](std::span<const std::uint8_t> sent) {
    // The counter goes up only for W requests, because the first comparison guards it. The second
    // W falls through to the empty answer, which is silence. The reply literal is split so that
    // the digits after \x02 are not read as part of the escape.
    if (sent[0] == kToledoRequest && ++w == 1)
      return test::bytes(
          "\x02"
          "01.234\r");
    if (sent[0] == kCommandPRequest) return test::bytes("ST,GS,+  0.750kg\r\n");
    return std::vector<std::uint8_t>{};
  });
  const ScaleDetectResult r = detect();
  EXPECT_EQ(r.found, (std::vector<ScaleCandidate>{
                         {"com:COM3", ScaleProtocol::CommandP, 9600, 7, Parity::Even, 1, "0.750 kg"}}));
  // W is answered once and then met with silence, after which P is answered twice. The search ends
  // there, so the third probe is never sent.
  EXPECT_EQ(port->written(), test::bytes("WWPP"));
  EXPECT_TRUE(r.candidates.empty());
}

TEST_F(Detect, HidScalesNeedTwoAcceptedReports) {
  const std::vector<std::uint8_t> moving = {0x03, 0x03, 0x03, 0xFD, 0xD2, 0x04};
  const std::vector<std::uint8_t> garbage = {0x07, 0x01};
  auto moving_scale = std::make_shared<FakePortScript>();
  // Two good reports in a row are enough even though the weight is still moving; stability is not
  // required. The other scale follows its one good report with a rejected one and is not found.
  for (int i = 0; i < 2; ++i) moving_scale->push_input(moving);
  auto one_report = std::make_shared<FakePortScript>();
  one_report->push_input(moving);
  one_report->push_input(garbage);
  fake_->add_hid_scale(0x0eb8, 0xf000, std::string("A1"), moving_scale);
  fake_->add_hid_scale(0x0eb8, 0xf001, std::nullopt, one_report);
  // The third scale is listed but has no script behind it, and it appears in neither list. HID
  // scales that fail do not become candidates, which are serial ports to offer.
  fake_->set_hid_scales({HidScaleInfo{"Balanza", std::string("A1"), 0x0eb8, 0xf000},
                         HidScaleInfo{"Otra", std::nullopt, 0x0eb8, 0xf001},
                         HidScaleInfo{"Desconectada", std::nullopt, 0x0eb8, 0xf002}});
  const ScaleDetectResult r = detect();
  // The serial settings in a HID result are fixed values; no serial port was opened to find them.
  EXPECT_EQ(r.found, (std::vector<ScaleCandidate>{{"hid:0eb8:f000:A1", ScaleProtocol::Hid, 9600, 8, Parity::None,
                                                   1, "1.234 kg (moviéndose)"}}));
  EXPECT_TRUE(r.candidates.empty());
}

TEST_F(Detect, OneSearchAtATimeAndTheLinkIsDroppedFirst) {
  auto port = fake_port("COM3");
  port->set_responder([](std::span<const std::uint8_t>) { return test::bytes("ST,GS,+  1.000kg\r\n"); });
  assign_scale(scale_role("com:COM3", ScaleProtocol::CommandP));
  ASSERT_TRUE(read_scale(*v_, 150ms));
  ASSERT_TRUE(port->is_open());  // the read keeps its link

  // Set by hand to stand for a search already running. The refused call must neither clear the
  // flag nor touch the cached link, as the next checks show.
  v_->scale.detecting = true;
  const auto busy = detect_scales(*v_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), api_error_new(409, kCodeScaleBusy, kMsgScaleBusy));
  EXPECT_TRUE(v_->scale.detecting);  // the running search keeps its claim
  EXPECT_TRUE(port->is_open());

  // Nothing else clears the flag that the test set, and detect() would be refused while it stands.
  v_->scale.detecting = false;
  detect();
  // Closed by now for two reasons: the cached link was dropped before the search, and the search
  // has let go of its own opens.
  EXPECT_FALSE(port->is_open());
  EXPECT_FALSE(**v_->scale.link.lock());
}

// The real serial path, at the emulators' pace.
class DetectOnPorts : public test::ScaleStation {
 protected:
  // COM4 is mapped to the pseudo-terminal, whose path exists as soon as the fixture is
  // constructed. The system clock is needed because the emulator answers in real time.
  void SetUp() override {
    backend_ = std::make_shared<LinuxBackend>(LinuxBackendOptions{.com_port_paths = {{"COM4", pty_.path()}}});
    make_station(backend_, system_clock());
  }
  test::Pty pty_;
  std::shared_ptr<LinuxBackend> backend_;
};

TEST_F(DetectOnPorts, AContinuousScaleIsFoundWithTheFirstSetting) {
  // The emulator sends by itself and only at 7E1, the first setting tried, so the passive wait
  // finds it.
  test::ScaleEmulator scale(pty_.master(),
                            {.protocol = ScaleProtocol::Continuous, .frame = "1.250 kg", .only_at = k7E1});
  const auto r = detect_scales(*v_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->found, (std::vector<ScaleCandidate>{
                          {"com:COM4", ScaleProtocol::Continuous, 9600, 7, Parity::Even, 1, "1.250 kg"}}));
  EXPECT_TRUE(r->candidates.empty());
}

TEST_F(DetectOnPorts, AToledoScaleAt8N1IsFoundWithTheSecondSetting) {
  test::ScaleEmulator scale(pty_.master(),
                            {.protocol = ScaleProtocol::Toledo8217, .frame = "01.234", .only_at = k8N1});
  const auto r = detect_scales(*v_);
  ASSERT_TRUE(r);
  // The frame text names no unit; the expected sample is in lb.
  EXPECT_EQ(r->found, (std::vector<ScaleCandidate>{
                          {"com:COM4", ScaleProtocol::Toledo8217, 9600, 8, Parity::None, 1, "1.234 lb"}}));
  // The first setting went through all three probes before the second.
  EXPECT_EQ(scale.received(), test::bytes("WP\x05WW"));
}

}  // namespace
}  // namespace kv
