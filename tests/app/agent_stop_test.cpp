// The real kavri-veveruv, in a network namespace of its own, asked to stop
// while it is still starting.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "jobs/job.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kv {
namespace {

// Whether the program has set up its stop handling: it blocks SIGINT and
// SIGTERM in its main thread. (Starting a thread blocks every signal for a
// moment; that is not it.)
bool handles_stop_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (mask & want) == want && (mask & (1ULL << (SIGUSR1 - 1))) == 0;
  }
  return false;
}

TEST(Agent, StopsPromptlyWhileRecoveringJobs) {
  test::TempDir tmp;
  const auto jobs_dir = tmp / "Kavri Veveruv" / "jobs";
  std::filesystem::create_directories(jobs_dir);
  // Young interrupted jobs: each one is saved again by the recovery, which
  // takes seconds for this many.
  constexpr int kJobs = 1000;
  const std::uint64_t now = SystemClock().now_unix_ms();
  for (int n = 0; n < kJobs; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const JobMeta job{id, JobSpec{JobSpec::Drawer{2}}, JobState::Printing, std::nullopt, 1, now, now,
                      "net:192.168.1.50:9100", false};
    std::ofstream(job_json_path(jobs_dir, id)) << write_job_meta(job);
  }

  const std::string agent = std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv";
  const std::string appdata = "APPDATA=" + tmp.path().string();
  const std::string state = "XDG_STATE_HOME=" + (tmp / "state").string();
  const std::string home = "HOME=" + tmp.path().string();
  char* const argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>(agent.c_str()),
                        nullptr};
  char* const envp[] = {const_cast<char*>(appdata.c_str()), const_cast<char*>(state.c_str()),
                        const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", nullptr, nullptr, argv, envp), 0);

  // unshare becomes the agent; once the agent has set up its stop handling,
  // ask it to stop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!handles_stop_signals(pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the agent did not stop";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // It stopped in the middle: jobs the recovery had not reached are as they were.
  int untouched = 0;
  for (const auto& e : std::filesystem::directory_iterator(jobs_dir)) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    untouched += text.find(R"("state":"printing")") != std::string::npos;
  }
  EXPECT_GT(untouched, 0);
}

}  // namespace
}  // namespace kv
