// The pending pairing slot as the window sees and answers it, and the answer
// channel's waits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "json/writer.h"
#include "pairing/pending_pair.h"

namespace kv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only the id varies, so two requests in a test differ by nothing else.
PendingPair request(std::string id) {
  return PendingPair{std::move(id), "Tienda Centro", "", "https://kavri.app", 1'750'000'060'000ULL};
}

// Runs the wait on an io_context of its own and answers how it ended.
AnswerWait run_wait(AnswerReceiver& rx, Duration real_time) {
  asio::io_context io;
  auto done = asio::co_spawn(io, rx.wait(real_time), asio::use_future);
  // Returns once the coroutine has ended and no work is left, so the future is filled by the time
  // get() reads it; without this run, get() would block for good.
  io.run();
  return done.get();
}

TEST(PendingPairSlot, WaitingRequest) {
  PendingPairSlot slot;
  EXPECT_TRUE(pending_pair(slot).is_null());
  EXPECT_FALSE(pair_respond(slot, "r1", true)) << "an empty slot";

  auto rx = open_pending_pair(slot, request("r1"));
  ASSERT_TRUE(rx);
  EXPECT_EQ(write_json_ordered(pending_pair(slot)),
            R"({"requestId":"r1","storeName":"Tienda Centro","terminalName":"","origin":"https://kavri.app",)"
            R"("expiresAt":1750000060000})");
  EXPECT_FALSE(open_pending_pair(slot, request("r2"))) << "busy while r1 waits";

  EXPECT_FALSE(pair_respond(slot, "R1", true)) << "another id, byte for byte";
  EXPECT_EQ(pending_pair(slot)["requestId"], "r1") << "left waiting";

  EXPECT_TRUE(pair_respond(slot, "r1", true));
  EXPECT_TRUE(pending_pair(slot).is_null());
  EXPECT_FALSE(pair_respond(slot, "r1", true)) << "answered once only";
  // The answer was sent before this wait began, so the channel has to hold it until someone waits;
  // true comes out as Allowed.
  EXPECT_EQ(run_wait(*rx, 60s), AnswerWait::Allowed);
}

TEST(PendingPairSlot, AbandonedRequest) {
  PendingPairSlot slot;
  auto rx = open_pending_pair(slot, request("r1"));
  ASSERT_TRUE(rx);
  // Destroys the receiver while the slot still holds r1, so the slot has to notice by itself that
  // nobody can take the answer.
  rx.reset();  // its handler is gone
  EXPECT_TRUE(pending_pair(slot).is_null());

  auto next = open_pending_pair(slot, request("r2"));
  ASSERT_TRUE(next) << "an abandoned request is replaced";
  EXPECT_EQ(pending_pair(slot)["requestId"], "r2");
  EXPECT_FALSE(pair_respond(slot, "r1", true));

  // Unlike the reset above, close() leaves the receiver object alive, so being closed must be
  // enough to make the answer fail.
  next->close();
  EXPECT_FALSE(pair_respond(slot, "r2", true)) << "its handler cannot receive it";
  EXPECT_TRUE(open_pending_pair(slot, request("r3"))) << "and the slot was emptied";
}

TEST(PendingPairSlot, ClearTakesOnlyItsOwnRequest) {
  PendingPairSlot slot;
  auto rx = open_pending_pair(slot, request("r1"));
  // An id that does not match changes nothing, so a late cleanup for one request cannot drop
  // another.
  slot.clear("r0");
  EXPECT_EQ(pending_pair(slot)["requestId"], "r1");
  slot.clear("r1");
  EXPECT_TRUE(pending_pair(slot).is_null());
  // rx is still alive here, so the refusal comes from the emptied slot and not from a lost
  // receiver.
  EXPECT_FALSE(pair_respond(slot, "r1", true));
}

TEST(AnswerChannel, HowAWaitEnds) {
  {
    SCOPED_TRACE("an answer ready when the time runs out wins");
    auto [tx, rx] = make_answer_channel();
    EXPECT_TRUE(tx.send(false));
    EXPECT_EQ(run_wait(rx, 0ms), AnswerWait::Denied);
  }
  {
    SCOPED_TRACE("no answer in time: the receiver closes, a later answer is refused");
    auto [tx, rx] = make_answer_channel();
    EXPECT_EQ(run_wait(rx, 0ms), AnswerWait::TimedOut);
    EXPECT_FALSE(tx.receiver_open());
    EXPECT_FALSE(tx.send(true));
  }
  {
    SCOPED_TRACE("the sender goes without an answer");
    auto [tx, rx] = make_answer_channel();
    { AnswerSender gone = std::move(tx); }
    // The inner scope has destroyed the sender and the moved-from tx no longer counts as one, so
    // the wait ends without using up its 60s.
    EXPECT_EQ(run_wait(rx, 60s), AnswerWait::Closed);
  }
  {
    SCOPED_TRACE("an answer from another thread wakes the wait");
    auto [tx, rx] = make_answer_channel();
    // Declared after tx, so the jthread joins before tx is destroyed and the reference it captured
    // stays valid.
    std::jthread window([&tx] {
      while (!tx.send(true)) std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(run_wait(rx, 60s), AnswerWait::Allowed);
  }
}

TEST(AnswerChannel, CancelledWaitKeepsTheReceiverOpen) {
  using asio::experimental::awaitable_operators::operator||;
  auto [tx, rx] = make_answer_channel();
  asio::io_context io;
  // A coroutine lambda reads its captures through the closure object, so race has to be a named
  // variable that outlives io.run().
  auto race = [&rx]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
    auto wait = rx.wait(60s);
    auto other = soon.async_wait(asio::use_awaitable);
    auto both = std::move(wait) || std::move(other);  // named: g++ 12 and co_await temporaries
    auto first = co_await std::move(both);
    // The index follows the operand order of ||: 0 for the answer wait, 1 for the timer. The
    // losing side is cancelled before the result arrives.
    co_return first.index();
  };
  auto done = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 1u) << "the other side won";
  EXPECT_TRUE(tx.receiver_open());
  EXPECT_TRUE(tx.send(true));
  EXPECT_EQ(rx.close(), std::optional<bool>(true)) << "what arrived before the close";
  // close() reported the answer without using it up, so a wait on the closed receiver still finds
  // it.
  EXPECT_EQ(run_wait(rx, 0ms), AnswerWait::Allowed);
}

}  // namespace
}  // namespace kv
