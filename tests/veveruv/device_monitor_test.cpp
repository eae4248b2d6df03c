/*
 * Runs the device check against a scripted backend and reads back what it left behind: the health
 * kept per device id, the states in the job table, the ids sent to the worker and the number of
 * changed events. A printer that turns ready gets its stuck jobs queued again, and much of the
 * code below pins down what counts as turning ready. That depends on earlier checks, so the order
 * of checks, clock steps and job changes within a test matters. The scale tests reuse the same
 * helpers and watch when the serial link is opened, kept or let go.
 */
#include <gtest/gtest.h>

#include <thread>

#include "veveruv/device_monitor.h"
#include "veveruv/scale_check.h"
#include "worker_fixture.h"

namespace kv {
namespace {

using test::id_of;
using test::StationFixture;

class DeviceMonitor : public StationFixture {
 protected:
  // Empty for a device that has not been checked yet, which is different from offline.
  std::optional<DeviceHealth> health(const std::string& id) { return device_health(*v_, id); }
  // Takes what is queued without waiting for more, in sending order. It also empties the channel,
  // so a later call sees only what was sent since.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto id = v_->job_tx.try_receive()) out.push_back(*id);
    return out;
  }
};

TEST_F(DeviceMonitor, CheckTable) {
  struct Case {
    std::string device;
    std::function<void(FakeBackend&)> script;
    RoleState state;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"win:Caja",
       [](FakeBackend& f) {
         f.set_printers({{"Caja", false, {}}});
       },
       RoleState::Ready,
       {}},
      {"win:Caja",
       [](FakeBackend& f) {
         f.set_printers({{"Caja", false, PrinterProblem::offline("Apagada.")}});
       },
       RoleState::Offline, "Apagada."},
      {"win:Caja",
       [](FakeBackend& f) {
         f.set_printers({{"Caja", false, PrinterProblem::fault("Sin papel.")}});
       },
       RoleState::Error, "Sin papel."},
      {"win:Caja", [](FakeBackend& f) { f.set_installed("Caja", false); }, RoleState::Error,
       "Esa impresora no está instalada en esta PC."},
      {"net:192.168.1.50:9100",
       [](FakeBackend& f) {
         // The probe has to be scripted to succeed: the next row leaves it alone and the same
         // printer is offline.
         f.set_network_probe({{192, 168, 1, 50}}, 9100, true);
       },
       RoleState::Ready,
       {}},
      {"net:192.168.1.50:9100", [](FakeBackend&) {}, RoleState::Offline, "La impresora no responde en la red."},
      {"com:COM3", [](FakeBackend& f) { f.set_com_probe("COM3", true); }, RoleState::Ready, {}},
      {"com:COM3", [](FakeBackend& f) { f.set_com_probe("COM3", false); }, RoleState::Offline,
       "No se pudo abrir COM3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // Rows repeat the same device ids, so each starts over; otherwise its check would not be the
    // first for that device and the event count could differ. The backend is scripted after the
    // reset for the same reason.
    reset_station();
    assign(c.device, std::nullopt);
    c.script(*fake_);
    check_devices(*v_);
    const auto h = health(c.device);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->state, c.state);
    EXPECT_EQ(h->detail, c.detail);
    EXPECT_EQ(events_->changed_count(), 1);  // a first check is a change, even when ready
  }
}

// Both roles name one printer, so one probe serves both. While a job prints there, the printer is
// not probed at all: it would now answer, yet the probe count stays at 1 and the health stays
// offline from the first check.
TEST_F(DeviceMonitor, SamePrinterTwiceIsCheckedOnceAndPrintingIsSkipped) {
  assign("net:192.168.1.50:9100", "net:192.168.1.50:9100");
  check_devices(*v_);
  EXPECT_EQ(fake_->network_probe_count(), 1);
  put(1, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Printing);
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  check_devices(*v_);
  EXPECT_EQ(fake_->network_probe_count(), 1);
  EXPECT_EQ(health(kNet)->state, RoleState::Offline);
}

