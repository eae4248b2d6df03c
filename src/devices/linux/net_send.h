// Raw TCP printing and the reachability probe, over non-blocking sockets
// with poll-based time-outs. Only the addresses given are contacted; the
// callers' device ids already restrict them to private and link-local ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>

#include "devices/device_backend.h"

namespace kv {

struct NetSendTimeouts {
  std::chrono::milliseconds connect{3000};
  // The longest time without progress, while sending and after the sending
  // side is shut: the printer taking more bytes, or acknowledging more of
  // those sent, starts it again.
  std::chrono::milliseconds send{3000};
};

// Connects, sends every byte (MSG_NOSIGNAL), shuts down the sending side and
// then waits, as long as the printer keeps making progress, until the
// kernel's send queue is empty (SIOCOUTQ == 0: the printer's TCP stack has
// acknowledged everything).
// Nothing is read from the printer beyond what is discarded while waiting.
// Failures are Unconfirmed: "La impresora {ip} no responde en la red." when
// the connection does not open, "Se cortó la conexión con la impresora {ip}."
// when the transfer breaks off, stalls or is never acknowledged.
[[nodiscard]] std::expected<void, SendError> send_tcp_raw(Ipv4Address address, std::uint16_t port,
                                                          std::span<const std::uint8_t> bytes,
                                                          NetSendTimeouts timeouts = {});

// True when a TCP connection opens within the time-out; it is closed at once.
[[nodiscard]] bool probe_tcp(Ipv4Address address, std::uint16_t port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

}  // namespace kv
