// kavri-veveruv: the local device agent of the Kavri point of sale.
//
// It builds the station, recovers the jobs an earlier run left, and runs the
// print worker, the device monitor and the local server until SIGINT or
// SIGTERM, with the window "main" shown unless the start is hidden. Without
// a display it runs the station alone.
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/desktop.h"
#include "base/files.h"
#include "base/log.h"
#include "devices/linux/linux_backend.h"
#include "events/veveruv_events.h"
#include "server/server_start.h"
#include "veveruv/runtime.h"
#include "veveruv/startup.h"
#include "veveruv/veveruv.h"

int main(int argc, char** argv) {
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

  kv::AppState app(station);
  kv::Runtime runtime(2, 8);
  kv::start_veveruv(runtime, station, [&] { kv::start_local_server(runtime, app, {}); });
  runtime.start();

  if (!kv::run_window_until_stopped(&argc, &argv, stop, !hidden)) {
    int signal = 0;
    sigwait(&stop, &signal);
  }
  kv::log_info(kv::kLogApp, "Kavri Veveruv se detiene");
  runtime.stop();
  return EXIT_SUCCESS;
}
