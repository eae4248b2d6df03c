/*
 * Drives the queue_view and purge_queue commands by name against a station with a fake print
 * backend and compares their answers as exact text. Each test first calls roles(), which rebuilds
 * station and backend, so spool jobs, history entries and failures have to be set up after it. The
 * view joins two sources: the spooler jobs of the printers on the receipt and label roles, and the
 * station's own job history. Purge works on the spooler side and answers with the number of jobs
 * it deleted.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/queue_commands.h"
#include "devices/printer_status_bits.h"
#include "json/writer.h"
#include "station_fixture.h"
#include "support/job_store_peer.h"

namespace kv {
namespace {

using test::CommandStation;
using test::Reply;

// Pads n to twelve digits so that the result has the shape of a UUID: 7 gives
// 00000000-0000-4000-8000-000000000007.
std::string id_of(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

class QueueCommands : public CommandStation {
 protected:
  void roles(std::optional<std::string> receipt, std::optional<std::string> label) {
    Config c = default_config();
    c.roles.receipt.device_id = std::move(receipt);
    c.roles.label.device_id = std::move(label);
    reset_station(c);
  }
  // The error decides the state: with a text the job is Failed, without one it is Done. The update
  // time is created + 5, so 100 gives 105.
  void put_job(int n, std::uint64_t created, std::optional<std::string> error = std::nullopt) {
    JobStoreTestPeer::put(v_->jobs, JobMeta{id_of(n), JobSpec{JobSpec::TestReceipt{576}},
                                            error ? JobState::Failed : JobState::Done, error, 1, created,
                                            created + 5, "win:Caja", false});
  }
  Reply view() { return call("queue_view"); }
  // json_quote escapes the backslashes of a share name, which would otherwise break the JSON
  // arguments.
  Reply purge(std::string_view id) { return call("purge_queue", R"({"deviceId":)" + json_quote(id) + "}"); }
};

constexpr std::uint32_t kPaused = kJobStatusPaused;

TEST_F(QueueCommands, ViewListsEachRoleSpoolerPrinterOnceWithTheHistory) {
  struct Case {
    const char* name;
    std::optional<std::string> receipt, label;
    const char* printers;
  };
  // clang-format off
  const Case cases[] = {
      {"no spooler printer on a role", "net:192.168.1.50:9100", std::nullopt, "[]"},
      {"one printer on both roles", "win:Caja", "win:Caja",
       R"([{"deviceId":"win:Caja","jobs":[{"document":"Kavri Factura","id":7,"status":"stuck","submittedAt":5}],"name":"Caja"}])"},
      {"network receipt, spooler label", "net:192.168.1.50:9100", "win:Zebra",
       R"([{"deviceId":"win:Zebra","jobs":[],"name":"Zebra"}])"},
      {"receipt before label", "win:Zebra", "win:Caja",
       R"([{"deviceId":"win:Zebra","jobs":[],"name":"Zebra"},{"deviceId":"win:Caja","jobs":[{"document":"Kavri Factura","id":7,"status":"stuck","submittedAt":5}],"name":"Caja"}])"},
      {"a shared printer that is gone", R"(win:\\srv\Caja)", std::nullopt,
       R"([{"deviceId":"win:\\\\srv\\Caja","jobs":[],"name":"\\\\srv\\Caja"}])"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles(c.receipt, c.label);
    // Both queues hold a paused job in every case. The last case still expects no jobs for the
    // share, so its job 8 must not reach the view.
    fake_->set_spool_jobs("Caja", {{"Kavri Factura", 5, 7, kPaused, 0}});
    fake_->set_spool_jobs(R"(\\srv\Caja)", {{"Kavri Factura", 5, 8, kPaused, 0}});
    put_job(1, 100, "Sin papel.");
    EXPECT_EQ(
        view().text,
        std::string(R"({"history":[{"createdAt":100,"deviceId":"win:Caja","error":"Sin papel.","jobId":")") +
            id_of(1) + R"(","state":"failed","title":"Factura de prueba","updatedAt":105}],"printers":)" +
            c.printers + "}");
  }
}

TEST_F(QueueCommands, HistoryHoldsTheFifteenNewestWithoutEmptyErrors) {
  roles(std::nullopt, std::nullopt);
  EXPECT_EQ(view(), ok(R"({"history":[],"printers":[]})"));
  for (int n = 1; n <= 20; ++n) put_job(n, 1000 + static_cast<std::uint64_t>(n));
  const Reply answer = view();
  std::string history;
  // Jobs 20 down to 6, newest first: fifteen entries, with 1 to 5 left out. put_job stored no
  // error for them, so the key is absent instead of null.
  for (int n = 20; n > 5; --n) {
    history += fmt::format(
        R"({}{{"createdAt":{},"deviceId":"win:Caja","jobId":"{}","state":"done","title":"Factura de prueba","updatedAt":{}}})",
        history.empty() ? "" : ",", 1000 + n, id_of(n), 1005 + n);
  }
  EXPECT_EQ(answer, ok(R"({"history":[)" + history + R"(],"printers":[]})"));
}

TEST_F(QueueCommands, PurgeDeletesTheStuckJobsItCouldAndCountsThem) {
  roles("win:Caja", "win:Zebra");
  // The second number is the job id. Job 1 is paused and goes; 3 has the error bit but its
  // deletion is refused, so it is not counted; 2, 4 and 5 are printing, printed or already being
  // deleted and stay. The answer is therefore 1.
  fake_->set_spool_jobs("Caja", {{"a", 1, 1, kPaused, 0},
                                 {"b", 1, 2, kJobStatusPrinting, 0},
                                 {"c", 1, 3, kJobStatusError, 0},
                                 {"d", 1, 4, kJobStatusPrinted, 0},
                                 {"e", 1, 5, kJobStatusDeleting, 0}});
  fake_->refuse_delete("Caja", 3);
  EXPECT_EQ(purge("win:Caja"), ok("1"));
  EXPECT_EQ(fake_->deleted_jobs(), (std::vector<std::pair<std::string, std::uint32_t>>{{"Caja", 1}}));
  // A printer whose queue holds nothing stuck, and one whose queue is gone.
  EXPECT_EQ(purge("win:Zebra"), ok("0"));
  // A queue that cannot be read counts as empty: the view keeps the printer with no jobs and the
  // purge answers 0, not an error.
  fake_->set_spool_jobs_failure("Caja", "No se encontró la impresora «Caja».");
  EXPECT_NE(view().text.find(R"({"deviceId":"win:Caja","jobs":[],"name":"Caja"})"), std::string::npos);
  EXPECT_EQ(purge("win:Caja"), ok("0"));
  EXPECT_EQ(events_->changed_count(), 0);
}

// Holding a role is not enough: the network printer is on the receipt role and still refused,
// because only spooler printers have a queue here. The share is on the label role but not
// installed, which gets its own message.
TEST_F(QueueCommands, PurgeRefusesWithTheMessageAlone) {
  roles("net:192.168.1.50:9100", R"(win:\\srv\Zebra)");
  struct Case {
    std::string id;
    const char* want;
  };
  const Case cases[] = {
      {"net:192.168.1.50:9100", "Esa impresora no es de facturas ni de etiquetas en este equipo."},
      {"", "Esa impresora no es de facturas ni de etiquetas en este equipo."},
      {"win:Otra", "Esa impresora no es de facturas ni de etiquetas en este equipo."},
      {R"(win:\\srv\Zebra)", "Esa impresora no está instalada en esta PC."},
  };
  for (const auto& c : cases) EXPECT_EQ(purge(c.id), failed(c.want)) << c.id;
  EXPECT_EQ(call("purge_queue", "{}"),
            failed(argument_error_text("deviceId", "purge_queue", kComplaintMissingKey)));
}

}  // namespace
}  // namespace kv
