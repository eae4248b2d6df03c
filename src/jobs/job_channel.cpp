/*
 * Hands out job ids first in, first out, with one mutex guarding the queue, the closed flag and
 * the wake callback.
 */
#include "jobs/job_channel.h"

namespace kv {

std::optional<std::string> JobChannel::send(std::string job_id) {
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    if (closed_) return job_id;
    queue_.push_back(std::move(job_id));
    // Copied under the lock and called after it is released, so a callback may itself call
    // try_receive.
    wake = wake_;
  }
  if (wake) wake();
  return std::nullopt;
}

std::optional<std::string> JobChannel::try_receive() {
  MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  return id;
}

void JobChannel::close() {
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    closed_ = true;
    wake = wake_;
  }
  // Closing wakes the receiver too, so it can notice closed().
  if (wake) wake();
}

bool JobChannel::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void JobChannel::set_on_send(std::function<void()> wake) {
  MutexLock lock(mu_);
  wake_ = std::move(wake);
}

}  // namespace kv
