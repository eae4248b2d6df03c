// kavri-veveruv: the local device agent of the Kavri point of sale.
//
// It builds the station, recovers the jobs an earlier run left, and runs the
// print worker, the device monitor, the local server and the update tasks
// until SIGINT or SIGTERM, with the window "main" shown unless the start is
// hidden. Without a display it runs the station alone. A stop signal during
// the start ends it at once. Started as `--finish-update {target}` it is the
// helper that puts a downloaded update in place of the program
// (update/handover.h).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "app/app_context.h"
#include "app/desktop.h"
#include "base/files.h"
#include "base/log.h"
#include "devices/linux/linux_backend.h"
#include "devices/linux/serial_overrides.h"
#include "events/veveruv_events.h"
#include "server/server_start.h"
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

// Written by the signal handler; see StopSignals.
int g_stop_signal_fd = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  (void)!write(g_stop_signal_fd, &one, sizeof one);
  errno = saved;
}

// SIGINT and SIGTERM, the stop signals. They are blocked in this thread
// before any thread of ours starts, so ours never take them; a thread that a
// library started before main has them open, and there a handler takes
// them instead of the default action ending the process. While the station
// starts, a thread of its own watches for them, so that a start that
// recovers thousands of jobs can be stopped between two of them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // The handler first: from the moment the signals are blocked here,
    // nothing may end the process before it stops on its own.
    handler_fd_ = eventfd(0, EFD_CLOEXEC);
    end_watch_fd_ = eventfd(0, EFD_CLOEXEC);
    g_stop_signal_fd = handler_fd_;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal_fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
    watch_ = std::thread([this] {
      if (wait_for_signal(true)) stop_.request_stop();
    });
  }
  ~StopSignals() { end_start_watch(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  [[nodiscard]] const sigset_t& set() const { return set_; }
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  [[nodiscard]] bool stopped() const { return stop_.stop_requested(); }

  // Ends the watch of the start; later signals go to whoever waits next.
  void end_start_watch() {
    if (!watch_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(end_watch_fd_, &one, sizeof one);
    watch_.join();
  }

  // Blocks until a stop signal comes (at once when one came during the start).
  void wait() {
    if (!stopped()) (void)wait_for_signal(false);
  }

 private:
  // True when a stop signal came, false when the start watch was ended.
  bool wait_for_signal(bool until_end_of_watch) {
    if (signal_fd_ < 0 || handler_fd_ < 0 || end_watch_fd_ < 0) {
      if (until_end_of_watch) return false;  // no watch: the start runs to its end
      int signal = 0;
      sigwait(&set_, &signal);
      return true;
    }
    pollfd fds[] = {{signal_fd_, POLLIN, 0}, {handler_fd_, POLLIN, 0}, {end_watch_fd_, POLLIN, 0}};
    while (poll(fds, until_end_of_watch ? 3 : 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0;
  }

  sigset_t set_{};
  int signal_fd_ = -1;
  int handler_fd_ = -1;
  int end_watch_fd_ = -1;
  std::stop_source stop_;
  std::thread watch_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a normal start would consume the update marker.
  if (const auto target = kv::finish_update_target(argc, argv)) {
    kv::finish_update(*target, kv::update_marker_path());
  }

  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";

  StopSignals stop;

  kv::init_log_file(kv::default_log_dir());
  const auto data_dir = kv::veveruv_data_dir();
  {
    // The runtime stops before the station goes: its tasks hold it.
    kv::LinuxBackendOptions devices{.data_dir = data_dir};
    // Tests of the whole program put scale emulators behind COM names.
    if (const char* ports = std::getenv(kv::kSerialPortsVariable)) {
      devices.com_port_paths = kv::parse_serial_port_overrides(ports);
      kv::log_warn(kv::kLogApp, "puertos serie de prueba ({}): {}", kv::kSerialPortsVariable, ports);
    }
    auto station = kv::build_veveruv(data_dir, std::make_shared<kv::NullEvents>(),
                                     std::make_shared<kv::LinuxBackend>(std::move(devices)),
                                     kv::system_clock(), stop.token());
    // The description's endpoint and key, unless KAVRI_VEVERUV_UPDATE_ENDPOINT
    // and _PUBKEY replace them.
    const kv::UpdaterSettings built_in;
    auto update_settings =
        kv::curl_updater_settings(process_env, built_in.endpoint, built_in.public_key, kv::kAppVersion);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    update_settings.stop = stopping;
    kv::AppState app{station, std::make_shared<kv::UpdateState>(kv::UpdateApp{
                                        kv::curl_updater_factory(std::move(update_settings)),
                                        kv::update_marker_path()})};
    kv::Runtime runtime(2, 8);
    if (!stop.stopped()) {
      kv::log_info(kv::kLogApp, "Kavri Veveruv en {} (carpeta de datos {}){}", station->machine_name,
                   data_dir.string(), hidden ? ", sin ventana" : "");
      kv::start_veveruv(runtime, station, stop.token(), [&] { kv::start_local_server(runtime, app, {}); });
      kv::start_update_tasks(runtime, app.update, station);
      runtime.start();
    }
    stop.end_start_watch();
    if (!stop.stopped() && !kv::run_window_until_stopped(&argc, &argv, stop.set(), !hidden)) stop.wait();
    kv::log_info(kv::kLogApp, "Kavri Veveruv se detiene");
    // A transfer under way ends at once; its answer must reach the runtime
    // before the runtime goes.
    stopping->store(true);
    runtime.stop();
    app.update->network().join();
  }
  return EXIT_SUCCESS;
}