// Changed events follow the state alone. The new detail is stored for the next reader, but the
// count stays at the 1 raised by the first check.
TEST_F(DeviceMonitor, NewDetailWithTheSameStateIsNoChange) {
  assign("win:Caja", std::nullopt);
  fake_->set_printers({{"Caja", false, PrinterProblem::fault("Sin papel.")}});
  check_devices(*v_);
  fake_->set_printer_problem("Caja", PrinterProblem::fault("Tapa abierta."));
  check_devices(*v_);
  EXPECT_EQ(health("win:Caja")->detail, "Tapa abierta.");
  EXPECT_EQ(events_->changed_count(), 1);
}

// Jobs 2 and 3 got stuck at t + 5 and job 1 at t + 9, so the time decides first and the id breaks
// the tie: 2, 3, 1. Job 4 belongs to another printer and job 5 has failed, so neither is touched.
TEST_F(DeviceMonitor, ReadyAtTheFirstCheckRequeuesStuckJobsOfThatDevice) {
  assign(kNet, std::nullopt);
  const std::uint64_t t = clock_->now_unix_ms();
  put(3, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck, t + 5);
  put(2, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck, t + 5);
  put(1, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck, t + 9);
  put(4, JobSpec{JobSpec::Drawer{2}}, "net:192.168.1.51:9100", JobState::Stuck, t);
  put(5, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Failed, t);
  // Moves the first ready check to t + 1,000, past the latest stuck time of t + 9. A job is sent
  // again only if it got stuck before its printer turned ready.
  clock_->advance(std::chrono::seconds(1));  // a start after they got stuck

  struct Step {
    const char* what;
    std::vector<std::string> sent;
  };
  const Step steps[] = {
      {"first check, ready: the stuck jobs go at once, oldest first", {id_of(2), id_of(3), id_of(1)}},
      {"still ready, nothing stuck", {}},
  };
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    check_devices(*v_);
    EXPECT_EQ(drain(), s.sent);
  }
  EXPECT_EQ(job(1).state, JobState::Queued);
  EXPECT_EQ(job(4).state, JobState::Stuck);
  EXPECT_EQ(job(5).state, JobState::Failed);
}

// A printer that answers its check while every send is lost: its job ends
// stuck after the device last turned ready, so it is not sent again (each
// round would print up to four times). Once the printer is really gone and
// back, the job goes again.
TEST_F(DeviceMonitor, StuckWhileTheDeviceStayedReadyWaitsForItToTurnReady) {
  assign(kNet, std::nullopt);
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  check_devices(*v_);  // ready
  put(1, JobSpec{JobSpec::TestReceipt{576}}, kNet);
  const FakeBackend::SendResult lost = std::unexpected(
      SendError::unconfirmed("Se cortó la conexión con la impresora 192.168.1.50."));
  // Eight lost sends are more than one round of tries uses, so the script cannot run out and let
  // one through.
  fake_->script_sends(kNet, std::vector<FakeBackend::SendResult>(8, lost));
  send_job_id(v_->job_tx, id_of(1));
  run_worker();
  ASSERT_EQ(job(1).state, JobState::Stuck);
  ASSERT_EQ(health(kNet)->state, RoleState::Offline);  // as the worker saw it

  // The recorded health goes from offline to ready in this check, yet the job stays stuck. The
  // offline came from the worker, not from a failed check, so a change in the recorded health is
  // not enough to send jobs again.
  check_devices(*v_);
  EXPECT_EQ(health(kNet)->state, RoleState::Ready);
  EXPECT_EQ(job(1).state, JobState::Stuck);

  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, false);
  // This check really finds the printer gone, which is what lets the next good one count as
  // turning ready. The clock then moves on so that this moment is later than the one at which the
  // job got stuck.
  check_devices(*v_);
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  clock_->advance(std::chrono::seconds(5));
  check_devices(*v_);
  EXPECT_EQ(job(1).state, JobState::Queued);
}

