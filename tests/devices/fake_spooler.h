// A stand-in for cupsd on a Unix socket, for the answers a real cupsd gives
// only by accident: it creates every job it is asked for, answers
// Cancel-Job, and treats each document as its mode says. It speaks just
// enough HTTP/1.1 and IPP (through libcups's own encoder) for the agent's
// client.
#pragma once

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

namespace kv::test {

class FakeSpooler {
 public:
  enum class Document {
    Accept,         // take the whole document, answer successful-ok
    AnswerError,    // take the whole document, answer with an IPP error status
    AnswerHttp403,  // take the whole document, answer HTTP 403 Forbidden
    DropAnswer,     // take the whole document, close without an answer
    BreakOff,       // take the start of the document, then close
  };

  explicit FakeSpooler(Document mode) : mode_(mode) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::copy(path.begin(), path.end(), sa.sun_path);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0) {
      ADD_FAILURE() << "the fake spooler cannot listen on " << path;
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeSpooler() {
    stop_ = true;
    accept_thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
  }

  FakeSpooler(const FakeSpooler&) = delete;
  FakeSpooler& operator=(const FakeSpooler&) = delete;

  [[nodiscard]] std::string socket_path() const { return (dir_ / "spooler.sock").string(); }
  [[nodiscard]] int cancels() const { return cancels_; }
  // Document bytes read, over every Send-Document.
  [[nodiscard]] std::size_t document_bytes() const { return document_bytes_; }

 private:
  static constexpr int kJobId = 7;

  // One client connection: a byte reader over the socket with a small
  // look-ahead buffer, so that header lines and the body share it.
  struct Connection {
    int fd;
    std::string buffered;
    const std::atomic<bool>* stop;

    // Up to n bytes (at least one), or 0 at end of file, failure or stop.
    std::size_t read_some(char* out, std::size_t n) {
      if (buffered.empty()) {
        char chunk[16384];
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          const int ready = ::poll(&p, 1, 50);
          if (ready < 0 || *stop) return 0;
          if (ready == 0) continue;
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) return 0;
          buffered.assign(chunk, static_cast<std::size_t>(got));
          break;
        }
      }
      const std::size_t take = std::min(n, buffered.size());
      std::copy_n(buffered.data(), take, out);
      buffered.erase(0, take);
      return take;
    }
    std::optional<std::string> read_line() {
      std::string line;
      char c = 0;
      while (read_some(&c, 1) == 1) {
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return line;
        }
        line += c;
      }
      return std::nullopt;
    }
    void write_all(std::string_view bytes) const {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  };

  // Reads the IPP message at the start of a body of `remaining` bytes.
  struct BodyReader {
    Connection* connection;
    std::size_t remaining;
  };
  static ssize_t read_body(void* context, ipp_uchar_t* buffer, size_t bytes) {
    auto* r = static_cast<BodyReader*>(context);
    const std::size_t want = std::min(bytes, r->remaining);
    std::size_t done = 0;
    while (done < want) {
      const std::size_t n = r->connection->read_some(reinterpret_cast<char*>(buffer) + done, want - done);
      if (n == 0) break;
      done += n;
    }
    r->remaining -= done;
    return static_cast<ssize_t>(done);
  }
  static ssize_t append_to_string(void* context, ipp_uchar_t* buffer, size_t bytes) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
    return static_cast<ssize_t>(bytes);
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Serves requests on one connection until the client closes it or the
  // mode says to drop it.
  void serve(int fd) {
    Connection c{fd, {}, &stop_};
    for (;;) {
      const auto request_line = c.read_line();
      if (!request_line || request_line->empty()) return;
      std::size_t length = 0;
      bool expect_continue = false;
      for (;;) {
        const auto header = c.read_line();
        if (!header) return;
        if (header->empty()) break;
        std::string lower(*header);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        if (lower.starts_with("content-length:")) length = std::stoul(lower.substr(15));
        if (lower.starts_with("expect:") && lower.find("100-continue") != std::string::npos)
          expect_continue = true;
        if (lower.starts_with("transfer-encoding:")) ADD_FAILURE() << "the client sent a chunked body";
      }
      if (expect_continue) c.write_all("HTTP/1.1 100 Continue\r\n\r\n");

      BodyReader body{&c, length};
      ipp_t* request = ippNew();
      if (ippReadIO(&body, read_body, 1, nullptr, request) != IPP_STATE_DATA) {
        ippDelete(request);
        return;
      }
      const ipp_op_t op = ippGetOperation(request);
      ipp_t* response = ippNewResponse(request);
      ippDelete(request);
      bool answer = true;
      bool keep_open = true;
      if (op == IPP_OP_CREATE_JOB) {
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", kJobId);
      } else if (op == IPP_OP_CANCEL_JOB) {
        ++cancels_;
      } else if (op == IPP_OP_SEND_DOCUMENT) {
        const std::size_t take = mode_ == Document::BreakOff ? std::min<std::size_t>(body.remaining, 4096)
                                                             : body.remaining;
        std::string sink(take, '\0');
        std::size_t got = 0;
        while (got < take) {
          const std::size_t n = c.read_some(sink.data() + got, take - got);
          if (n == 0) break;
          got += n;
        }
        document_bytes_ += got;
        body.remaining -= got;
        if (mode_ == Document::BreakOff || mode_ == Document::DropAnswer) {
          answer = false;
          keep_open = false;
        } else if (mode_ == Document::AnswerError) {
          ippSetStatusCode(response, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
        } else if (mode_ == Document::AnswerHttp403) {
          answer = false;
          c.write_all("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        }
      } else {
        ippSetStatusCode(response, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
      }
      if (answer) {
        std::string encoded;
        ippWriteIO(&encoded, append_to_string, 1, nullptr, response);
        c.write_all("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                    std::to_string(encoded.size()) + "\r\n\r\n" + encoded);
      }
      ippDelete(response);
      if (!keep_open || body.remaining > 0) return;
    }
  }

  Document mode_;
  TempDir dir_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread accept_thread_;
  std::list<std::thread> connections_;  // only the accept thread adds, before the destructor joins
  std::atomic<int> cancels_ = 0;
  std::atomic<std::size_t> document_bytes_ = 0;
};

}  // namespace kv::test
