// Reading the configured scale, live and by its PRINT key: on the fake
// backend with a fake clock (timings exact), and on a pseudo-terminal with a
// scale emulator for the real serial path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "devices/linux/linux_backend.h"
#include "devices/pty.h"
#include "scale/protocols.h"
#include "scale/scale_emulator.h"
#include "scale/scale_reading.h"
#include "scale/scale_station.h"
#include "scale/test_bytes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::scale_role;

constexpr auto kWebWait = 150ms;

ScaleOutcomeReading reading_of(const std::expected<ScaleOutcome, ApiError>& got) {
  if (!got) {
    ADD_FAILURE() << "failed: " << got.error().code << " " << got.error().message;
    return {};
  }
  if (!std::holds_alternative<ScaleOutcomeReading>(*got)) {
    ADD_FAILURE() << "waiting";
    return {};
  }
  return std::get<ScaleOutcomeReading>(*got);
}

bool is_waiting(const std::expected<ScaleOutcome, ApiError>& got) {
  return got && std::holds_alternative<ScaleOutcomeWaiting>(*got);
}

std::string_view code_of(const std::expected<ScaleOutcome, ApiError>& got) {
  return got ? std::string_view("ok") : got.error().code;
}

class LiveRead : public test::ScaleStation {
 protected:
  // A command-P scale on COM3 that answers each "P" with the next text of
  // `answers` (the last one again once they run out), taking 100 ms.
  std::shared_ptr<FakePortScript> command_p_scale(std::vector<std::string> answers) {
    auto port = fake_port("COM3");
    auto count = std::make_shared<std::size_t>(0);
    port->set_responder([this, answers, count](std::span<const std::uint8_t>) {
      clock_->advance(100ms);
      const std::string& a = answers[std::min(*count, answers.size() - 1)];
      ++*count;
      return test::bytes(a + "\r\n");
    });
    assign_scale(scale_role("com:COM3", ScaleProtocol::CommandP));
    return port;
  }
  std::size_t polls(const FakePortScript& port) { return port.written().size(); }
};

TEST_F(LiveRead, AnUnstatedSteadyWeightIsStableOnTheSecondPoll) {
  auto port = command_p_scale({"1.250 kg"});
  const auto got = read_scale(*v_, kWebWait);
  EXPECT_EQ(reading_of(got), (ScaleOutcomeReading{1.25, ScaleUnit::Kg, true, clock_->now_unix_ms(), false}));
  EXPECT_EQ(polls(*port), 2U);
  EXPECT_FALSE(v_->scale.reading);
}

TEST_F(LiveRead, AStatedStableWeightEndsTheFirstPoll) {
  auto port = command_p_scale({"ST,GS,+  2.000kg"});
  EXPECT_TRUE(reading_of(read_scale(*v_, kWebWait)).stable);
  EXPECT_EQ(polls(*port), 1U);
}

TEST_F(LiveRead, ADriftingWeightEndsUnstableWithTheLastOneAfterTwoSeconds) {
  std::vector<std::string> drift;
  for (int i = 0; i < 40; ++i) drift.push_back(std::to_string(1000 + i) + " g");
  auto port = command_p_scale(drift);
  const MonoInstant start = clock_->now_mono();
  const auto got = read_scale(*v_, kWebWait);
  const auto& r = reading_of(got);
  EXPECT_FALSE(r.stable);
  EXPECT_GE(since(start), 2s);
  EXPECT_LE(since(start), 2400ms);
  EXPECT_EQ(r.weight, (1000.0 + static_cast<double>(polls(*port)) - 1) / 1000);
}

// Silence, and a CAS scale that never acknowledges: no reading after 2 to
// 2.4 s (the deadline is checked between polls of 400 ms).
TEST_F(LiveRead, ASilentScaleAnswersNoReadingAfterTheDeadline) {
  for (ScaleProtocol protocol : {ScaleProtocol::Continuous, ScaleProtocol::CasPd2, ScaleProtocol::Toledo8217}) {
    SCOPED_TRACE(enum_name(protocol));
    auto port = std::make_shared<FakePortScript>();
    fake_->add_serial_port(std::string("COM") + std::to_string(4 + static_cast<int>(protocol)), port);
    assign_scale(scale_role(std::string("com:COM") + std::to_string(4 + static_cast<int>(protocol)), protocol));
    const MonoInstant start = clock_->now_mono();
    const auto got = read_scale(*v_, kWebWait);
    EXPECT_EQ(code_of(got), kCodeScaleNoReading);
    EXPECT_GE(since(start), 2s);
    EXPECT_LE(since(start), 2400ms);
    if (protocol == ScaleProtocol::CasPd2) {
      // Only ENQ: DC1 is never sent without the acknowledgement.
      for (std::uint8_t b : port->written()) EXPECT_EQ(b, kEnq);
    }
  }
}

