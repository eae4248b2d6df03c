// Enqueueing a receipt job against its floor (the two atomic file writes it
// makes), and reloading a jobs folder of 250 files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/random.h"
#include "events/veveruv_events.h"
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
  return JobMeta{std::move(id), JobSpec{JobSpec::Receipt{576, 1, true, false, ReceiptKind::Receipt}},
                 JobState::Queued, std::nullopt, 0, 1'700'000'000'000ULL, 1'700'000'000'000ULL,
                 "win:Caja", false};
}

const std::string kImage(200 * 1024, 'x');

void BM_EnqueueReceipt(benchmark::State& state) {
  const auto dir = bench_dir("enqueue");
  std::optional<JobStore> store;
  store.emplace(dir / "jobs", JobTable{});
  JobChannel tx;
  NullEvents events;
  for (auto _ : state) {
    auto r = enqueue_job(*store, tx, events, receipt(uuid_text(new_uuid_v4())), std::string_view(kImage));
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    store.emplace(dir / "jobs", JobTable{});  // an empty table stays under the queue limit
    while (tx.try_receive()) {
    }
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueReceipt)->Unit(benchmark::kMicrosecond);

void BM_EnqueueFloorTwoAtomicWrites(benchmark::State& state) {
  const auto dir = bench_dir("floor");
  const std::string record = write_job_meta(receipt(uuid_text(new_uuid_v4())));
  for (auto _ : state) {
    const std::string id = uuid_text(new_uuid_v4());
    auto a = write_file_atomic(job_png_path(dir / "jobs", id), kImage);
    auto b = write_file_atomic(job_json_path(dir / "jobs", id), record);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueFloorTwoAtomicWrites)->Unit(benchmark::kMicrosecond);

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
