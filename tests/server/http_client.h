// A plain HTTP/1.1 client over a loopback TCP connection, for tests: sends
// bytes exactly as given and reads answers with a time limit, so that a test
// sees the header bytes, their order, and whether the server closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace kv::test {

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] bool has_cors() const { return header("access-control-allow-origin").has_value(); }
  [[nodiscard]] std::string code() const {
    const Json j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
  }
  [[nodiscard]] std::string message() const {
    const Json j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
};

class HttpConnection {
 public:
  // A socket not connected yet (see connect).
  HttpConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit HttpConnection(std::uint16_t port) : HttpConnection() { connect(port); }

  bool connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }

  // False when the server no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer; nothing when the connection ended (or the time ran
  // out) before a whole answer arrived. `head` for the answer to HEAD.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) break;
        if (used > 0 && !pending_.empty()) continue;
      }
      char buf[64 * 1024];
      const ssize_t n = read_some(buf, sizeof buf, deadline);
      if (n <= 0) {
        if (!parser.got_some()) return std::nullopt;
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    HttpReply reply;
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = res.body();
    return reply;
  }

  // True when the server closed the connection (end of stream or reset)
  // within the time, having sent nothing more.
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!pending_.empty()) return false;
    char buf[256];
    return read_some(buf, sizeof buf, std::chrono::steady_clock::now() + timeout) <= 0 && !timed_out_;
  }

 private:
  ssize_t read_some(char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    timed_out_ = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return -1;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        timed_out_ = true;
        return -1;
      }
      return ::recv(fd_, buf, size, 0);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string pending_;
};

// A request's text: the request line, the headers as given (Host is not
// added), Content-Length when there is a body, the body.
inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body = {}) {
  std::string t;
  t.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [n, v] : headers) t.append(n).append(": ").append(v).append("\r\n");
  if (!body.empty()) t.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  t.append("\r\n").append(body);
  return t;
}

// Sends one request on a fresh connection and reads its answer.
inline std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view text) {
  HttpConnection c(port);
  if (!c.connected() || !c.send(text)) return std::nullopt;
  return c.read_reply();
}

}  // namespace kv::test
