#include "pairing/answer_channel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace kv {

namespace asio = boost::asio;

namespace answer_detail {

enum State : std::uint8_t { kOpen, kAllowed, kDenied, kClosed, kSenderGone };

struct Shared {
  std::atomic<std::uint8_t> state{kOpen};
  // Set while the receiver waits: wakes it on its own executor. It runs
  // under wake_mu, so once the receiver has cleared it no wake-up can still
  // be on its way into an executor that may be gone.
  Mutex wake_mu;
  std::function<void()> wake GUARDED_BY(wake_mu);

  // Moves the state on from kOpen; false when it had moved already.
  bool leave_open(State to) {
    std::uint8_t open = kOpen;
    return state.compare_exchange_strong(open, to);
  }
  void wake_receiver() EXCLUDES(wake_mu) {
    MutexLock lock(wake_mu);
    if (wake) wake();
  }
};

}  // namespace answer_detail

using answer_detail::kAllowed;
using answer_detail::kClosed;
using answer_detail::kDenied;
using answer_detail::kOpen;
using answer_detail::kSenderGone;

std::pair<AnswerSender, AnswerReceiver> make_answer_channel() {
  auto s = std::make_shared<answer_detail::Shared>();
  return {AnswerSender(s), AnswerReceiver(s)};
}

void AnswerSender::drop() {
  if (!s_) return;
  if (s_->leave_open(kSenderGone)) s_->wake_receiver();
  s_.reset();
}

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    drop();
    s_ = std::move(other.s_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { drop(); }

bool AnswerSender::send(bool allow) {
  if (!s_ || !s_->leave_open(allow ? kAllowed : kDenied)) return false;
  s_->wake_receiver();
  return true;
}

bool AnswerSender::receiver_open() const { return s_ && s_->state.load() != kClosed; }

AnswerReceiver& AnswerReceiver::operator=(AnswerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

AnswerReceiver::~AnswerReceiver() { close(); }

std::optional<bool> AnswerReceiver::close() {
  if (!s_) return std::nullopt;
  s_->leave_open(kClosed);
  const std::uint8_t state = s_->state.load();
  if (state == kAllowed) return true;
  if (state == kDenied) return false;
  return std::nullopt;
}

asio::awaitable<AnswerWait> AnswerReceiver::wait(Duration real_time) {
  answer_detail::Shared& s = *s_;
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(real_time);
  {
    // The sender's thread only posts; the timer is touched on its executor,
    // and only while this wait still owns it.
    MutexLock lock(s.wake_mu);
    s.wake = [executor, weak = std::weak_ptr(timer)] {
      asio::post(executor, [weak] {
        if (const auto t = weak.lock()) t->cancel();
      });
    };
  }
  // An answer sent before the wake was in place is seen here; one sent
  // after it wakes the timer.
  bool time_ran_out = false;
  if (s.state.load() == kOpen) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    time_ran_out = !ec;
  }
  {
    MutexLock lock(s.wake_mu);
    s.wake = nullptr;
  }
  if (time_ran_out && s.leave_open(kClosed)) co_return AnswerWait::TimedOut;
  switch (s.state.load()) {
    case kAllowed: co_return AnswerWait::Allowed;
    case kDenied: co_return AnswerWait::Denied;
    case kSenderGone: co_return AnswerWait::Closed;
    case kClosed: co_return AnswerWait::TimedOut;
    default: co_return AnswerWait::Cancelled;
  }
}

}  // namespace kv
