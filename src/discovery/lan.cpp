/*
 * Works out the station's address and tests port 9100 on its neighbours. The address comes from
 * the local end of a connected UDP socket, the iterator varies its last octet, and a probe races a
 * TCP connect against a timer on the caller's executor.
 */
#include "discovery/lan.h"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kv {
namespace {

namespace asio = boost::asio;

// Both pending handlers hold a shared pointer to the probe, which keeps its socket and timer alive
// after probe_port_9100 returns.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(const asio::any_io_executor& executor, Ipv4Address address, std::function<void(ProbeResult)> done)
      : socket_(executor), timer_(executor), address_(address), done_(std::move(done)) {}

  void start(Duration limit) {
    auto self = shared_from_this();
    timer_.expires_after(limit);
    // Late: closing the socket ends the connect as aborted.
    timer_.async_wait([self](const boost::system::error_code& ec) {
      // An error here means the connect ended first and cancelled the wait.
      if (ec) return;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    const asio::ip::tcp::endpoint target(asio::ip::address_v4(address_.octets), kProbePort);
    socket_.async_connect(target, [self](const boost::system::error_code& ec) {
      self->timer_.cancel();
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      // A timed-out connect arrives here too, with an abort error, so this one handler reports
      // success, refusal and lateness alike.
      self->done_(ProbeResult{!ec, self->address_});
    });
  }

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Ipv4Address address_;
  std::function<void(ProbeResult)> done_;
};

}  // namespace

std::optional<Ipv4Address> find_own_ipv4() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  const auto local = ec ? asio::ip::udp::endpoint() : socket.local_endpoint(ec);
  if (ec || !local.address().is_v4() || local.address().is_unspecified()) return std::nullopt;
  return Ipv4Address{local.address().to_v4().to_bytes()};
}

std::optional<Ipv4Address> LanHostIterator::next_lan_host() {
  while (last_ < 254) {
    ++last_;
    // For own octet 1 the first host is 2; for 254 the last is 253.
    if (last_ == own_.octets[3]) continue;
    Ipv4Address host = own_;
    host.octets[3] = static_cast<std::uint8_t>(last_);
    return host;
  }
  return std::nullopt;
}

void probe_port_9100(const asio::any_io_executor& executor, Ipv4Address address, Duration limit,
                     std::function<void(ProbeResult)> done) {
  std::make_shared<Probe>(executor, address, std::move(done))->start(limit);
}

}  // namespace kv
