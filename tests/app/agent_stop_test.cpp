// The real kavri-veveruv, in a network namespace of its own under a private
// desktop, asked to stop while it is still starting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "e2e/desktop_session.h"
#include "jobs/job.h"

namespace kv {
namespace {

std::optional<timespec> modified(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

TEST(Agent, StopsPromptlyWhileRecoveringJobs) {
  std::string why;
  auto desktop = test::DesktopSession::start(why);
  ASSERT_TRUE(desktop) << why;
  const auto jobs_dir = desktop->home() / ".local/share/Kavri Veveruv/jobs";
  std::filesystem::create_directories(jobs_dir);
  // Young interrupted jobs: each one is saved again by the recovery, which
  // takes seconds for this many.
  constexpr int kJobs = 1000;
  const std::uint64_t now = SystemClock().now_unix_ms();
  for (int n = 0; n < kJobs; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const JobMeta job{
        id,   JobSpec{JobSpec::Drawer{2}}, JobState::Printing, std::nullopt, 1, now, now, "net:192.168.1.50:9100",
        false};
    std::ofstream(job_json_path(jobs_dir, id)) << write_job_meta(job);
  }
  const auto written = modified(jobs_dir);
  ASSERT_TRUE(written);

  auto env = desktop->environment();
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  const auto out = desktop->root() / "agent.out";
  test::Child agent = test::Child::spawn(
      test::in_own_network({std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv"}), env, out);
  ASSERT_TRUE(agent);

  // Once the recovery has saved its first jobs, ask the agent to stop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto changed = [&] {
    const auto m = modified(jobs_dir);
    return m && (m->tv_sec != written->tv_sec || m->tv_nsec != written->tv_nsec);
  };
  while (!changed() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the agent did not stop";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << test::read_text(out);

  // It stopped in the middle: jobs the recovery had not reached are as they were.
  int untouched = 0;
  for (const auto& e : std::filesystem::directory_iterator(jobs_dir)) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    untouched += text.find(R"("state":"printing")") != std::string::npos;
  }
  EXPECT_GT(untouched, 0);
  EXPECT_LT(untouched, kJobs);
}

}  // namespace
}  // namespace kv
