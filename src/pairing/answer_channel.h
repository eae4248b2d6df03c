// The one-shot channel that carries the person's answer to a pairing request
// (true: allow) from the window to the HTTP request that waits for it.
//
//   auto [tx, rx] = make_answer_channel();
//   // window:  bool delivered = tx.send(true);
//   // request: AnswerWait w = co_await rx.wait(remaining);
//
// The sender can tell whether the receiver still listens (receiver_open),
// and a send to a receiver that has closed reports false. Delivery and
// closing are decided by one atomic state, so a send that answered true is
// always seen by the receiver: by its wait, or by the close that follows.
// Nothing here takes a lock that a caller could be holding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"

namespace kv {

namespace answer_detail {
struct Shared;
}

class AnswerSender {
 public:
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&&) noexcept;
  ~AnswerSender();  // without a send, the receiver sees the channel closed

  // Delivers the answer; false when the receiver has closed (its request is
  // gone) or an answer was sent already.
  [[nodiscard]] bool send(bool allow);
  // False once the receiver has closed.
  [[nodiscard]] bool receiver_open() const;

 private:
  friend std::pair<AnswerSender, class AnswerReceiver> make_answer_channel();
  explicit AnswerSender(std::shared_ptr<answer_detail::Shared> s) : s_(std::move(s)) {}
  void drop();
  std::shared_ptr<answer_detail::Shared> s_;
};

// How a wait ended.
enum class AnswerWait : std::uint8_t {
  Allowed,
  Denied,
  Closed,     // the sender went away without an answer
  TimedOut,   // the time ran out with no answer; the receiver is closed
  Cancelled,  // the waiting task was cancelled; the receiver stays open
};

class AnswerReceiver {
 public:
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) noexcept;
  ~AnswerReceiver();  // closes

  // Waits at most `real_time` on a timer of the calling task's executor. An
  // answer that is there when the time runs out wins. Cancellation (of the
  // awaiting operation) ends the wait with Cancelled.
  [[nodiscard]] boost::asio::awaitable<AnswerWait> wait(Duration real_time);
  // Closes the receiving end and answers what was delivered before, if
  // anything: after this, send() answers false.
  std::optional<bool> close();

 private:
  friend std::pair<AnswerSender, AnswerReceiver> make_answer_channel();
  explicit AnswerReceiver(std::shared_ptr<answer_detail::Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<answer_detail::Shared> s_;
};

[[nodiscard]] std::pair<AnswerSender, AnswerReceiver> make_answer_channel();

}  // namespace kv