// The reverse of the test above: the recorded health is already ready when the check runs, and the
// stuck job must still go, because the last check that looked at the printer found it offline.
TEST_F(DeviceMonitor, PrinterBackWhileAnotherJobWasSentRequeues) {
  assign(kNet, std::nullopt);
  check_devices(*v_);  // offline
  put(1, JobSpec{JobSpec::TestReceipt{576}}, kNet, JobState::Stuck);
  clock_->advance(std::chrono::seconds(1));
  // The printer came back while another job was being sent: the monitor
  // skipped it, and the worker's success marked it ready.
  put(2, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Printing);
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  check_devices(*v_);
  // The printer would answer by now, but it was skipped because of job 2, so nothing may be
  // concluded about job 1.
  EXPECT_TRUE(drain().empty());
  ASSERT_TRUE(set_job_state(v_->jobs, id_of(2), JobState::Done, std::nullopt).has_value());
  // Stands in for the worker, which marks the printer ready after a successful send. The next
  // check therefore sees no change from offline to ready in the health.
  set_health(*v_, kNet, RoleState::Ready, std::nullopt);
  clock_->advance(std::chrono::seconds(5));
  check_devices(*v_);
  EXPECT_EQ(drain(), std::vector<std::string>{id_of(1)});
  EXPECT_EQ(job(1).state, JobState::Queued);
}

// The last argument of put is the time that sets the order, so job 2 at 10 goes before job 1 at
// 20. Sending a job again does not give it a fresh start: its 4 attempts and its error text stay.
TEST_F(DeviceMonitor, OfflineThenBackRequeuesOldestFirstAndKeepsAttempts) {
  assign(kNet, std::nullopt);
  check_devices(*v_);  // offline
  put(1, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck, 20);
  put(2, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck, 10);
  JobMeta first = job(1);
  first.attempts = 4;
  first.error = "x";
  JobStoreTestPeer::put(v_->jobs, first);
  // The printer is still offline, so this check must leave both jobs where they are.
  check_devices(*v_);
  EXPECT_TRUE(drain().empty());
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  check_devices(*v_);
  EXPECT_EQ(drain(), (std::vector<std::string>{id_of(2), id_of(1)}));
  EXPECT_EQ(job(1).attempts, 4u);
  EXPECT_EQ(job(1).error, "x");
}

// A directory with something in it takes the place of the job's file, so the new state cannot be
// written there. A job is sent only once its queued state is saved; here it stays stuck in memory
// too and its id never reaches the worker.
TEST_F(DeviceMonitor, UnsavedRequeueStaysStuckAndIsNotSent) {
  assign(kNet, std::nullopt);
  put(1, JobSpec{JobSpec::Drawer{2}}, kNet, JobState::Stuck);
  std::filesystem::remove(job_json_path(v_->jobs.jobs_dir(), id_of(1)));
  std::filesystem::create_directories(job_json_path(v_->jobs.jobs_dir(), id_of(1)) / "x");
  fake_->set_network_probe({{192, 168, 1, 50}}, 9100, true);
  check_devices(*v_);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(job(1).state, JobState::Stuck);
}

class ScaleHealthCheck : public DeviceMonitor {
 protected:
  // The base goes first, because it sets up the backend that the port is added to. The test keeps
  // port_ as well, to see when the port is opened and closed.
  void SetUp() override {
    DeviceMonitor::SetUp();
    fake_->add_serial_port("COM3", port_);
  }
  // The protocol follows from the id: "hid:" ids get Hid, anything else, even no id, gets
  // Toledo8217. The ASSERT stops a test from going on with settings that were not accepted.
  void assign_scale(std::optional<std::string> id, Parity parity = Parity::Even) {
    ASSERT_TRUE(v_->config
                    .change([&](Config& c) {
                      c.roles.scale.device_id = id;
                      c.roles.scale.parity = parity;
                      const bool hid = id && id->starts_with("hid:");
                      c.roles.scale.protocol = hid ? ScaleProtocol::Hid : ScaleProtocol::Toledo8217;
                    })
                    .has_value());
  }
  std::shared_ptr<FakePortScript> port_ = std::make_shared<FakePortScript>();
};

