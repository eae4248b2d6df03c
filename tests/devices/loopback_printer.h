// A "printer" on 127.0.0.1 for tests: it accepts connections on an ephemeral
// port and, by its mode, reads everything until end of file, or takes nothing
// and closes (or stays silent) to leave the sender's bytes undelivered.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::test {

class LoopbackPrinter {
 public:
  enum class Mode {
    ReadAll,           // read until the sender's end of file, then close
    CloseWithoutRead,  // accept, wait for the first bytes, close with nothing read
    StallWithoutRead,  // accept and never read until the printer is destroyed
    ReadSlowly,        // read until end of file at 20 KB/s (2 KB every 100 ms)
    StallMidway,       // read 20 KB, then read nothing until destroyed
  };

  explicit LoopbackPrinter(Mode mode = Mode::ReadAll, int receive_buffer = 0) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      // Set on the listener so the accepted socket starts with it.
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(listen_fd_, 4);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackPrinter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The bytes of the first connection, once it ended (empty after the wait).
  [[nodiscard]] std::vector<std::uint8_t> wait_for_bytes(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return done_; });
    return bytes_;
  }

  [[nodiscard]] bool connected() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void run() {
    pollfd p{listen_fd_, POLLIN, 0};
    while (::poll(&p, 1, 50) == 0) {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
    }
    std::vector<std::uint8_t> got;
    if (mode_ == Mode::ReadAll) {
      std::uint8_t buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
    } else if (mode_ == Mode::ReadSlowly || mode_ == Mode::StallMidway) {
      std::uint8_t buf[2048];
      for (;;) {
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; })) break;
        }
        if (mode_ == Mode::StallMidway && got.size() >= 20'000) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got.insert(got.end(), buf, buf + n);
      }
    } else if (mode_ == Mode::CloseWithoutRead) {
      // Closing with unread bytes makes the kernel reset the connection.
      pollfd r{fd, POLLIN, 0};
      while (::poll(&r, 1, 50) == 0) {
        std::lock_guard lock(mu_);
        if (stop_) break;
      }
    } else {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_; });
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    bytes_ = std::move(got);
    done_ = true;
    cv_.notify_all();
  }

  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool accepted_ = false;
  bool done_ = false;
  std::vector<std::uint8_t> bytes_;
};

// A loopback port that refuses connections for as long as the object lives:
// the port is bound but never listened on, so no other process can take it
// and start accepting.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace kv::test
