/*
 * Pins the text form of a job record on disk and the shorter summaries made for lists.
 * write_job_meta and read_job_meta must be inverses, so records are written, compared with exact
 * text and read back. The reading table then shows which departures from that text are tolerated
 * and which make a record unusable. Titles and summaries are checked last, from the same job type.
 */
#include <gtest/gtest.h>

#include "jobs/job.h"

namespace kv {
namespace {

// The same id is spelled out inside record() and in the expected texts, so a change here must be
// made there too.
constexpr std::string_view kId = "0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// Wraps a spec in an otherwise complete record. `rest` lands just before the closing brace and so
// must begin with a comma; it can add an optional key, an unknown one, or a second copy of a key
// already there, such as deviceId.
std::string record(std::string_view spec, std::string_view rest = "") {
  return std::string(R"({"jobId":"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b","spec":)") + std::string(spec) +
         R"(,"state":"stuck","createdAt":10,"updatedAt":20,"deviceId":"win:Caja")" + std::string(rest) + "}";
}

TEST(JobRecord, WrittenBytes) {
  JobMeta j{std::string(kId),
            JobSpec{JobSpec::Receipt{576, 2, true, false, ReceiptKind::Kitchen}},
            JobState::Failed,
            "No se encontró la impresora «Caja».",
            3,
            10,
            20,
            "win:Caja \"1\"",
            true};
  // Keys keep a fixed order that is not alphabetical, and the quotes in the device id are escaped.
  EXPECT_EQ(
      write_job_meta(j),
      R"({"jobId":"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b","spec":{"type":"receipt","widthDots":576,"copies":2,"cut":true,"openDrawer":false,"kind":"kitchen"},"state":"failed","error":"No se encontró la impresora «Caja».","attempts":3,"createdAt":10,"updatedAt":20,"deviceId":"win:Caja \"1\"","recovered":true})");
  EXPECT_EQ(read_job_meta(write_job_meta(j)).value(), j);
  // Takes the remaining job kinds through the same round trip, now without an error, so that an
  // unset error is shown to survive too.
  for (const JobSpec& spec : {JobSpec{JobSpec::Label{40, 30, 203, 7}}, JobSpec{JobSpec::Drawer{5}},
                              JobSpec{JobSpec::TestReceipt{384}}, JobSpec{JobSpec::TestLabel{1, 2, 300}}}) {
    j.spec = spec;
    j.error.reset();
    EXPECT_EQ(read_job_meta(write_job_meta(j)).value(), j);
  }
}

// Unknown keys are skipped, key order is free and a final line break is allowed. Refused are other
// text after the object, a repeated known key, a missing required key such as the label's copies,
// a number out of range (256 copies, -1 attempts) or written as 1.5e12, and an enumeration given
// as an object instead of its name.
TEST(JobRecord, ReadingTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {record(R"({"type":"drawer","pin":2})"), true},
      {record(R"({"type":"drawer","pin":2})") + "\n", true},
      {record(R"({"type":"drawer","pin":2})") + "x", false},
      {record(R"({"type":"drawer","pin":2,"extra":[1,{}]})", R"(,"more":null)"), true},
      {record(R"({"pin":2,"type":"drawer"})"), true},
      {record(R"({"pin":2})"), false},
      {record(R"({"type":"drawer","type":"drawer","pin":2})"), false},
      {record(R"({"type":"cajon","pin":2})"), false},
      {record(R"({"type":"label","widthMm":40,"heightMm":30,"dpi":203})"), false},
      {record(R"({"type":"receipt","widthDots":576,"copies":256,"cut":true,"openDrawer":false,"kind":"receipt"})"), false},
      {record(R"({"type":"receipt","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"ticket"})"), false},
      {record(R"({"type":"drawer","pin":2})", R"(,"attempts":-1)"), false},
      {record(R"({"type":"drawer","pin":2})", R"(,"error":5)"), false},
      {record(R"({"type":"drawer","pin":2})", R"(,"deviceId":"win:x")"), false},
      {R"({"jobId":"x","spec":{"type":"drawer","pin":2},"state":"queued","createdAt":1.5e12,"updatedAt":1,"deviceId":"d"})", false},
      {R"({"jobId":"x","spec":{"type":"drawer","pin":2},"state":"queued","updatedAt":1,"deviceId":"d"})", false},
      {R"({"jobId":"x","spec":{"type":"drawer","pin":2},"state":"waiting","createdAt":1,"updatedAt":1,"deviceId":"d"})", false},
      // Enumerations are their names alone.
      {R"({"jobId":"x","spec":{"type":"drawer","pin":2},"state":{"done":null},"createdAt":1,"updatedAt":1,"deviceId":"d"})", false},
      {record(R"({"type":"receipt","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":{"kitchen":null}})"), false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(read_job_meta(c.text).has_value(), c.ok) << c.text;
}

// error, attempts and recovered may be absent and then read as unset, 0 and false. Writing the job
// again spells all three out and drops the unknown keys x and y, so a rewrite brings a record to
// the full form.
TEST(JobRecord, MissingOptionalKeysAreWrittenOut) {
  const auto j = read_job_meta(record(R"({"type":"drawer","pin":2,"x":1})", R"(,"y":{})")).value();
  EXPECT_FALSE(j.error);
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_FALSE(j.recovered);
  EXPECT_EQ(
      write_job_meta(j),
      R"({"jobId":"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b","spec":{"type":"drawer","pin":2},"state":"stuck","error":null,"attempts":0,"createdAt":10,"updatedAt":20,"deviceId":"win:Caja","recovered":false})");
}

// Receipts share one spec type, so their title depends on the kind; the other specs have one title
// each, whatever their sizes.
TEST(JobRecord, TitlesAndSummaries) {
  struct Case {
    JobSpec spec;
    std::string title;
  };
  const Case cases[] = {
      {JobSpec{JobSpec::Receipt{576, 1, true, true, ReceiptKind::Receipt}}, "Factura"},
      {JobSpec{JobSpec::Receipt{576, 1, true, true, ReceiptKind::Kitchen}}, "Comanda"},
      {JobSpec{JobSpec::Receipt{576, 1, true, true, ReceiptKind::Report}}, "Reporte"},
      {JobSpec{JobSpec::Label{}}, "Etiquetas"},
      {JobSpec{JobSpec::Drawer{2}}, "Abrir cajón"},
      {JobSpec{JobSpec::TestReceipt{}}, "Factura de prueba"},
      {JobSpec{JobSpec::TestLabel{}}, "Etiqueta de prueba"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_title(c.spec), c.title);

  JobMeta j{
      std::string(kId), JobSpec{JobSpec::Drawer{2}}, JobState::Done, std::nullopt, 1, 10, 20, "win:A", false};
  // With no error set, the summary leaves the key out, whereas the record on disk writes null.
  // Summary keys come out in alphabetical order.
  const auto without = write_json(job_summaries_json({job_summary(j)}));
  j.error = "Sin papel.";
  j.state = JobState::Failed;
  const auto with = write_json(job_summaries_json({job_summary(j)}));
  EXPECT_EQ(
      without,
      R"([{"createdAt":10,"deviceId":"win:A","jobId":"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b","state":"done","title":"Abrir cajón","updatedAt":20}])");
  EXPECT_EQ(
      with,
      R"([{"createdAt":10,"deviceId":"win:A","error":"Sin papel.","jobId":"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b","state":"failed","title":"Abrir cajón","updatedAt":20}])");
}

}  // namespace
}  // namespace kv
