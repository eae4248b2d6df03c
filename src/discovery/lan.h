// The station's own network: its IPv4 address, the hosts of its /24 and
// the port 9100 probe of one host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "devices/device_id.h"

namespace kv {

inline constexpr std::uint16_t kProbePort = 9100;
inline constexpr std::chrono::milliseconds kProbeLimit{600};

// The address the station would use towards the outside: a UDP socket
// bound to 0.0.0.0:0 and connected to 192.0.2.1:9 (which only picks the
// route; nothing is sent), then its local address. Nullopt on any failure.
[[nodiscard]] std::optional<Ipv4Address> find_own_ipv4();

// The hosts to probe around the own address a.b.c.d: a.b.c.1 to a.b.c.254
// in ascending order, without a.b.c.d itself.
class LanHostIterator {
 public:
  explicit LanHostIterator(Ipv4Address own) : own_(own) {}
  // The next host, or nullopt after the last.
  [[nodiscard]] std::optional<Ipv4Address> next_lan_host();

 private:
  Ipv4Address own_;
  unsigned last_ = 0;
};

struct ProbeResult {
  bool open = false;
  Ipv4Address address;
};

// Opens a TCP connection to the address on port 9100 on `executor`, within
// `limit`: open when it is established in time; refused, unreachable or
// late is not open. Nothing is sent, and the connection is closed at once.
// `done` is called once, on the executor, unless its context is destroyed
// first.
void probe_port_9100(const boost::asio::any_io_executor& executor, Ipv4Address address, Duration limit,
                     std::function<void(ProbeResult)> done);

}  // namespace kv
