/*
 * Runs the veveruv-render program on a saved job and compares its output, byte for byte, with what
 * render_job returns in this process for the same job and config, then removes the job's image and
 * checks the exit status and message.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config_file.h"
#include "print/png_fixture.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "veveruv/render_job.h"

namespace kv {
namespace {

// Stderr is folded into the captured output, so a stray warning on a good run breaks the byte
// comparison, and the message of a failed run can be read the same way.
test::CommandRun run_tool(const std::string& args) {
  return test::run_command(std::string(KV_BINARY_DIR) + "/src/app/veveruv-render " + args + " 2>&1");
}

TEST(RenderTool, WritesWhatTheWorkerWouldSend) {
  test::TempDir tmp;
  const std::string id = "0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  JobMeta job{id,
              JobSpec{JobSpec::Receipt{384, 2, true, false, ReceiptKind::Receipt}},
              JobState::Queued,
              std::nullopt,
              0,
              1,
              1,
              "net:192.168.1.50:9100",
              false};
  ASSERT_TRUE(save_job(tmp / "jobs", job).has_value());
  // The pixel vector must match the size: 16 × 3 gives the 48 gray bytes.
  ASSERT_TRUE(write_file_atomic(job_png_path(tmp / "jobs", id),
                                test::gray_png(16, 3, std::vector<std::uint8_t>(48, 0x10)))
                  .has_value());
  Config c = default_config();
  c.roles.receipt.darkness = 100;
  c.roles.receipt.cut = false;
  ASSERT_TRUE(write_file_atomic(tmp / "config.json", write_config_json(c)).has_value());

  const auto want = render_job(job, RenderInputs{c, tmp / "jobs", "", "", 0});
  const test::CommandRun r = run_tool("--job " + (tmp / "jobs" / (id + ".json")).string() + " --config " +
                                      (tmp / "config.json").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want.value());

  // The job file stays, so the failure comes from the missing image alone.
  std::filesystem::remove(job_png_path(tmp / "jobs", id));
  const test::CommandRun lost = run_tool("--job " + (tmp / "jobs" / (id + ".json")).string());
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "Se perdió la imagen del trabajo.\n");
}

}  // namespace
}  // namespace kv
