/*
 * Covers how spooler jobs are classified, listed for the printers that hold a role, and purged
 * when stuck. The station remembers a job's progress between reads of the queues, so each read in
 * these tests is also a step: the order of clock moves, changes to the fake queue and reads
 * decides the result.
 */
#include <gtest/gtest.h>

#include "devices/printer_status_bits.h"
#include "veveruv/queues.h"
#include "worker_fixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::StationFixture;

class Queues : public StationFixture {
 protected:
  // Reads the queues once and flattens the statuses. The call is not passive, as it updates what
  // the station remembers of each job.
  std::vector<QueueJobStatus> statuses() {
    std::vector<QueueJobStatus> out;
    for (const auto& q : role_printer_queues(*v_)) {
      for (const auto& j : q.jobs) out.push_back(j.status);
    }
    return out;
  }
};

TEST(ClassifySpoolJob, FirstMatchWins) {
  struct Case {
    std::uint32_t status;
    std::chrono::seconds elapsed;
    QueueJobStatus want;
  };
  // Rows with two bits show which one wins: printed beats paused, and deleting beats paused. For a
  // job with no telling bit, time decides, and 120 seconds already counts as stuck.
  const Case cases[] = {
      {kJobStatusPrinted | kJobStatusPaused, 0s, QueueJobStatus::Printed},
      {kJobStatusComplete, 500s, QueueJobStatus::Printed},
      {kJobStatusDeleting | kJobStatusPaused, 0s, QueueJobStatus::Error},
      {kJobStatusBlockedDevq, 0s, QueueJobStatus::Error},
      {kJobStatusPaused, 0s, QueueJobStatus::Stuck},
      {kJobStatusPaperOut, 0s, QueueJobStatus::Stuck},
      {kJobStatusPrinting, 119s, QueueJobStatus::Waiting},
      {kJobStatusPrinting, 120s, QueueJobStatus::Stuck},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_spool_job(c.status, c.elapsed), c.want) << c.status;
}

TEST_F(Queues, StuckAfter120SecondsWithoutProgress) {
  assign("win:Caja", std::nullopt);
  SpoolJob j{"Kavri Factura", 1'700'000'000'000ULL, 7, kJobStatusPrinting, 0};
  fake_->set_spool_jobs("Caja", {j});
  // The first read starts the count for this job.
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Waiting});
  clock_->advance(119s);
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Waiting});
  clock_->advance(1s);
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Stuck});
  j.pages_printed = 1;  // progress starts the 120 seconds again
  fake_->set_spool_jobs("Caja", {j});
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Waiting});
  clock_->advance(120s);
  // By now 120 seconds have passed without progress, but the printed bit is looked at before the
  // time.
  j.status = kJobStatusPrinted;
  fake_->set_spool_jobs("Caja", {j});
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Printed});
  // A job that left the queue is forgotten; the same id seen again starts over.
  fake_->set_spool_jobs("Caja", {});
  // This read is what makes the station forget the job. Without it, the next one would find the
  // same id and page count 120 seconds old and call it stuck.
  EXPECT_TRUE(statuses().empty());
  j.status = kJobStatusPrinting;
  fake_->set_spool_jobs("Caja", {j});
  EXPECT_EQ(statuses(), std::vector{QueueJobStatus::Waiting});
}

TEST_F(Queues, RolePrintersAndAnswer) {
  // One printer in both roles is listed once.
  assign("win:Caja", "win:Caja");
  fake_->set_spool_jobs("Caja", {{"Kavri Factura", 5, 7, kJobStatusPaused, 0}});
  EXPECT_EQ(
      write_json(queue_answer_json(role_printer_queues(*v_))),
      R"({"printers":[{"deviceId":"win:Caja","jobs":[{"document":"Kavri Factura","id":7,"status":"stuck","submittedAt":5}]}]})");
  // A network printer has no spooler queue, so it is left out.
  assign("win:Caja", "net:192.168.1.9:9100");
  EXPECT_EQ(role_windows_printers(*v_), std::vector<std::string>{"win:Caja"});
  assign(std::nullopt, std::nullopt);
  EXPECT_EQ(write_json(queue_answer_json(role_printer_queues(*v_))), R"({"printers":[]})");
  // A printer that is assigned but not installed keeps its entry, with no jobs.
  assign("win:No/Instalada", std::nullopt);
  EXPECT_TRUE(role_printer_queues(*v_).at(0).jobs.empty());
}

TEST_F(Queues, PurgeRefusalsInOrderAndCount) {
  assign("win:Caja", "win:No/Instalada");
  struct Case {
    std::string device;
    std::string message;
  };
  // The role is checked before the installation, and names are compared with their case:
  // "win:caja" is not the assigned "win:Caja".
  const Case refusals[] = {
      {"win:caja", "Esa impresora no es de facturas ni de etiquetas en este equipo."},
      {"net:192.168.1.9:9100", "Esa impresora no es de facturas ni de etiquetas en este equipo."},
      {"win:No/Instalada", "Esa impresora no está instalada en esta PC."},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(purge_stuck_spool_jobs(*v_, c.device).error(), api_error_invalid_field("deviceId", c.message));
  }
  EXPECT_EQ(purge_stuck_spool_jobs(*v_, "win:Caja").value(), 0u);
  // Jobs 1 and 3 are stuck by their bits, while 2 was only just seen and is waiting. The spooler
  // refuses to delete 3, so the count is 1: it tells the jobs removed, not those tried.
  fake_->set_spool_jobs("Caja", {{"a", 1, 1, kJobStatusPaused, 0},
                                 {"b", 1, 2, kJobStatusPrinting, 0},
                                 {"c", 1, 3, kJobStatusOffline, 0}});
  fake_->refuse_delete("Caja", 3);
  EXPECT_EQ(purge_stuck_spool_jobs(*v_, "win:Caja").value(), 1u);
  EXPECT_EQ(fake_->deleted_jobs(), (std::vector<std::pair<std::string, std::uint32_t>>{{"Caja", 1}}));
}

}  // namespace
}  // namespace kv
