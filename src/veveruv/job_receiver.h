// The print worker's end of the job channel, for a coroutine: waits for the
// next id without holding a thread. The coroutine must run on a strand (or a
// single-threaded executor): the channel's wake-up is posted to it, so it
// never races the wait it cancels. A wake-up still queued when the receiver
// is gone does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>

#include "jobs/job_channel.h"

namespace kv {

class JobReceiver {
 public:
  JobReceiver(JobChannel& channel, const boost::asio::any_io_executor& executor);
  ~JobReceiver();
  JobReceiver(const JobReceiver&) = delete;
  JobReceiver& operator=(const JobReceiver&) = delete;

  // The next id; none once the channel is closed and empty.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> next();

 private:
  JobChannel& channel_;
  // Shared with the queued wake-ups, which hold it weakly.
  std::shared_ptr<boost::asio::steady_timer> wake_;
};

}  // namespace kv
