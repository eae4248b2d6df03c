// bench/desktop: how long the window takes to be ready and how much memory
// the program holds once idle, each next to a floor measured in the same run
// (a minimal GTK + WebKitGTK program showing an empty page), on a private
// Xvfb desktop.
//
//   ready:  exec to the page's load-finished (the program's window code in
//           desktop_window, the floor in desktop_floor)
//   memory: the PSS (smaps_rollup) of the real kavri-veveruv and of all its
//           processes (WebKit's web and network processes), 30 s after the
//           start with the window shown; the same for the floor
//
// Targets: ready within floor + 150 ms, memory within floor + 30 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/desktop_session.h"

namespace {

using Clock = std::chrono::steady_clock;

kv::test::DesktopSession* desktop = nullptr;

std::string bin(const char* name) { return std::string(KV_BENCH_BIN_DIR) + "/" + name; }

std::map<std::string, std::string> environment() {
  auto env = desktop->environment();
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  return env;
}

// Exec to "ready" on fd 3, in seconds; negative when it never came.
double time_to_ready(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  kv::test::Child child = kv::test::Child::spawn({program}, environment(), desktop->root() / "bench.log", fds[1]);
  ::close(fds[1]);
  const auto line = kv::test::read_line(fds[0], std::chrono::seconds(30));
  const auto took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fds[0]);
  child.stop();
  return line == "ready" ? took : -1;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(all[i]) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child = 0;
      while (in >> child) all.push_back(child);
    }
  }
  return all;
}

double pss_mib(pid_t root) {
  double kib = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) kib += std::stod(line.substr(4));
    }
  }
  return kib / 1024;
}

double idle_memory(const std::vector<std::string>& argv) {
  kv::test::Child child = kv::test::Child::spawn(argv, environment(), desktop->root() / "bench.log");
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double mib = pss_mib(child.pid());
  child.stop();
  return mib;
}

struct Figures {
  std::vector<double> ready;
  double memory = 0;
};
Figures floor_figures, program_figures;

void WindowReady(benchmark::State& state, const char* helper, Figures* figures) {
  for (auto _ : state) {
    const double t = time_to_ready(bin(helper));
    if (t < 0) {
      state.SkipWithError("no load-finished within 30 s");
      return;
    }
    figures->ready.push_back(t);
    state.SetIterationTime(t);
  }
}
BENCHMARK_CAPTURE(WindowReady, floor, "desktop_floor", &floor_figures)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WindowReady, program_window, "desktop_window", &program_figures)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

void IdleMemory(benchmark::State& state, bool program, Figures* figures) {
  for (auto _ : state) {
    figures->memory = program ? idle_memory(kv::test::in_own_network({std::string(KV_PROGRAM)}))
                              : idle_memory({bin("desktop_floor")});
    state.counters["PSS_MiB"] = figures->memory;
    state.SetIterationTime(30);
  }
}
BENCHMARK_CAPTURE(IdleMemory, floor, false, &floor_figures)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleMemory, program, true, &program_figures)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto session = kv::test::DesktopSession::start(why);
  if (!session) {
    std::fprintf(stderr, "no desktop: %s\n", why.c_str());
    return 1;
  }
  desktop = session.get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ready_floor = median(floor_figures.ready) * 1000;
  const double ready_program = median(program_figures.ready) * 1000;
  std::printf("\nwindow ready (median): floor %.0f ms, program %.0f ms: +%.0f ms (target +150 ms)\n", ready_floor,
              ready_program, ready_program - ready_floor);
  std::printf("idle memory (PSS): floor %.1f MiB, program %.1f MiB: +%.1f MiB (target +30 MiB)\n",
              floor_figures.memory, program_figures.memory, program_figures.memory - floor_figures.memory);
  return 0;
}
