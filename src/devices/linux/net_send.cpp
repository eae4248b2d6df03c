#include "devices/linux/net_send.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

namespace kv {
namespace {

using Steady = std::chrono::steady_clock;

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&&) = delete;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int ms_left(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Polls one descriptor until an event or the deadline; retries on EINTR.
// Answers the revents, 0 on time-out, -1 on a poll failure.
int poll_until(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms_left(deadline));
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void sleep_ms(int ms) { ::poll(nullptr, 0, ms); }

int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// A connected non-blocking socket; invalid on failure or time-out.
ScopedFd connect_with_timeout(Ipv4Address address, std::uint16_t port, std::chrono::milliseconds timeout) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::uint32_t host_order = 0;
  for (std::uint8_t o : address.octets) host_order = (host_order << 8) | o;
  sa.sin_addr.s_addr = htonl(host_order);
  const auto deadline = Steady::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return ScopedFd();
    if (poll_until(fd.get(), POLLOUT, deadline) <= 0) return ScopedFd();
    if (socket_error(fd.get()) != 0) return ScopedFd();
  }
  return fd;
}

// Whether the peer still takes bytes. Handing bytes to the kernel, and the
// kernel's queue of bytes the peer has not acknowledged (SIOCOUTQ)
// shrinking, both count as progress; the stall limit counts from the last
// progress, so a slow printer gets all the time it needs while it keeps
// taking bytes.
class Progress {
 public:
  Progress(int fd, std::chrono::milliseconds stall_limit)
      : fd_(fd), stall_limit_(stall_limit), deadline_(Steady::now() + stall_limit) {}

  void handed_over() {
    last_queued_ = queued().value_or(last_queued_);
    deadline_ = Steady::now() + stall_limit_;
  }
  // Bytes not yet acknowledged, after noting any progress; nullopt when the
  // kernel cannot tell.
  std::optional<int> check() {
    const auto q = queued();
    if (q && *q < last_queued_) {
      last_queued_ = *q;
      deadline_ = Steady::now() + stall_limit_;
    }
    return q;
  }
  [[nodiscard]] bool stalled() const { return Steady::now() >= deadline_; }
  // The end of the next short wait: a few milliseconds, never past the deadline.
  [[nodiscard]] Steady::time_point next_look() const {
    return std::min(deadline_, Steady::now() + std::chrono::milliseconds(5));
  }

 private:
  std::optional<int> queued() const {
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return std::nullopt;
    return unsent;
  }

  int fd_;
  std::chrono::milliseconds stall_limit_;
  Steady::time_point deadline_;
  int last_queued_ = INT_MAX;
};

// Waits for room in the send buffer while the peer keeps taking bytes.
bool wait_for_room(int fd, Progress& progress) {
  for (;;) {
    const int revents = poll_until(fd, POLLOUT, progress.next_look());
    if (revents < 0 || (revents & (POLLERR | POLLHUP)) != 0) return false;
    if ((revents & POLLOUT) != 0) return true;
    (void)progress.check();
    if (progress.stalled()) return false;
  }
}

// After the sending side is shut: waits until the peer's TCP stack has
// acknowledged every byte. A reset, or a queue that stops draining for the
// stall limit, leaves delivery open.
bool wait_until_acknowledged(int fd, Progress& progress) {
  bool peer_closed = false;
  for (;;) {
    const auto unsent = progress.check();
    if (!unsent) return true;  // no way to tell; the bytes were handed over
    if (socket_error(fd) != 0) return false;
    if (*unsent == 0) return true;
    if (progress.stalled()) return false;
    if (peer_closed) {
      // The peer's end of file stays readable; wait in small steps instead.
      sleep_ms(ms_left(progress.next_look()));
      continue;
    }
    const int revents = poll_until(fd, POLLIN | POLLRDHUP, progress.next_look());
    if (revents < 0) return false;
    if ((revents & POLLERR) != 0) return false;
    if ((revents & (POLLIN | POLLRDHUP | POLLHUP)) != 0) {
      std::uint8_t discard[4096];
      const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0) {
        peer_closed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
  }
}

}  // namespace

std::expected<void, SendError> send_tcp_raw(Ipv4Address address, std::uint16_t port,
                                            std::span<const std::uint8_t> bytes, NetSendTimeouts timeouts) {
  const std::string ip = format_ipv4(address);
  ScopedFd fd = connect_with_timeout(address, port, timeouts.connect);
  if (!fd.valid())
    return std::unexpected(SendError::unconfirmed(fmt::format("La impresora {} no responde en la red.", ip)));
  const auto broken = [&] {
    return std::unexpected(SendError::unconfirmed(fmt::format("Se cortó la conexión con la impresora {}.", ip)));
  };
  Progress progress(fd.get(), timeouts.send);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      progress.handed_over();
      continue;
    }
    if (n == 0) return broken();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return broken();
    if (!wait_for_room(fd.get(), progress)) return broken();
  }
  ::shutdown(fd.get(), SHUT_WR);
  if (!wait_until_acknowledged(fd.get(), progress)) return broken();
  return {};
}

bool probe_tcp(Ipv4Address address, std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_with_timeout(address, port, timeout).valid();
}

}  // namespace kv
