// The settings change as the commands see it, key removal, retry, the
// start-with-the-session switch and the printer settings page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands/commands_fixture.h"
#include "app/commands/pairing_commands.h"
#include "app/commands/settings_change.h"
#include "app/commands/station_commands.h"
#include "app/setup.h"
#include "base/files.h"
#include "config/config_file.h"
#include "pairing/pair_request.h"
#include "support/job_store_peer.h"

namespace kv::test {
namespace {

class StationCommands : public CommandsFixture {
 protected:
  static PairedKey key(std::string id, std::uint64_t at = 1) {
    return PairedKey{std::move(id), "pk", "https://kavri.app", "s1", "Tienda", "", at};
  }
  std::string file(const std::filesystem::path& p) {
    auto bytes = read_whole_file(p);
    return bytes ? *bytes : "<" + bytes.error().text + ">";
  }
};

TEST_F(StationCommands, TwoFailuresAreJoinedInPathOrder) {
  const auto done = change_settings(*v_, [](Config& c) {
    c.roles.receipt.darkness = 10;
    c.roles.label.dpi = 100;
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "La resolución debe ser 203 o 300 dpi. La oscuridad va de 96 a 176.");
  EXPECT_EQ(collect_error_messages({{"b", "dos"}, {"a", "uno"}}), (std::vector<std::string>{"uno", "dos"}));
}

TEST_F(StationCommands, ConfigFileThatCannotBeWritten) {
  ASSERT_TRUE(change_config(v_->config, [](Config& c) { c.paired_keys = {key("k1")}; }));
  const std::string before = call("settings").text;
  // A folder where config.json should be replaced.
  std::filesystem::remove(v_->config_path);
  std::filesystem::create_directories(v_->config_path / "inside");

  const auto done = change_settings(*v_, [](Config& c) { c.roles.receipt.darkness = 100; });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("No se pudo guardar la configuración: ")) << done.error();
  EXPECT_GT(done.error().size(), std::string_view("No se pudo guardar la configuración: ").size());

  EXPECT_EQ(call("remove_key", R"({"keyId":"k1"})"), (Reply{true, "false", 1}));
  EXPECT_EQ(call("settings").text, before);
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(StationCommands, PoisonedSettingsLock) {
  ASSERT_TRUE(change_config(v_->config, [](Config& c) { c.paired_keys = {key("k1")}; }));
  v_->config.poison();
  EXPECT_EQ(change_settings(*v_, [](Config&) {}).error(), "No se pudo leer la configuración.");
  EXPECT_EQ(call("remove_key", R"({"keyId":"k1"})"), (Reply{true, "false", 1}));
  // The views read the built-in defaults.
  EXPECT_EQ(Json::parse(call("overview").text)["store"], nullptr);
  EXPECT_EQ(Json::parse(call("settings").text)["pairedKeys"], Json::array());
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(StationCommands, RemoveKey) {
  ASSERT_TRUE(change_config(v_->config, [](Config& c) { c.paired_keys = {key("k1", 5), key("k2", 9)}; }));
  const std::string saved = file(v_->config_path);
  // Not paired: false, the same settings written again, no event.
  EXPECT_EQ(call("remove_key", R"({"keyId":"K2"})"), (Reply{true, "false", 1}));
  EXPECT_EQ(file(v_->config_path), saved);
  EXPECT_EQ(events_->changed_count(), 0);

  // The bucket goes with the key: a new pairing of the id starts full.
  const MonoInstant now = clock_->now_mono();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(v_->rate.check("k2", now));
  ASSERT_FALSE(v_->rate.check("k2", now));
  EXPECT_EQ(call("remove_key", R"({"keyId":"k2"})"), (Reply{true, "true", 1}));
  EXPECT_EQ(events_->changed_count(), 1);
  EXPECT_TRUE(v_->rate.check("k2", now));
  const Config after = config_snapshot(v_->config);
  ASSERT_EQ(after.paired_keys.size(), 1U);
  EXPECT_EQ(after.paired_keys[0].key_id, "k1");
  EXPECT_EQ(call("remove_key", R"({"keyId":"k2"})"), (Reply{true, "false", 1}));
}

// Another change between the removal and a look at the settings must not
// change the answer: true exactly when this call removed the key.
TEST_F(StationCommands, RemoveKeyRacingOtherChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> dropped_elsewhere{0};
  std::thread noise([&] {
    int n = 0;
    while (!stop) {
      const std::string id = "other" + std::to_string(n++ % 3);
      (void)add_paired_key(v_->config, key(id, 7));
      (void)change_config(v_->config, [&](Config& c) {
        std::erase_if(c.paired_keys, [&](const PairedKey& k) { return k.key_id == id; });
      });
      (void)change_config(v_->config, [](Config& c) { c.roles.receipt.darkness ^= 1; });
      // A settings write that drops our key, as a PUT of the whole settings may.
      bool dropped = false;
      (void)change_config(v_->config, [&](Config& c) {
        dropped = std::erase_if(c.paired_keys, [](const PairedKey& k) { return k.key_id == "mine"; }) > 0;
      });
      if (dropped) ++dropped_elsewhere;
    }
  });
  constexpr int kRounds = 100;
  int removed_here = 0;
  int second_true = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(add_paired_key(v_->config, key("mine", 8)));
    removed_here += remove_paired_key(*v_, "mine") ? 1 : 0;
    second_true += remove_paired_key(*v_, "mine") ? 1 : 0;
  }
  stop = true;
  noise.join();
  EXPECT_EQ(second_true, 0);
  // Each added key went exactly once, here or elsewhere; only ours answered true.
  EXPECT_EQ(removed_here + dropped_elsewhere, kRounds);
  EXPECT_EQ(events_->changed_count(), removed_here);
}

TEST_F(StationCommands, RetryJobTexts) {
  const std::string printing = "11111111-1111-4111-8111-111111111111";
  const std::string failed = "22222222-2222-4222-8222-222222222222";
  JobMeta job;
  job.job_id = printing;
  job.state = JobState::Printing;
  JobStoreTestPeer::put(v_->jobs, job);
  job.job_id = failed;
  job.state = JobState::Failed;
  job.error = "sin papel";
  JobStoreTestPeer::put(v_->jobs, job);

  EXPECT_EQ(call("retry_job", R"({"jobId":"no"})"), (Reply{false, "El jobId debe ser un UUID.", 1}));
  EXPECT_EQ(call("retry_job", R"({"jobId":"33333333-3333-4333-8333-333333333333"})"),
            (Reply{false, "Ese trabajo no existe.", 1}));
  EXPECT_EQ(call("retry_job", R"({"jobId":")" + printing + R"("})"),
            (Reply{false, "Ese trabajo todavía se está imprimiendo.", 1}));
  EXPECT_EQ(events_->changed_count(), 0);

  // A folder in place of the job's file: the job cannot be saved.
  const auto job_file = v_->jobs.jobs_dir() / (failed + ".json");
  std::filesystem::create_directories(job_file / "x");
  const Reply r = call("retry_job", R"({"jobId":")" + failed + R"("})");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("No se pudo guardar el trabajo en el disco: ")) << r.text;
  EXPECT_EQ(v_->jobs.find(failed)->state, JobState::Failed);

  std::filesystem::remove_all(job_file);
  EXPECT_EQ(call("retry_job", R"({"jobId":")" + failed + R"("})"), (Reply{true, "null", 1}));
  EXPECT_EQ(v_->jobs.find(failed)->state, JobState::Queued);
  EXPECT_EQ(events_->changed_count(), 1);
}

TEST_F(StationCommands, SetAutostart) {
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), (Reply{true, "false", 1}));
  EXPECT_EQ(file(autostart_settings_path()), R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(autostart_.entry()));
  // The next start keeps it off.
  apply_autostart_rule(autostart_settings_path(), autostart_);
  EXPECT_FALSE(std::filesystem::exists(autostart_.entry()));

  EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), (Reply{true, "true", 1}));
  EXPECT_EQ(file(autostart_settings_path()), R"({"enabled":true})");
  EXPECT_TRUE(autostart_.is_enabled().value_or(false));

  // An entry removed outside: the settings show the registration, not the wish.
  std::filesystem::remove(autostart_.entry());
  EXPECT_TRUE(call("settings").text.starts_with(R"({"appVersion":"1.0.0","autostart":false,)"));
}

TEST_F(StationCommands, SetAutostartWithAnUnwritableDataFolder) {
  ASSERT_TRUE(autostart_.enable());
  // A file where the data folder should be.
  const auto data = autostart_settings_path().parent_path();
  std::filesystem::create_directories(data.parent_path());
  { std::ofstream(data) << "x"; }
  const Reply r = call("set_autostart", R"({"enabled":false})");
  EXPECT_FALSE(r.ok);
  // The system's own text, nothing of ours around it.
  EXPECT_EQ(r.text, std::strerror(ENOTDIR));
  EXPECT_TRUE(std::filesystem::exists(autostart_.entry()));
}

TEST_F(StationCommands, PreparePrinterIgnoresTheOutcome) {
  EXPECT_EQ(call("prepare_printer"), (Reply{true, "null", 1}));
  EXPECT_EQ(fake_->printer_settings_opened(), 1);
}

}  // namespace
}  // namespace kv::test
