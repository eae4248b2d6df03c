/*
 * Sends device commands the way the page does and compares the whole answer text, for successes
 * and refusals alike. Tests of printer roles then look at the jobs left in the station's store,
 * while tests of the scale look at the text and at the time passed on the fake clock. Two helpers
 * steer timing: Gate holds backend listings on their worker threads while another command is sent,
 * and PressingClock slips an action into a wait. Tests that need other roles build a Config and
 * pass it to reset_station before they send a command.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/commands/device_commands.h"
#include "jobs/job_store.h"
#include "json/writer.h"
#include "scale/test_bytes.h"
#include "station_fixture.h"
#include "support/job_store_peer.h"

namespace kv {
namespace {

using test::CommandStation;
using test::Reply;

class TestRole : public CommandStation {
 protected:
  // json_quote keeps the message valid JSON for whatever role is given, the empty one included, so
  // the refusal seen is about the role and not about a malformed message.
  Reply test_role(std::string_view role) { return call("test_role", R"({"role":)" + json_quote(role) + "}"); }
  std::vector<JobMeta> jobs() { return job_history(v_->jobs); }
};

TEST(ReadingText, ThreeDecimalsUnitAndStatusWord) {
  struct Case {
    ScaleOutcomeReading reading;
    const char* want;
  };
  // The last flag wins over the stable flag: 1.25 with both set reads PRINT, not Estable. Values
  // are padded to three decimals, so 0.5 becomes 0.500, and a minus sign is kept.
  const Case cases[] = {
      {{0.5, ScaleUnit::Kg, true, 1, false}, "0.500 kg · Estable"},
      {{-0.12, ScaleUnit::Lb, false, 1, false}, "-0.120 lb · Moviéndose"},
      {{1.25, ScaleUnit::Kg, true, 1, true}, "1.250 kg · PRINT"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_text(c.reading), c.want);
}

TEST_F(TestRole, UnknownRoleOrNoDeviceMakesNoJob) {
  Config c = default_config();
  // Cleared explicitly, because both the receipt and the drawer rows below depend on this printer
  // being absent.
  c.roles.receipt.device_id.reset();
  struct Case {
    const char* role;
    const char* want;
  };
  // Role names match exactly: a capital letter or a trailing blank makes the role unknown. The
  // drawer has no printer of its own, so its refusal names the receipt printer it is plugged into.
  const Case without_devices[] = {
      {"Receipt", "Rol desconocido."},
      {"receipt ", "Rol desconocido."},
      {"", "Rol desconocido."},
      {"receipt", "No hay impresora de facturas asignada en Kavri Veveruv. Configúrala en Equipos."},
      {"drawer",
       "No hay impresora de facturas (el cajón va conectado a ella) asignada en Kavri Veveruv. Configúrala en "
       "Equipos."},
  };
  for (const auto& k : without_devices) EXPECT_EQ(test_role(k.role), failed(k.want)) << k.role;

  // With a receipt printer assigned, the label test is still refused, so one printer role never
  // stands in for the other here.
  c.roles.receipt.device_id = "win:Caja";
  reset_station(c);
  EXPECT_EQ(test_role("label"),
            failed("No hay impresora de etiquetas asignada en Kavri Veveruv. Configúrala en Equipos."));
  // A refusal comes before anything is stored, so it leaves neither a job nor a change event.
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(TestRole, EachPrinterRoleQueuesItsTestJob) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  c.roles.receipt.width_dots = 384;
  c.roles.receipt.paper_mm = 58;
  c.roles.label.device_id = "win:Zebra";
  // The drawer gets a pin but no device; its job must therefore go to win:Caja, the receipt
  // printer.
  c.roles.drawer.pin = 5;
  reset_station(c);

  EXPECT_EQ(test_role("receipt"), ok(R"("Mandamos la factura de prueba.")"));
  EXPECT_EQ(test_role("label"), ok(R"("Mandamos la etiqueta de prueba.")"));
  EXPECT_EQ(test_role("drawer"), ok(R"("Mandamos la señal para abrir el cajón.")"));

  std::vector<std::pair<std::string, JobSpec>> made;
  for (const JobMeta& j : jobs()) {
    EXPECT_EQ(j.state, JobState::Queued);
    EXPECT_EQ(j.job_id.size(), 36u);
    // A test job is stored as its JSON description alone, with no image beside it. The id's 36
    // characters are the text form of a UUID, 32 hex digits and 4 hyphens.
    EXPECT_FALSE(std::filesystem::exists(v_->jobs.jobs_dir() / (j.job_id + ".png"))) << j.job_id;
    EXPECT_TRUE(std::filesystem::exists(v_->jobs.jobs_dir() / (j.job_id + ".json"))) << j.job_id;
    made.emplace_back(j.device_id, j.spec);
  }
  // The 384 and the 5 come from the configuration above. The label's size was left alone, so 40,
  // 30 and 203 are what the command uses when nobody has set them.
  const std::vector<std::pair<std::string, JobSpec>> want = {
      {"win:Caja", JobSpec{JobSpec::TestReceipt{384}}},
      {"win:Zebra", JobSpec{JobSpec::TestLabel{40, 30, 203}}},
      {"win:Caja", JobSpec{JobSpec::Drawer{5}}},
  };
  // The order in which job_history lists the jobs does not matter, but a missing, extra or doubled
  // job still fails.
  EXPECT_TRUE(std::ranges::is_permutation(made, want));
  EXPECT_EQ(events_->changed_count(), 3);  // one per new job, from the job store
}

TEST_F(TestRole, AFullQueueRefusesTheTest) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  reset_station(c);
  // Fills the store directly, past the command. Odd numbers are Stuck and even ones Printing, so
  // both states must count towards the limit; n = 7 gives the id ending in 000000000007, Stuck.
  // Distinct ids keep the 200 entries apart.
  for (int n = 0; n < 200; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    JobStoreTestPeer::put(v_->jobs,
                          JobMeta{id, JobSpec{JobSpec::Drawer{2}}, n % 2 ? JobState::Stuck : JobState::Printing,
                                  std::nullopt, 0, 1, 1, "win:Caja", false});
  }
  EXPECT_EQ(test_role("receipt"),
            failed("La cola de Kavri Veveruv está llena; espera a que salgan los trabajos."));
  // The refused test must not push out an older job to make room either.
  EXPECT_EQ(JobStoreTestPeer::size(v_->jobs), 200u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Holds every listing of the fake backend until it is opened.
class Gate {
 public:
  // Opens on the way out, so a test that ends early at a failed ASSERT does not leave threads
  // waiting in pass().
  ~Gate() { open(); }
  // Counts the arrival before blocking, so the test can learn that a thread has got this far. Both
  // kinds of waiter share one condition variable, hence notify_all and a predicate in each wait.
  // Once the gate is open, later callers go straight through.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false after 10 seconds, so a listing that never starts fails the test instead of
  // hanging it.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Counts arrivals and is never lowered, so it is not the number of threads blocked right now.
  // Guarded by mu_, as is open_, which never goes back to false.
  int waiting_ = 0;
  bool open_ = false;
};

class DeviceCommands : public test::CommandStation {};

TEST_F(DeviceCommands, ASyncCommandAnswersWhileThreeAsyncOnesWaitOnTheBackend) {
  Gate gate;
  fake_->set_printers({{.name = "Caja", .is_default = true, .problem = {}}});
  fake_->set_listing_hook([&gate] { gate.pass(); });
  std::vector<std::shared_ptr<test::Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    auto reply = std::make_shared<test::Reply>();
    handle_page_message(*app_, R"({"cmd":"list_devices"})", [reply](bool ok, std::string text) {
      reply->ok = ok;
      reply->text = std::move(text);
      ++reply->answers;
    });
    replies.push_back(reply);
  }
  // Waiting for three would time out: the third call gets no thread until one of the first two is
  // released.
  ASSERT_TRUE(gate.wait_for_waiting(2));  // the blocking pool's two threads

  EXPECT_EQ(call("pending_pair"), ok("null"));
  // Still no listing answered, so the reply to pending_pair did not have to wait for them.
  for (const auto& r : replies) EXPECT_EQ(r->answers, 0);

  gate.open();
  EXPECT_TRUE(
      test::spin_until([&] { return std::ranges::all_of(replies, [](const auto& r) { return r->answers; }); }));
  for (const auto& r : replies) {
    EXPECT_EQ(
        *r,
        ok(R"({"printers":[{"id":"win:Caja","name":"Caja","kind":"windows","isDefault":true,"online":true,"guess":null}],"serialPorts":[],"hidScales":[]})"));
  }
  // The hook refers to the local gate, while the backend belongs to the fixture, so it is removed
  // before the gate goes away.
  fake_->set_listing_hook(nullptr);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace std::chrono_literals;

// A clock over the station's fake clock that runs a step once, inside the
// first wait of a port read after it was armed: a press of the scale's
// PRINT key while the test listens.
class PressingClock final : public Clock {
 public:
  explicit PressingClock(std::shared_ptr<FakeClock> inner) : inner_(std::move(inner)) {}
  // Replaces a step that has not run yet; there is room for one at a time.
  void arm(std::function<void()> step) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
  }
  [[nodiscard]] std::uint64_t now_unix_ms() const override { return inner_->now_unix_ms(); }
  [[nodiscard]] std::int64_t now_unix_ns() const override { return inner_->now_unix_ns(); }
  [[nodiscard]] MonoInstant now_mono() const override { return inner_->now_mono(); }
  [[nodiscard]] Duration begin_sleep(Duration d) override {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      // Taking the step out under the lock makes it run once. It is called after the lock is
      // released, so a step may call arm() itself without deadlocking, and before the inner sleep
      // begins, so its input is already there during the wait.
      step = std::exchange(step_, nullptr);
    }
    if (step) step();
    return inner_->begin_sleep(d);
  }

 private:
  // The same object as the fixture's clock_, so time measured by a test and time seen by the
  // station agree.
  const std::shared_ptr<FakeClock> inner_;
  std::mutex mu_;
  std::function<void()> step_;
};

class ScaleTest : public test::CommandStation {
 protected:
  // A scale on COM3 with these settings; the port answers every write with
  // `answer` (none: it stays silent).
  std::shared_ptr<FakePortScript> scale(ScaleProtocol protocol, std::optional<std::string> answer) {
    Config c = default_config();
    c.roles.scale = {"com:COM3", protocol, 9600, 8, Parity::None, 1, ScaleMode::Weight};
    // The station is rebuilt on pressing_, which acts as the plain fake clock until a step is
    // armed.
    reset_station(c, pressing_);
    auto port = std::make_shared<FakePortScript>();
    // Each answer takes the scale 100 ms, so a read that waits for a stable
    // weight reaches its deadline on the fake clock.
    if (answer) {
      port->set_responder([clock = clock_, a = *answer](std::span<const std::uint8_t>) {
        clock->advance(100ms);
        return test::bytes(a);
      });
    }
    fake_->add_serial_port("COM3", port);
    return port;
  }
  Reply test_scale() { return call("test_role", R"({"role":"scale"})"); }

  std::shared_ptr<PressingClock> pressing_ = std::make_shared<PressingClock>(clock_);
};

TEST_F(ScaleTest, AReadingIsAnsweredAsItsText) {
  scale(ScaleProtocol::CommandP, "ST,GS,+  0.500kg\r\n");
  EXPECT_EQ(test_scale(), ok(R"("0.500 kg · Estable")"));
  // The second call sets up a new station, so this reading owes nothing to the first. ST becomes
  // Estable and US becomes Moviéndose.
  scale(ScaleProtocol::CommandP, "US,GS,-  0.120lb\r\n");
  EXPECT_EQ(test_scale(), ok(R"("-0.120 lb · Moviéndose")"));
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(ScaleTest, APrintKeyScaleIsListenedToForEightSeconds) {
  auto port = scale(ScaleProtocol::PrintKey, std::nullopt);
  MonoInstant start = clock_->now_mono();
  EXPECT_EQ(test_scale(), ok(R"("No llegó ningún PRINT. Aprieta PRINT en la balanza mientras pruebas.")"));
  // The fake clock makes the span exact, and the test does not really wait eight seconds.
  EXPECT_EQ(clock_->now_mono() - start, 8s);

  // The line is marked US, yet the answer says PRINT: for this kind of scale the key press counts,
  // not the status.
  pressing_->arm([port] { port->push_input("US,GS,  1.250kg\r\n"); });
  start = clock_->now_mono();
  EXPECT_EQ(test_scale(), ok(R"("1.250 kg · PRINT")"));
  // The press arrives at the first wait, but the full eight seconds still pass, so it does not cut
  // the listening short.
  EXPECT_EQ(clock_->now_mono() - start, 8s);
}

TEST_F(ScaleTest, FailuresAnswerTheMessageAlone) {
  // Sent before scale() has configured anything, so the default configuration must have no scale.
  EXPECT_EQ(test_scale(), failed("No hay balanza configurada en Kavri Veveruv."));
  scale(ScaleProtocol::CommandP, std::nullopt);
  // The reason given here, a busy port, must not show up in the answer.
  fake_->set_serial_open_failure("COM3", "No se pudo abrir COM3: ocupado");
  EXPECT_EQ(test_scale(), failed("La balanza no está conectada."));
  // The port now opens but has no responder, which turns the failure into one of silence.
  fake_->set_serial_open_failure("COM3", std::nullopt);
  EXPECT_EQ(test_scale(), failed("La balanza no respondió. Revisa el cable y que esté encendida."));
  // Set by hand to stand for a running search. The port is still silent, so the busy text shows
  // that this flag is looked at first.
  v_->scale.detecting = true;
  EXPECT_EQ(test_scale(), failed("Kavri Veveruv está buscando la balanza. Espera a que termine."));
  v_->scale.detecting = false;
}

class ScaleDetect : public test::CommandStation {};

// Finding no scale is a success with an empty list, not a failure.
TEST_F(ScaleDetect, NothingAnsweringIsAnEmptyList) { EXPECT_EQ(call("scale_detect"), ok("[]")); }

TEST_F(ScaleDetect, ASecondSearchWhileOneRunsIsBusyAndTheFirstAnswersItsList) {
  fake_->set_serial_ports({ComPortInfo{"COM3", "/dev/ttyUSB0", std::nullopt, std::nullopt}});
  auto port = std::make_shared<FakePortScript>();
  // Gives the same line whatever bytes were written, so the search gets a weight for any request
  // it sends.
  port->set_responder([](std::span<const std::uint8_t>) { return test::bytes("ST,GS,+  1.000kg\r\n"); });
  fake_->add_serial_port("COM3", port);
  Gate gate;
  fake_->set_listing_hook([&gate] { gate.pass(); });

  // Sent without call(), which would wait for an answer that cannot come while the gate is closed.
  auto first = std::make_shared<Reply>();
  handle_page_message(*app_, R"({"cmd":"scale_detect"})", [first](bool ok, std::string text) {
    first->ok = ok;
    first->text = std::move(text);
    ++first->answers;
  });
  ASSERT_TRUE(gate.wait_for_waiting(1));  // the first search lists the ports
  // This refusal comes while the gate is still closed, so the second search never waits for the
  // first one to finish.
  EXPECT_EQ(call("scale_detect"), failed("Kavri Veveruv está buscando la balanza. Espera a que termine."));
  EXPECT_EQ(first->answers, 0);
  gate.open();
  EXPECT_TRUE(test::spin_until([&] { return first->answers > 0; }));
  // The sample is the weight and unit without a status word, unlike the answer of a scale test.
  EXPECT_EQ(
      *first,
      ok(R"([{"deviceId":"com:COM3","protocol":"commandP","baud":9600,"dataBits":7,"parity":"even","stopBits":1,"sample":"1.000 kg"}])"));
  fake_->set_listing_hook(nullptr);
}

}  // namespace
}  // namespace kv
