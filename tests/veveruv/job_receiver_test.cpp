#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>

#include "veveruv/job_receiver.h"

namespace kv {
namespace {

// A send posts a wake-up to the receiver's executor; the receiver may be gone
// before it runs (the worker ends as soon as it sees the channel closed and
// empty, while the close's own wake-up is still queued).
TEST(JobReceiver, WakeUpsThatOutliveItAreHarmless) {
  JobChannel channel;
  boost::asio::io_context io;
  auto receiver = std::make_unique<JobReceiver>(channel, io.get_executor());
  (void)channel.send("a");
  channel.close();
  receiver.reset();
  EXPECT_EQ(io.run(), 2u);
  EXPECT_EQ(channel.try_receive(), "a");
}

}  // namespace
}  // namespace kv
