#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "veveruv/runtime.h"

namespace kv {
namespace {

// Each task holds the turn across a suspension: without the turn, the
// three would interleave at it.
asio::awaitable<void> hold_across_a_pause(AsyncTurn& turn, std::vector<std::string>& log, int n) {
  const TurnHold hold = co_await take_turn(turn);
  log.push_back("start " + std::to_string(n));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log.push_back("end " + std::to_string(n));
}

TEST(AsyncTurn, HoldersFollowOneAnotherInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncTurn turn;
  std::vector<std::string> log;
  for (int n = 0; n < 3; ++n) asio::co_spawn(io, hold_across_a_pause(turn, log, n), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));

  // Given up by the last, it is free again.
  bool granted = false;
  turn.take([&] { granted = true; });
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace kv
