// kavri-veveruv: the local device agent of the Kavri point of sale.
//
// It builds the station, recovers the jobs an earlier run left, and runs the
// print worker, the device monitor and the update tasks until SIGINT or
// SIGTERM, with the window "main" shown unless the start is hidden. Without
// a display it runs the station alone. Started as `--finish-update {target}`
// it is the helper that puts a downloaded update in place of the program
// (update/handover.h).
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/desktop.h"
#include "base/files.h"
#include "base/log.h"
#include "devices/linux/linux_backend.h"
#include "events/veveruv_events.h"
#include "update/curl_updater.h"
#include "update/handover.h"
#include "update/update.h"
#include "veveruv/runtime.h"
#include "veveruv/startup.h"
#include "veveruv/veveruv.h"

namespace {

std::optional<std::string> process_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a normal start would consume the update marker.
  if (const auto target = kv::finish_update_target(argc, argv)) {
    kv::finish_update(*target, kv::update_marker_path());
  }

  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kv::init_log_file(kv::default_log_dir());
  const auto data_dir = kv::veveruv_data_dir();
  auto station = kv::build_veveruv(data_dir, std::make_shared<kv::NullEvents>(),
                                   std::make_shared<kv::LinuxBackend>(kv::LinuxBackendOptions{.data_dir = data_dir}));
  kv::log_info(kv::kLogApp, "Kavri Veveruv en {} (carpeta de datos {}){}", station->machine_name,
               data_dir.string(), hidden ? ", sin ventana" : "");

  // The description's endpoint and key, unless KAVRI_VEVERUV_UPDATE_ENDPOINT
  // and _PUBKEY replace them.
  const kv::UpdaterSettings built_in;
  auto update_settings =
      kv::curl_updater_settings(process_env, built_in.endpoint, built_in.public_key, kv::kAppVersion);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  update_settings.stop = stopping;
  const kv::AppState app{
      station, std::make_shared<kv::UpdateState>(kv::UpdateApp{kv::curl_updater_factory(std::move(update_settings)),
                                                               kv::update_marker_path()})};

  kv::Runtime runtime(2, 8);
  kv::start_veveruv(runtime, station);
  kv::start_update_tasks(runtime, app.update, station);
  runtime.start();

  if (!kv::run_window_until_stopped(&argc, &argv, stop, !hidden)) {
    int signal = 0;
    sigwait(&stop, &signal);
  }
  kv::log_info(kv::kLogApp, "Kavri Veveruv se detiene");
  // A transfer under way ends at once; its answer must reach the runtime
  // before the runtime goes.
  stopping->store(true);
  runtime.stop();
  app.update->network().join();
  return EXIT_SUCCESS;
}
