// bench/server startup_bench: how long the real kavri-veveruv takes from exec
// to its port answering GET /v1/hello, with an empty data folder and with 200
// stored jobs in a mix of states, side by side: every round starts both, in
// an order shuffled from round to round, each from a fresh copy of its
// folder (the start recovers jobs and so rewrites them).
//
// Targets: with 200 jobs within 300 ms, and within 1.5x the empty start.
//
// The bench runs itself again in a network namespace of its own (the
// program's ports are fixed), on a private Xvfb desktop (the program needs a
// display).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/random.h"
#include "config/config_file.h"
#include "e2e/desktop_session.h"
#include "jobs/job.h"
#include "server/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kInNamespace[] = "KV_STARTUP_BENCH_IN_NETNS";
constexpr std::size_t kJobs = 200;

kv::test::DesktopSession* desktop = nullptr;

std::filesystem::path template_dir(bool with_jobs) {
  return desktop->root() / (with_jobs ? "template-jobs" : "template-empty");
}

// The data folder of a station that has printed for a while: finished jobs,
// stuck ones waiting for their printer, and some queued and printing when it
// stopped, young and old.
void make_templates() {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  kv::Config c = kv::default_config();
  c.roles.receipt.device_id = "net:192.168.77.10:9100";  // nothing answers there
  for (const bool with_jobs : {false, true}) {
    const auto data = template_dir(with_jobs) / "Kavri Veveruv";
    std::filesystem::create_directories(data / "jobs");
    std::ofstream(data / "config.json") << kv::write_config_json(c);
    if (!with_jobs) continue;
    constexpr kv::JobState kMix[] = {kv::JobState::Done,  kv::JobState::Done,   kv::JobState::Failed,
                                     kv::JobState::Stuck, kv::JobState::Queued, kv::JobState::Printing,
                                     kv::JobState::Done,  kv::JobState::Stuck};
    for (std::size_t i = 0; i < kJobs; ++i) {
      const std::string id = kv::uuid_text(kv::new_uuid_v4());
      // Half of them older than the recovery's ten minutes.
      const std::uint64_t created = now - (i % 2 == 0 ? 1'000 : 3'600'000) - i;
      const kv::JobMeta job{id,
                            kv::JobSpec{kv::JobSpec::Receipt{576, 1, true, false, kv::ReceiptKind::Receipt}},
                            kMix[i % std::size(kMix)],
                            std::nullopt,
                            1,
                            created,
                            created,
                            "net:192.168.77.10:9100",
                            false};
      std::ofstream(kv::job_json_path(data / "jobs", id)) << kv::write_job_meta(job);
      std::ofstream(kv::job_png_path(data / "jobs", id))
          << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(2000, 'x');
    }
  }
}

// Exec to the first answer of GET /v1/hello, in milliseconds; negative when
// none came within 10 s.
double start_once(bool with_jobs) {
  const auto home = desktop->root() / "run";
  std::filesystem::remove_all(home);
  std::filesystem::copy(template_dir(with_jobs), home, std::filesystem::copy_options::recursive);
  auto env = desktop->environment();
  env["APPDATA"] = home.string();
  env["XDG_STATE_HOME"] = (home / "state").string();
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  const std::string hello = kv::test::request_text(
      "GET", "/v1/hello", {{"Host", "127.0.0.1:17321"}, {"Origin", "https://caja.kavri.app"}});
  const auto start = Clock::now();
  kv::test::Child child = kv::test::Child::spawn({KV_PROGRAM, "--hidden"}, env, desktop->root() / "bench.log");
  double took = -1;
  while (Clock::now() - start < 10s) {
    if (auto reply = kv::test::http_exchange(17321, hello); reply && reply->status == 200) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  child.stop();
  return took;
}

std::vector<double> empty_ms, jobs_ms;

void StartToPortAnswering(benchmark::State& state) {
  std::mt19937 random(42);
  for (auto _ : state) {
    const bool jobs_first = (random() & 1) != 0;
    for (const bool with_jobs : {jobs_first, !jobs_first}) {
      const double t = start_once(with_jobs);
      if (t < 0) {
        state.SkipWithError("the port did not answer within 10 s");
        return;
      }
      (with_jobs ? jobs_ms : empty_ms).push_back(t);
    }
    state.SetIterationTime(jobs_ms.back() / 1000);
  }
}
BENCHMARK(StartToPortAnswering)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInNamespace) == nullptr) {
    ::setenv(kInNamespace, "1", 1);
    std::vector<std::string> args(argv, argv + argc);
    args[0] = "/proc/self/exe";
    std::vector<std::string> inside = kv::test::in_own_network({std::filesystem::read_symlink("/proc/self/exe")});
    inside.insert(inside.end(), args.begin() + 1, args.end());
    std::vector<char*> exec_argv;
    for (auto& a : inside) exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);
    ::execvp(exec_argv[0], exec_argv.data());
    std::perror("unshare");
    return 1;
  }
  std::string why;
  auto session = kv::test::DesktopSession::start(why);
  if (!session) {
    std::fprintf(stderr, "no desktop: %s\n", why.c_str());
    return 1;
  }
  desktop = session.get();
  make_templates();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double empty = median(empty_ms), jobs = median(jobs_ms);
  std::printf(
      "\nexec to the port answering (median): empty %.0f ms, 200 jobs %.0f ms: %.2fx "
      "(targets: 300 ms, 1.5x)\n",
      empty, jobs, empty > 0 ? jobs / empty : 0.0);
  return 0;
}
