#include "devices/linux/net_send.h"

#include <gtest/gtest.h>

#include "devices/linux/linux_backend.h"
#include "devices/loopback_printer.h"
#include "support/netns.h"

namespace kv {
namespace {

using test::LoopbackPrinter;
using namespace std::chrono_literals;

constexpr Ipv4Address kLoopback{{127, 0, 0, 1}};
const std::string kBroken = "Se cortó la conexión con la impresora 127.0.0.1.";

TEST(NetSend, DeliversExactBytes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3'000'000}}) {
    LoopbackPrinter printer;
    const auto bytes = test::pattern_bytes(size);
    // Through the backend, with an id built directly: loopback is no device id.
    LinuxBackend backend;
    const DeviceId id{DeviceId::Net{kLoopback, printer.port()}};
    ASSERT_TRUE(backend.send_raw(id, bytes, "Kavri Factura")) << size;
    EXPECT_EQ(printer.wait_for_bytes(10s), bytes) << size;
  }
}

TEST(NetSend, NoListenerIsUnconfirmedNotResponding) {
  const test::RefusingPort nowhere;
  const auto result = send_tcp_raw(kLoopback, nowhere.port(), test::pattern_bytes(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SendError::unconfirmed("La impresora 127.0.0.1 no responde en la red."));
}

// A peer that stops reading and goes away mid-transfer: the bytes are not
// confirmed, whether the break shows while sending or while waiting.
TEST(NetSend, PeerThatVanishesIsUnconfirmed) {
  LoopbackPrinter printer(LoopbackPrinter::Mode::CloseWithoutRead, 4096);
  const auto result = send_tcp_raw(kLoopback, printer.port(), test::pattern_bytes(32 << 20));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SendError::unconfirmed(kBroken));
}

// A peer that takes nothing and keeps the connection open: the sender gives
// up after the send time-out instead of reporting success.
TEST(NetSend, PeerThatNeverReadsIsUnconfirmed) {
  for (std::size_t size : {std::size_t{50'000}, std::size_t{200'000}, std::size_t{32 << 20}}) {
    LoopbackPrinter printer(LoopbackPrinter::Mode::StallWithoutRead, 4096);
    const auto started = std::chrono::steady_clock::now();
    const auto result = send_tcp_raw(kLoopback, printer.port(), test::pattern_bytes(size), {3000ms, 300ms});
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error(), SendError::unconfirmed(kBroken));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// On a real network (MTU 1500, a printer with a small receive buffer), a
// slow printer that keeps taking bytes is waited for however long it takes,
// and one that stops taking them is given up on once it stalls.
TEST(NetSendAtMtu1500, SlowPrinterIsWaitedForWhileItTakesBytes) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  LoopbackPrinter printer(LoopbackPrinter::Mode::ReadSlowly, 4096);
  const auto bytes = test::pattern_bytes(100'000);
  const auto result = send_tcp_raw(kLoopback, printer.port(), bytes);
  EXPECT_TRUE(result) << result.error().text;
  EXPECT_EQ(printer.wait_for_bytes(20s), bytes);
}

TEST(NetSendAtMtu1500, PrinterThatStopsTakingBytesIsUnconfirmed) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  LoopbackPrinter printer(LoopbackPrinter::Mode::StallMidway, 4096);
  const auto result = send_tcp_raw(kLoopback, printer.port(), test::pattern_bytes(100'000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SendError::unconfirmed(kBroken));
}

TEST(NetProbe, OpensOrNot) {
  LoopbackPrinter printer;
  EXPECT_TRUE(probe_tcp(kLoopback, printer.port()));
  const test::RefusingPort nowhere;
  EXPECT_FALSE(probe_tcp(kLoopback, nowhere.port()));
}

TEST(LinuxBackend, HidIdNeverPrints) {
  LinuxBackend backend;
  const auto r = backend.send_raw(DeviceId{DeviceId::Hid{0x0eb8, 0xf000, std::nullopt}}, {}, "x");
  EXPECT_EQ(r, std::unexpected(SendError::refused("Una balanza no imprime.")));
}

}  // namespace
}  // namespace kv
