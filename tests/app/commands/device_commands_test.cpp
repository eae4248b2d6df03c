#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/device_commands.h"
#include "station_fixture.h"
#include "jobs/job_store.h"
#include "json/writer.h"
#include "support/job_store_peer.h"

namespace kv {
namespace {

using test::CommandStation;
using test::Reply;

class TestRole : public CommandStation {
 protected:
  Reply test_role(std::string_view role) { return call("test_role", R"({"role":)" + json_quote(role) + "}"); }
  std::vector<JobMeta> jobs() { return job_history(v_->jobs); }
};

TEST(ReadingText, ThreeDecimalsUnitAndStatusWord) {
  struct Case {
    ScaleReading reading;
    bool print_key;
    const char* want;
  };
  const Case cases[] = {
      {{0.5, ScaleUnit::Kg, true}, false, "0.500 kg · Estable"},
      {{-0.12, ScaleUnit::Lb, false}, false, "-0.120 lb · Moviéndose"},
      {{1.25, ScaleUnit::Kg, true}, true, "1.250 kg · PRINT"},
      {{12.3456, ScaleUnit::Kg, false}, true, "12.346 kg · PRINT"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_text(c.reading, c.print_key), c.want);
}

TEST_F(TestRole, UnknownRoleOrNoDeviceMakesNoJob) {
  Config c = default_config();
  c.roles.receipt.device_id.reset();
  struct Case {
    const char* role;
    const char* want;
  };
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

  c.roles.receipt.device_id = "win:Caja";
  reset_station(c);
  EXPECT_EQ(test_role("label"), failed("No hay impresora de etiquetas asignada en Kavri Veveruv. Configúrala en Equipos."));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(TestRole, EachPrinterRoleQueuesItsTestJob) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  c.roles.receipt.width_dots = 384;
  c.roles.receipt.paper_mm = 58;
  c.roles.label.device_id = "win:Zebra";
  c.roles.drawer.pin = 5;
  reset_station(c);

  EXPECT_EQ(test_role("receipt"), ok(R"("Mandamos la factura de prueba.")"));
  EXPECT_EQ(test_role("label"), ok(R"("Mandamos la etiqueta de prueba.")"));
  EXPECT_EQ(test_role("drawer"), ok(R"("Mandamos la señal para abrir el cajón.")"));

  std::vector<std::pair<std::string, JobSpec>> made;
  for (const JobMeta& j : jobs()) {
    EXPECT_EQ(j.state, JobState::Queued);
    EXPECT_EQ(j.job_id.size(), 36u);
    EXPECT_FALSE(std::filesystem::exists(v_->jobs.jobs_dir() / (j.job_id + ".png"))) << j.job_id;
    EXPECT_TRUE(std::filesystem::exists(v_->jobs.jobs_dir() / (j.job_id + ".json"))) << j.job_id;
    made.emplace_back(j.device_id, j.spec);
  }
  const std::vector<std::pair<std::string, JobSpec>> want = {
      {"win:Caja", JobSpec{JobSpec::TestReceipt{384}}},
      {"win:Zebra", JobSpec{JobSpec::TestLabel{40, 30, 203}}},
      {"win:Caja", JobSpec{JobSpec::Drawer{5}}},
  };
  EXPECT_TRUE(std::ranges::is_permutation(made, want));
  EXPECT_EQ(events_->changed_count(), 3);  // one per new job, from the job store
}

TEST_F(TestRole, AFullQueueRefusesTheTest) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  reset_station(c);
  for (int n = 0; n < 200; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    JobStoreTestPeer::put(v_->jobs, JobMeta{id, JobSpec{JobSpec::Drawer{2}},
                                            n % 2 ? JobState::Stuck : JobState::Printing, std::nullopt, 0, 1, 1,
                                            "win:Caja", false});
  }
  EXPECT_EQ(test_role("receipt"), failed("La cola de Kavri Veveruv está llena; espera a que salgan los trabajos."));
  EXPECT_EQ(JobStoreTestPeer::size(v_->jobs), 200u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Holds every listing of the fake backend until it is opened.
class Gate {
 public:
  ~Gate() { open(); }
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
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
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
  ASSERT_TRUE(gate.wait_for_waiting(2));  // the blocking pool's two threads

  EXPECT_EQ(call("pending_pair"), ok("null"));
  for (const auto& r : replies) EXPECT_EQ(r->answers, 0);

  gate.open();
  EXPECT_TRUE(test::spin_until([&] { return std::ranges::all_of(replies, [](const auto& r) { return r->answers; }); }));
  for (const auto& r : replies) {
    EXPECT_EQ(*r, ok(R"({"printers":[{"id":"win:Caja","name":"Caja","kind":"windows","isDefault":true,"online":true,"guess":null}],"serialPorts":[],"hidScales":[]})"));
  }
  fake_->set_listing_hook(nullptr);
}

}  // namespace
}  // namespace kv