TEST_F(LiveRead, WeightsAreRoundedHalfAwayFromZero) {
  struct Case {
    double weight;
    double want;
  };
  const Case cases[] = {{1.23456, 1.235}, {-0.0005, -0.001}, {1.0625, 1.063}, {-1.0625, -1.063}, {2.0, 2.0}};
  for (const Case& c : cases) EXPECT_EQ(round_weight(c.weight), c.want) << c.weight;

  // 17 oz is 1.0625 lb exactly: printf would write 1.062.
  command_p_scale({"ST,GS,+ 17 oz"});
  const auto& r = reading_of(read_scale(*v_, kWebWait));
  EXPECT_EQ(r.weight, 1.063);
  EXPECT_EQ(r.unit, ScaleUnit::Lb);
}

TEST_F(LiveRead, FailuresAndTheirAnswers) {
  auto toledo = fake_port("COM3");
  toledo->fail_writes("El puerto se desconectó.");
  fake_->set_serial_open_failure("COM5", "está en uso");
  auto hid = std::make_shared<FakePortScript>();
  hid->fail_reads("La balanza USB se desconectó.");
  fake_->add_hid_scale(0x0eb8, 0xf000, std::nullopt, hid);
  struct Case {
    ScaleRole role;
    std::uint16_t status;
    std::string_view code;
    std::optional<std::string> reason;
  };
  // clang-format off
  const Case cases[] = {
      {ScaleRole{}, 409, kCodeScaleNotConfigured, {}},
      {scale_role("com:COM5", ScaleProtocol::Toledo8217), 503, kCodeScaleOffline, "No se pudo abrir COM5: está en uso"},
      {scale_role("com:COM3", ScaleProtocol::Toledo8217), 503, kCodeScaleOffline, "El puerto se desconectó."},
      {scale_role("hid:0eb8:f000", ScaleProtocol::Hid), 503, kCodeScaleOffline, "La balanza USB se desconectó."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.device_id.value_or("none"));
    assign_scale(c.role);
    const auto got = read_scale(*v_, kWebWait);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().code, c.code);
    if (c.reason) {
      EXPECT_EQ(got.error().message, kMsgScaleOffline);
      EXPECT_EQ(got.error().details, (Json{{"reason", *c.reason}}));
      // A failed write or read drops the link, so the next read reopens.
      EXPECT_FALSE(**v_->scale.link.lock());
    }
    EXPECT_FALSE(v_->scale.reading);
  }
}

TEST_F(LiveRead, APoisonedLinkAnswersNoReading) {
  command_p_scale({"1.250 kg"});
  v_->scale.link.poison();
  EXPECT_EQ(code_of(read_scale(*v_, kWebWait)), kCodeScaleNoReading);
}

TEST_F(LiveRead, DuringASearchAReadIsBusyAtOnceAndTouchesNothing) {
  auto port = command_p_scale({"1.250 kg"});
  v_->scale.detecting = true;
  const auto got = read_scale(*v_, kWebWait);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), api_error_new(409, kCodeScaleBusy, kMsgScaleBusy));
  EXPECT_EQ(v_->scale.last_use_ms, 0U);
  EXPECT_EQ(port->open_count(), 0);
}

// A read that waited for the mutex while a search began must not open the
// port the search is about to probe.
TEST_F(LiveRead, ASearchThatBeganWhileTheReadWaitedMakesItBusy) {
  auto port = command_p_scale({"1.250 kg"});
  std::optional<ScaleLinkGuard> held = v_->scale.link.lock();
  auto read = std::async(std::launch::async, [this] { return read_scale(*v_, kWebWait); });
  while (v_->scale.last_use_ms == 0) std::this_thread::sleep_for(1ms);  // past its first busy test
  v_->scale.detecting = true;
  held.reset();
  EXPECT_EQ(code_of(read.get()), kCodeScaleBusy);
  EXPECT_EQ(port->open_count(), 0);
}

