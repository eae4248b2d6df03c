// Taking a receipt job, against its floor: the two atomic file writes it
// cannot do without (the image and the record, each flushed to the disk).
// Floor, enqueue_job and the whole request path (the body read into the
// receipt record, then create_receipt_job decoding the base64 image, checking
// it and enqueueing) run in turns in one loop, so the disk's drift falls on
// all three alike; the report gives their medians and the ratios of the
// medians to the floor. Goal: request_x at most 1.3, for a receipt of
// common size and for the largest image a body can carry.
//
// Also: the lenient base64 reader alone (goal: 1 GB/s of text or more on
// one core) and a reload of a jobs folder of 250 files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "alternating.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/random.h"
#include "events/veveruv_events.h"
#include "jobs/job_creation.h"
#include "jobs/job_store.h"

namespace kv {
namespace {

std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("kv-bench-") + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "jobs");
  return dir;
}

JobMeta receipt(std::string id) {
  return JobMeta{std::move(id),
                 JobSpec{JobSpec::Receipt{576, 1, true, false, ReceiptKind::Receipt}},
                 JobState::Queued,
                 std::nullopt,
                 0,
                 1'700'000'000'000ULL,
                 1'700'000'000'000ULL,
                 "win:Caja",
                 false};
}

// PNG bytes as far as job creation looks: the signature, then noise.
std::string fake_png(std::size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(size);
  std::uint32_t x = 7;
  for (std::size_t i = 8; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    png[i] = static_cast<char>(x >> 16);
  }
  return png;
}

SharedBody receipt_body(std::string_view job_id, std::string_view png) {
  return std::make_shared<const std::string>(
      R"({"jobId":")" + std::string(job_id) + R"(","png":")" +
      base64_encode(png, Base64Alphabet::Standard, Base64Padding::Required) +
      R"(","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"})");
}

void BM_TakeReceiptAgainstFloor(benchmark::State& state) {
  const auto dir = bench_dir("take");
  const auto jobs_dir = dir / "jobs";
  const std::string png = fake_png(static_cast<std::size_t>(state.range(0)));
  const std::string floor_id = uuid_text(new_uuid_v4());
  const std::string enqueue_id = uuid_text(new_uuid_v4());
  const std::string request_id = uuid_text(new_uuid_v4());
  const std::string floor_record = write_job_meta(receipt(floor_id));
  const SharedBody body = receipt_body(request_id, png);

  Config settings = default_config();
  settings.roles.receipt.device_id = "win:Caja";
  ConfigStore config(dir / "config.json", settings);
  JobChannel tx;
  NullEvents events;
  // A fresh store each round: the ids stay unknown and the queue empty, and
  // each contender rewrites its own two files.
  std::unique_ptr<JobStore> jobs;

  bench::Alternating alt({
      {"floor",
       [&] {
         auto a = write_file_atomic(job_png_path(jobs_dir, floor_id), png);
         auto b = write_file_atomic(job_json_path(jobs_dir, floor_id), floor_record);
         if (!a || !b) state.SkipWithError("write failed");
       }},
      {"enqueue",
       [&] {
         auto r = enqueue_job(*jobs, tx, events, receipt(enqueue_id), std::string_view(png));
         if (!r) state.SkipWithError(r.error().message.c_str());
       }},
      {"request",
       [&] {
         auto read = read_json_body(body, receipt_request_schema());
         if (!read) return state.SkipWithError(read.error().text().c_str());
         auto r = create_receipt_job(JobContext{config, *jobs, tx, events}, **read);
         if (!r) state.SkipWithError(r.error().message.c_str());
       }},
  });
  for (auto _ : state) {
    jobs = std::make_unique<JobStore>(jobs_dir, JobTable{});
    alt.round();
    while (tx.try_receive()) {
    }
  }
  alt.report(state);
  state.counters["image_bytes"] = static_cast<double>(png.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TakeReceiptAgainstFloor)
    ->Arg(200 << 10)
    ->Arg(static_cast<std::int64_t>(kMaxImageBytes))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6.0);

void BM_DecodeBase64Image(benchmark::State& state) {
  const std::string text = base64_encode(fake_png(kMaxImageBytes), Base64Alphabet::Standard,
                                         Base64Padding::Required);
  for (auto _ : state) {
    auto bytes = decode_base64_image(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBase64Image)->Unit(benchmark::kMillisecond);

void BM_ReloadJobs250(benchmark::State& state) {
  const auto dir = bench_dir("reload");
  for (int i = 0; i < 250; ++i) {
    auto job = receipt(uuid_text(new_uuid_v4()));
    (void)save_job(dir / "jobs", job);
  }
  for (auto _ : state) {
    auto table = reload_jobs(dir / "jobs");
    benchmark::DoNotOptimize(table);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReloadJobs250)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv

BENCHMARK_MAIN();
