// kavri-veveruv: the local device agent of the Kavri point of sale.
//
// It builds the station, recovers the jobs an earlier run left, and runs the
// print worker and the device monitor until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "devices/linux/linux_backend.h"
#include "events/veveruv_events.h"
#include "veveruv/runtime.h"
#include "veveruv/startup.h"
#include "veveruv/veveruv.h"

int main(int argc, char** argv) {
  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";

  // Block the stop signals before any thread starts, so that only the
  // waiting thread sees them. It is there from the first moment: a start
  // that recovers thousands of jobs can still be stopped at once.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::stop_source stop;
  std::thread signal_waiter([&stop_signals, &stop] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    stop.request_stop();
  });

  kv::init_log_file(kv::default_log_dir());
  const auto data_dir = kv::veveruv_data_dir();
  {
    // The runtime stops before the station goes: its tasks hold it.
    auto station = kv::build_veveruv(data_dir, std::make_shared<kv::NullEvents>(),
                                     std::make_shared<kv::LinuxBackend>(kv::LinuxBackendOptions{.data_dir = data_dir}),
                                     kv::system_clock(), stop.get_token());
    kv::Runtime runtime(2, 8);
    if (!stop.stop_requested()) {
      kv::log_info(kv::kLogApp, "Kavri Veveruv en {} (carpeta de datos {}){}", station->machine_name,
                   data_dir.string(), hidden ? ", sin ventana" : "");
      kv::start_veveruv(runtime, station, stop.get_token());
      runtime.start();
    }
    signal_waiter.join();
    kv::log_info(kv::kLogApp, "Kavri Veveruv se detiene");
    runtime.stop();
  }
  return EXIT_SUCCESS;
}