TEST_F(LiveRead, TwoReadsAreServedOneAfterTheOther) {
  auto port = fake_port("COM3");
  std::promise<void> first_in, release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  port->set_responder([&, released](std::span<const std::uint8_t>) {
    if (writes++ == 0) {
      first_in.set_value();
      released.wait();
    }
    return test::bytes("ST,GS,+  1.000kg\r\n");
  });
  assign_scale(scale_role("com:COM3", ScaleProtocol::CommandP));
  auto a = std::async(std::launch::async, [this] { return read_scale(*v_, kWebWait); });
  first_in.get_future().wait();
  auto b = std::async(std::launch::async, [this] { return read_scale(*v_, kWebWait); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(writes, 1);  // the second read waits for the link
  release.set_value();
  EXPECT_TRUE(reading_of(a.get()).stable);
  EXPECT_TRUE(reading_of(b.get()).stable);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(port->open_count(), 1);  // one link, kept between the reads
}

// The real serial layer: a continuous scale on a pseudo-terminal.
TEST(LiveReadOnAPort, AContinuousScaleOnAPseudoTerminal) {
  test::Pty pty;
  test::ScaleEmulator scale(pty.master(), {.protocol = ScaleProtocol::Continuous, .frame = "1.250 kg"});
  auto backend = std::make_shared<LinuxBackend>(LinuxBackendOptions{.com_port_paths = {{"COM3", pty.path()}}});
  test::TempDir tmp;
  Veveruv v(tmp.path(), std::make_shared<RecordingEvents>(), backend, default_config(), JobTable{}, "PC-01");
  ASSERT_TRUE(v.config.change(
      [](Config& c) { c.roles.scale = scale_role("com:COM3", ScaleProtocol::Continuous, 7, Parity::Even); }));
  const auto& r = reading_of(read_scale(v, kWebWait));
  EXPECT_EQ(r.weight, 1.25);
  EXPECT_TRUE(r.stable);
  EXPECT_FALSE(r.print_key);
}

class PrintKeyRead : public test::ScaleStation {
 protected:
  void SetUp() override {
    ScaleStation::SetUp();
    port_ = fake_port("COM3");
    assign_scale(scale_role("com:COM3", ScaleProtocol::PrintKey));
  }
  // Reads with the web app's wait; the clock then stands `after` past this
  // read's start.
  std::expected<ScaleOutcome, ApiError> read_then_wait(Duration after) {
    const MonoInstant start = clock_->now_mono();
    auto got = read_scale(*v_, kWebWait);
    clock_->advance(after - since(start));
    return got;
  }
  std::shared_ptr<FakePortScript> port_;
};

TEST_F(PrintKeyRead, WaitsThenAnswersThePressWithTheSameAtUntilTheNext) {
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
  port_->push_input("US,GS,  1.500kg\r\n");
  const std::uint64_t pressed = clock_->now_unix_ms();
  const auto first = read_then_wait(1s);
  // Stable whatever the line said: the cashier pressed PRINT.
  EXPECT_EQ(reading_of(first), (ScaleOutcomeReading{1.5, ScaleUnit::Kg, true, pressed, true}));
  EXPECT_EQ(reading_of(read_then_wait(1s)), reading_of(first));
  port_->push_input("2.000 kg\r\n");
  EXPECT_EQ(reading_of(read_then_wait(1s)).weight, 2.0);
  EXPECT_EQ(port_->open_count(), 1);
}

// Input that arrived during 2,000 ms since the last read is kept; after
// 2,001 ms it is old and dropped, with the stored press.
TEST_F(PrintKeyRead, ALinkIdleFor2001MsForgetsWhatArrived) {
  EXPECT_TRUE(is_waiting(read_then_wait(2000ms)));
  port_->push_input("1.500 kg\r\n");
  EXPECT_EQ(reading_of(read_then_wait(2001ms)).weight, 1.5);
  port_->push_input("2.500 kg\r\n");
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
}

// Staleness follows the monotonic clock: a wall clock set back an hour does
// not make an idle link fresh.
TEST_F(PrintKeyRead, StalenessIgnoresAWallClockSetBack) {
  EXPECT_TRUE(is_waiting(read_then_wait(5s)));
  clock_->set_unix_ms(clock_->now_unix_ms() - 3'600'000);
  port_->push_input("1.500 kg\r\n");
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
}

TEST_F(PrintKeyRead, ALineSplitAcrossReadsIsJoined) {
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
  port_->push_input("1.2");
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
  port_->push_input("50 kg\r\n");
  EXPECT_EQ(reading_of(read_then_wait(1s)).weight, 1.25);
}

TEST_F(PrintKeyRead, AHangUpIsOfflineAndTheNextReadReopens) {
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
  port_->fail_reads("El puerto se desconectó.");
  const auto got = read_then_wait(1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, kCodeScaleOffline);
  EXPECT_EQ(got.error().details, (Json{{"reason", "El puerto se desconectó."}}));
  EXPECT_FALSE(port_->is_open());
  EXPECT_FALSE(v_->scale.reading);
  port_->fail_reads(std::nullopt);
  EXPECT_TRUE(is_waiting(read_then_wait(1s)));
  EXPECT_EQ(port_->open_count(), 2);
}

TEST_F(PrintKeyRead, TheWaitEndsOnTime) {
  const MonoInstant start = clock_->now_mono();
  EXPECT_TRUE(is_waiting(read_scale(*v_, kWebWait)));
  EXPECT_EQ(since(start), kWebWait);
}

TEST(ScaleOutcomeJson, BothForms) {
  EXPECT_EQ(write_json(scale_outcome_to_json(ScaleOutcomeReading{1.25, ScaleUnit::Kg, true, 1700, true})),
            R"({"at":1700,"mode":"printKey","stable":true,"unit":"kg","weight":1.25})");
  EXPECT_EQ(write_json(scale_outcome_to_json(ScaleOutcomeReading{-0.5, ScaleUnit::Lb, false, 9, false})),
            R"({"at":9,"mode":"live","stable":false,"unit":"lb","weight":-0.5})");
  EXPECT_EQ(write_json(scale_outcome_to_json(
                ScaleOutcomeReading{std::numeric_limits<double>::infinity(), ScaleUnit::Kg, true, 9, false})),
            R"({"at":9,"mode":"live","stable":true,"unit":"kg","weight":null})");
  EXPECT_EQ(write_json(scale_outcome_to_json(ScaleOutcomeWaiting{})),
            R"({"at":null,"mode":"printKey","waiting":true})");
}

}  // namespace
}  // namespace kv
