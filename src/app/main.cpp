// kavri-veveruv: the local device agent of the Kavri point of sale.
//
// It builds the station, recovers the jobs an earlier run left, and runs the
// print worker and the device monitor until SIGINT or SIGTERM, with the
// window "main" shown unless the start is hidden. Without a display it runs
// the station alone. A stop signal during the start ends it at once.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <thread>

#include "app/desktop.h"
#include "base/files.h"
#include "base/log.h"
#include "devices/linux/linux_backend.h"
#include "events/veveruv_events.h"
#include "veveruv/runtime.h"
#include "veveruv/startup.h"
#include "veveruv/veveruv.h"

namespace {

// Watches for a stop signal on a thread of its own while the station
// starts, so that a start that recovers thousands of jobs can be stopped
// between two of them. The signals must be blocked in every thread; a signal
// taken here asks the start to stop. hand_back ends the watch and leaves
// later signals to whoever waits for them next.
class StartStopWatch {
 public:
  explicit StartStopWatch(const sigset_t& signals)
      : signals_fd_(signalfd(-1, &signals, SFD_CLOEXEC)), wake_fd_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~StartStopWatch() { hand_back(); }
  StartStopWatch(const StartStopWatch&) = delete;
  StartStopWatch& operator=(const StartStopWatch&) = delete;

  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  [[nodiscard]] bool stopped() const { return stop_.stop_requested(); }

  void hand_back() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (const int fd : {signals_fd_, wake_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void watch() {
    if (signals_fd_ < 0 || wake_fd_ < 0) return;  // no watch: the start just runs to its end
    pollfd fds[] = {{signals_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      (void)!read(signals_fd_, &info, sizeof info);
      stop_.request_stop();
    }
  }

  const int signals_fd_;
  const int wake_fd_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";

  // Block the stop signals before any thread starts, so that only the ones
  // that wait for them see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  StartStopWatch start_watch(stop);

  kv::init_log_file(kv::default_log_dir());
  const auto data_dir = kv::veveruv_data_dir();
  {
    // The runtime stops before the station goes: its tasks hold it.
    auto station = kv::build_veveruv(data_dir, std::make_shared<kv::NullEvents>(),
                                     std::make_shared<kv::LinuxBackend>(kv::LinuxBackendOptions{.data_dir = data_dir}),
                                     kv::system_clock(), start_watch.token());
    kv::Runtime runtime(2, 8);
    if (!start_watch.stopped()) {
      kv::log_info(kv::kLogApp, "Kavri Veveruv en {} (carpeta de datos {}){}", station->machine_name,
                   data_dir.string(), hidden ? ", sin ventana" : "");
      kv::start_veveruv(runtime, station, start_watch.token());
      runtime.start();
    }
    start_watch.hand_back();
    if (!start_watch.stopped() && !kv::run_window_until_stopped(&argc, &argv, stop, !hidden)) {
      int signal = 0;
      sigwait(&stop, &signal);
    }
    kv::log_info(kv::kLogApp, "Kavri Veveruv se detiene");
    runtime.stop();
  }
  return EXIT_SUCCESS;
}
