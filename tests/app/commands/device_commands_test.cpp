#include <gtest/gtest.h>

#include "app/commands/device_commands.h"
#include "station_fixture.h"
#include "jobs/job_store.h"
#include "support/job_store_peer.h"

namespace kv {
namespace {

using test::CommandStation;

class TestRole : public CommandStation {
 protected:
  CommandResult test_role(std::string role) { return run(test_role_command(v_, runtime_, std::move(role))); }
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
  for (const auto& k : without_devices) EXPECT_EQ(test_role(k.role).error(), k.want) << k.role;

  c.roles.receipt.device_id = "win:Caja";
  reset_station(c);
  EXPECT_EQ(test_role("label").error(),
            "No hay impresora de etiquetas asignada en Kavri Veveruv. Configúrala en Equipos.");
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

  EXPECT_EQ(test_role("receipt"), R"("Mandamos la factura de prueba.")");
  EXPECT_EQ(test_role("label"), R"("Mandamos la etiqueta de prueba.")");
  EXPECT_EQ(test_role("drawer"), R"("Mandamos la señal para abrir el cajón.")");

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
  EXPECT_EQ(test_role("receipt").error(), "La cola de Kavri Veveruv está llena; espera a que salgan los trabajos.");
  EXPECT_EQ(JobStoreTestPeer::size(v_->jobs), 200u);
}

}  // namespace
}  // namespace kv
