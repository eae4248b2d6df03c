/*
 * Bridges the job channel to a coroutine with a timer as the signal: the channel's send hook posts
 * a cancel, which ends the wait so that the loop looks at the channel again.
 */
#include "veveruv/job_receiver.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv {

namespace asio = boost::asio;

JobReceiver::JobReceiver(JobChannel& channel, const asio::any_io_executor& executor)
    : channel_(channel), wake_(std::make_shared<asio::steady_timer>(executor)) {
  channel_.set_on_send([executor, timer = std::weak_ptr(wake_)] {
    asio::post(executor, [timer] {
      if (auto t = timer.lock()) t->cancel();
    });
  });
}

JobReceiver::~JobReceiver() { channel_.set_on_send({}); }

asio::awaitable<std::optional<std::string>> JobReceiver::next() {
  for (;;) {
    // Tried before the closed test, so ids left in a closed channel are still delivered.
    if (auto id = channel_.try_receive()) co_return id;
    if (channel_.closed()) co_return std::nullopt;
    // With this expiry only a cancel ends the wait, and it arrives in `ec`, not as an exception.
    wake_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace kv