// The poisoned row uses COM3, which opens without trouble in the first row, so its offline comes
// from the lock alone. The check has to report that as a scale that does not respond instead of
// letting an error out.
TEST_F(ScaleHealthCheck, OpensTheLinkOrSaysWhyNot) {
  auto hid = std::make_shared<FakePortScript>();
  struct Case {
    std::string id;
    std::function<void(ScaleState&)> before;
    RoleState state;
    std::optional<std::string> detail;
  };
  const auto nothing = [](ScaleState&) {};
  const Case cases[] = {
      {"com:COM3", nothing, RoleState::Ready, {}},
      {"hid:0eb8:f000", nothing, RoleState::Ready, {}},
      {"com:COM4", nothing, RoleState::Offline, "No se pudo abrir COM4: No existe el puerto."},
      {"hid:0eb8:f001", nothing, RoleState::Offline, "La balanza USB no está conectada."},
      {"com:COM3", [](ScaleState& s) { s.link.poison(); }, RoleState::Offline, "La balanza no responde."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    reset_station();
    // The devices are added after the reset, since the port from SetUp belongs to the station
    // before it.
    fake_->add_serial_port("COM3", port_);
    fake_->add_hid_scale(0x0eb8, 0xf000, std::nullopt, hid);
    assign_scale(c.id);
    c.before(v_->scale);
    check_devices(*v_);
    const auto h = health(c.id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->state, c.state);
    EXPECT_EQ(h->detail, c.detail);
  }
}

TEST_F(ScaleHealthCheck, KeepsTheLinkOpenAndReopensItWhenTheSettingsChange) {
  assign_scale("com:COM3");
  check_devices(*v_);
  check_devices(*v_);
  // Two checks, one open: a link whose settings still match is kept and used again.
  EXPECT_EQ(port_->open_count(), 1);
  EXPECT_TRUE(port_->is_open());
  EXPECT_EQ(fake_->serial_opens().back().second.parity, Parity::Even);

  // The same port with other settings: the old link lets go of it first.
  assign_scale("com:COM3", Parity::Odd);
  check_devices(*v_);
  EXPECT_EQ(port_->open_count(), 2);
  EXPECT_EQ(fake_->serial_opens().back().second.parity, Parity::Odd);
  EXPECT_EQ(health("com:COM3")->state, RoleState::Ready);

  // A failed open leaves no link behind that names the old settings.
  assign_scale("com:COM3", Parity::None);
  fake_->set_serial_open_failure("COM3", "El puerto está en uso.");
  check_devices(*v_);
  EXPECT_FALSE(port_->is_open());
  // The lock is held while looking at the link inside it, which must be empty. If it still named
  // the old settings, a later check could take it for an open one.
  EXPECT_FALSE(**v_->scale.link.lock());
  EXPECT_EQ(health("com:COM3")->detail, "No se pudo abrir COM3: El puerto está en uso.");
  // The change to odd parity raised no event, because the scale was ready before and after it.
  EXPECT_EQ(events_->changed_count(), 2);  // first check ready, then offline
}

// Either flag alone is enough to skip the scale. It is then left without any health, not marked
// offline, and its port is never opened.
TEST_F(ScaleHealthCheck, LeavesTheScaleAloneWhileItIsUsed) {
  assign_scale("com:COM3");
  for (auto* flag : {&v_->scale.reading, &v_->scale.detecting}) {
    *flag = true;
    check_devices(*v_);
    *flag = false;
  }
  EXPECT_FALSE(health("com:COM3"));
  EXPECT_EQ(port_->open_count(), 0);
}

// A search that starts while the check waits for the link must find the
// port free when it begins to probe.
TEST_F(ScaleHealthCheck, ASearchThatBeganMeanwhileKeepsThePortFree) {
  assign_scale("com:COM3");
  const ScaleRole role = config_snapshot(v_->config).roles.scale;
  std::optional<ScaleCheck> got;
  {
    // Holding the link makes the check stop at the mutex, after it has passed any look at the
    // flags it takes before locking.
    auto held = v_->scale.link.lock();  // a read holds the link
    std::thread monitor([&] { got = check_scale(v_->scale, role); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the mutex
    // The flag goes up before the link is released, so the check can notice the search only by
    // looking at it again once it has the lock.
    v_->scale.detecting = true;
    held.reset();
    monitor.join();
  }
  EXPECT_FALSE(port_->is_open());
  EXPECT_EQ(port_->open_count(), 0);
  // If the thread was slow to start, it may have seen the search at once and returned nothing, so
  // both outcomes are accepted. The join above makes got readable here.
  if (got) {
    EXPECT_EQ(got->state, RoleState::Ready);  // the search's; nothing was opened
  }
}

}  // namespace
}  // namespace kv
