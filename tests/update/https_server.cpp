/*
 * Runs a small HTTPS server inside the test process, with a throwaway CA whose PEM file a client
 * can be told to trust. The server constructor gets a leaf certificate from the CA, binds a
 * loopback port and starts an acceptor thread, which gives each connection a thread of its own.
 * These threads share the routes, the hit counts and the stop flag with the test under one mutex.
 * The CA is needed only while the server is constructed, but its PEM file must exist for as long
 * as clients read it.
 */
#include "update/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace kv::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

// The context names both certificates because some values are computed from them: "hash" digests
// the subject's public key, so the key must be set before this is called. X509_add_ext stores a
// copy, hence the free here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer and no signature yet. The caller sets the issuer, adds the extensions
// and signs last, since the signature covers all of them.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(std::filesystem::path pem) : pem_(std::move(pem)) {
  key_ = EVP_EC_gen("P-256");
  check(key_ != nullptr, "CA key");
  // The file's stem goes into the name, so ca.pem and other-ca.pem give CAs with different
  // subjects.
  const std::string name = "Kavri test CA " + pem_.stem().string();
  cert_ = new_certificate(key_, name.c_str(), 1);
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  add_extension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_, cert_, NID_subject_key_identifier, "hash");
  check(X509_sign(cert_, key_, EVP_sha256()) > 0, "CA signature");
  // Only the certificate is written; the private key stays in memory.
  FILE* f = std::fopen(pem_.c_str(), "w");
  check(f != nullptr, "CA file");
  PEM_write_X509(f, cert_);
  std::fclose(f);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// The caller owns both results and must free them.
void TestCa::issue_server_certificate(EVP_PKEY*& key, X509*& cert) const {
  key = EVP_EC_gen("P-256");
  check(key != nullptr, "server key");
  cert = new_certificate(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  // Clients check the host against these names, not the CN; the IP entry is the one that url()
  // relies on.
  add_extension(cert, cert_, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert, cert_, NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert, key_, EVP_sha256()) > 0, "server signature");
}

HttpsServer::HttpsServer(const TestCa& ca) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ca.issue_server_certificate(key, cert);
  ctx_ = SSL_CTX_new(TLS_server_method());
  check(ctx_ != nullptr, "context");
  check(SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1, "certificate");
  // The context holds its own references by now.
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, so the system picks a free one, which is read back below.
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    // A client that hangs up mid-answer (a cap reached, a time-out) must not
    // end the test process: writes get EPIPE instead of the signal. The
    // connection threads inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    accept_loop();
  });
}

HttpsServer::~HttpsServer() {
  {
    // Set under the lock, so that a stalled connection cannot test the flag and then miss the
    // notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor goes first: once it has ended, `connections_` no longer grows and can be walked
  // without the lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void HttpsServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsServer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // A connection accepted during the stop is closed here rather than given a thread that the
    // destructor would not join.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  // A failed handshake leaves the request empty, so it is neither counted nor answered.
  if (first_space != std::string::npos && second_space != std::string::npos) {
    // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, which gives "/ok".
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    Route route;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // Unknown paths count too. The route is copied below so that the lock is not held while
      // sending.
      ++hits_[path];
      if (const auto it = routes_.find(path); it != routes_.end()) {
        route = it->second;
        known = true;
      }
    }
    if (!known) route = Route{404, "no"};
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\n";
    if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
    if (route.announce_length || route.stall)
      head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    // With a body of 10,000 bytes a stalled route announces 10000 and sends 100.
    const std::string body = route.stall ? route.body.substr(0, 100) : route.body;
    const std::string out = head + body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      const int n = SSL_write(ssl, out.data() + sent,
                              static_cast<int>(std::min<std::size_t>(out.size() - sent, 16384)));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (route.stall) {
      std::unique_lock lock(mu_);
      stopped_cv_.wait(lock, [this] { return stopping_; });
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace kv::test
