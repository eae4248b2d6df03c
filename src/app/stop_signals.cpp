#include "app/stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kv {

namespace {

// Written by the signal handler; see StopSignals.
int g_stop_signal_fd = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  (void)!write(g_stop_signal_fd, &one, sizeof one);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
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
    if (watch_for_signal()) stop_.request_stop();
  });
}

void StopSignals::end_start_watch() {
  if (!watch_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!write(end_watch_fd_, &one, sizeof one);
  watch_.join();
}

bool StopSignals::came() {
  if (stopped()) return true;
  pollfd fds[] = {{signal_fd_, POLLIN, 0}, {handler_fd_, POLLIN, 0}};
  if (poll(fds, 2, 0) > 0 && ((fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0)) {
    stop_.request_stop();
  }
  return stopped();
}

bool StopSignals::watch_for_signal() {
  if (signal_fd_ < 0 || handler_fd_ < 0 || end_watch_fd_ < 0)
    return false;  // no watch: the start runs to its end
  pollfd fds[] = {{signal_fd_, POLLIN, 0}, {handler_fd_, POLLIN, 0}, {end_watch_fd_, POLLIN, 0}};
  while (poll(fds, 3, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0;
}

}  // namespace kv
