// SIGINT and SIGTERM, the stop signals. They are blocked in the creating
// thread before any thread of ours starts, so ours never take them; a thread
// that a library started before main has them open, and there a handler
// takes them instead of the default action ending the process. While the
// program starts, a thread of its own watches for them, so that a start that
// recovers thousands of jobs can be stopped between two of them.
//
// One per process, created on the main thread before any other thread.
#pragma once

#include <csignal>
#include <stop_token>
#include <thread>

namespace kv {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals() { end_start_watch(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  [[nodiscard]] const sigset_t& set() const { return set_; }
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  [[nodiscard]] bool stopped() const { return stop_.stop_requested(); }

  // Ends the watch of the start; a signal after it only reaches came().
  void end_start_watch();

  // Without waiting: true when a stop signal came (also one that reached
  // the handler after the watch ended).
  [[nodiscard]] bool came();

 private:
  // True when a stop signal came, false when the start watch was ended.
  bool watch_for_signal();

  sigset_t set_{};
  int signal_fd_ = -1;
  int handler_fd_ = -1;
  int end_watch_fd_ = -1;
  std::stop_source stop_;
  std::thread watch_;
};

}  // namespace kv
