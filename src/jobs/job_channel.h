// The job channel: an unbounded queue of job ids, sent from anywhere and
// read by the print worker alone. Sending never waits.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace kv {

class JobChannel {
 public:
  // Queues the id; when the channel is closed, hands it back. A closed
  // channel still delivers the ids queued before it closed.
  [[nodiscard]] std::optional<std::string> send(std::string job_id);
  // Takes the next id if one waits.
  [[nodiscard]] std::optional<std::string> try_receive();
  // The receiving side is gone: later sends hand their id back.
  void close();
  [[nodiscard]] bool closed() const;
  // Called after each accepted send, outside the lock (an async receiver's wake-up).
  void set_on_send(std::function<void()> wake);

 private:
  mutable Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

// Sends the id; a closed channel is not an error (the job stays queued).
inline void send_job_id(JobChannel& tx, std::string job_id) { (void)tx.send(std::move(job_id)); }

}  // namespace kv
