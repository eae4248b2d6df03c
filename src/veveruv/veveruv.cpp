/*
 * Builds the station from its saved state: build_veveruv makes the folder, reads the settings and
 * then the jobs, and hands them to the constructor, which moves them into the stores.
 */
#include "veveruv/veveruv.h"

#include <system_error>

#include "base/text.h"

namespace kv {

// Members initialize in the order the struct declares them: clock must stay ahead of config, jobs
// and started_at, and devices ahead of scale, because these read the members, not the moved-from
// parameters.
Veveruv::Veveruv(const std::filesystem::path& data_dir, std::shared_ptr<VeveruvEvents> ev,
                 std::shared_ptr<DeviceBackend> dev, Config cfg, JobTable table, std::string name,
                 std::shared_ptr<Clock> clk)
    : clock(std::move(clk)),
      config_path(data_dir / "config.json"),
      config(config_path, std::move(cfg), clock),
      jobs(data_dir / "jobs", std::move(table), clock),
      machine_name(std::move(name)),
      started_at(clock->now_mono()),
      devices(std::move(dev)),
      events(std::move(ev)),
      scale(devices),
      pair_bucket(5.0, 1.0 / 12.0, clock->now_mono()) {}

std::string_view server_state_name(const ServerState& state) {
  static constexpr std::string_view kNames[] = {"starting", "listening", "portsBusy"};
  // The names must keep the order of the variant's alternatives: ServerListening has index 1,
  // which gives "listening".
  return kNames[state.index()];
}

std::shared_ptr<Veveruv> build_veveruv(const std::filesystem::path& data_dir,
                                       std::shared_ptr<VeveruvEvents> events,
                                       std::shared_ptr<DeviceBackend> devices, std::shared_ptr<Clock> clock,
                                       std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);  // later writes report their own failures
  Config config = load_config(data_dir / "config.json", *clock);
  JobTable table = reload_jobs(data_dir / "jobs", std::move(stop));
  return std::make_shared<Veveruv>(data_dir, std::move(events), std::move(devices), std::move(config),
                                   std::move(table), machine_name(), std::move(clock));
}

}  // namespace kv
