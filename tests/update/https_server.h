// A release channel for tests: an HTTPS server on 127.0.0.1 with a
// certificate from a CA that the test makes, serving fixed answers by path.
//
//   TestCa ca(tmp / "ca.pem");
//   HttpsServer server(ca);
//   server.route("/veveruv/latest.json", {.body = manifest});
//   settings.ca_file = ca.pem_path();  settings.endpoint = server.url("/veveruv/latest.json");
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

// A certificate authority of its own, written as a PEM file.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path pem);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  [[nodiscard]] const std::filesystem::path& pem_path() const { return pem_; }
  // A new key and a certificate for 127.0.0.1 and localhost, signed by it.
  void issue_server_certificate(EVP_PKEY*& key, X509*& cert) const;

 private:
  std::filesystem::path pem_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

struct Route {
  int status = 200;
  std::string body;
  std::string location;         // a Location header when not empty
  bool announce_length = true;  // Content-Length, else the body ends at the close
  // Sends the head (announcing the whole body) and the first 100 bytes, then
  // holds the connection until the server stops.
  bool stall = false;
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCa& ca);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& path, Route route);
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Requests received for the path.
  [[nodiscard]] int hits(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kv::test
