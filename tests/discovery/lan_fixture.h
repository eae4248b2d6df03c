// A small LAN for discovery tests, in network namespaces that the test
// makes inside its own (KV_RUN_IN_OWN_NETWORK_NAMESPACE), so nothing here
// can reach the machine's interfaces:
//
//   station: kvs 192.168.77.37/24, default route via 192.168.77.1
//   lan:     kvl 192.168.77.1/24 and the extra addresses asked for, with
//            port 9100 listeners and an mDNS responder on 224.0.0.251:5353
//
// The namespaces have no names: each is held by a descriptor of the test
// process, so runs side by side cannot meet, and the namespaces go with the
// process however it ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "discovery/mdns_message.h"

namespace kv::test {

inline std::string dotted(Ipv4Address a) { return format_ipv4(a); }

inline sockaddr_in socket_address(Ipv4Address a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.octets.data(), 4);
  return sa;
}

inline Ipv4Address address_of(const sockaddr_in& sa) {
  Ipv4Address a;
  std::memcpy(a.octets.data(), &sa.sin_addr, 4);
  return a;
}

// A new, empty network namespace (loopback down), held open.
class NetNamespace {
 public:
  NetNamespace() {
    // Network namespaces belong to threads: a thread of its own makes it.
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
  }
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  [[nodiscard]] bool made() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // A path that names it to `ip ... netns`.
  [[nodiscard]] std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

  // Runs a shell command line inside; true when it exits 0.
  [[nodiscard]] bool run(const std::string& command) const {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (::setns(fd_, CLONE_NEWNET) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-ec", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int fd_ = -1;
};

// Puts the calling thread in a namespace for its scope. Sockets made and
// threads started meanwhile belong to that namespace for good.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && ::setns(ns.fd(), CLONE_NEWNET) == 0;
  }
  ~InNamespace() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

// One service the responder announces.
struct Announced {
  std::string instance;  // the raw label: may hold dots and backslashes
  DnsName type;
  DnsName host;
  std::vector<Ipv4Address> addresses;  // its A records
  bool ipv6 = false;                   // an AAAA record for the host too
  // Answers the PTR alone: the SRV and the A records come only when asked.
  bool lazy = false;
};

// Port 9100 listeners that count the connections they take, and an mDNS
// responder that answers the questions it gets by unicast to the asker, as
// responders do for a querier that is not on port 5353. One thread serves
// them all. Sockets are made by the calling thread: make them in the lan.
class LanServices {
 public:
  LanServices() : wake_(::eventfd(0, EFD_CLOEXEC)) {}
  ~LanServices() {
    stop();
    for (int fd : listeners_) ::close(fd);
    if (mdns_ >= 0) ::close(mdns_);
    ::close(wake_);
  }
  LanServices(const LanServices&) = delete;
  LanServices& operator=(const LanServices&) = delete;

  // False with errno set when the socket cannot be made.
  [[nodiscard]] bool listen_on(Ipv4Address address, std::uint16_t port = 9100) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in sa = socket_address(address, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
      return false;
    }
    listeners_.push_back(fd);
    return true;
  }

  // The responder on 0.0.0.0:5353, in the group 224.0.0.251 on the
  // interface of `interface_address`.
  [[nodiscard]] bool respond(Ipv4Address interface_address, std::vector<Announced> services) {
    services_ = std::move(services);
    mdns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    const sockaddr_in sa = socket_address({}, 5353);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    std::memcpy(&group.imr_interface, interface_address.octets.data(), 4);
    return mdns_ >= 0 && ::setsockopt(mdns_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
           ::bind(mdns_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
           ::setsockopt(mdns_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  }

  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }

  // The addresses connected to, one entry per connection.
  [[nodiscard]] std::vector<Ipv4Address> connections() const {
    MutexLock lock(mu_);
    return connections_;
  }
  // Every question received, in order.
  [[nodiscard]] std::vector<DnsQuestion> questions() const {
    MutexLock lock(mu_);
    return questions_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    if (mdns_ >= 0) fds.push_back({mdns_, POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (fds[i].fd == mdns_) {
          answer_one();
        } else {
          accept_one(fds[i].fd);
        }
      }
    }
  }

  void accept_one(int listener) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    (void)::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(c);
    MutexLock lock(mu_);
    connections_.push_back(address_of(local));
  }

  void answer_one() {
    std::uint8_t buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(mdns_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    const auto query = parse_dns_message(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (!query || query->is_response()) return;
    {
      MutexLock lock(mu_);
      questions_.insert(questions_.end(), query->questions.begin(), query->questions.end());
    }
    DnsMessage reply;
    reply.id = query->id;
    reply.flags = 0x8400;  // an authoritative answer
    for (const DnsQuestion& q : query->questions) add_answers(q, reply);
    if (reply.answers.empty()) return;
    const auto bytes = encode_dns_message(reply);
    (void)::sendto(mdns_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }

  static DnsName instance_name(const Announced& s) {
    DnsName n{s.instance};
    n.insert(n.end(), s.type.begin(), s.type.end());
    return n;
  }
  static void add_host(const Announced& s, std::vector<DnsRecord>& out) {
    for (const Ipv4Address& a : s.addresses) out.push_back({s.host, kDnsTypeA, kDnsClassIn, true, 120, a});
    if (s.ipv6) {
      out.push_back({s.host, kDnsTypeAaaa, kDnsClassIn, true, 120,
                     DnsRawData{{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}});
    }
  }
  static void add_service(const Announced& s, std::vector<DnsRecord>& out) {
    out.push_back({instance_name(s), kDnsTypeSrv, kDnsClassIn, true, 120, DnsSrvData{0, 0, 9100, s.host}});
    out.push_back({instance_name(s), kDnsTypeTxt, kDnsClassIn, true, 4500, DnsTxtData{{"txtvers=1"}}});
  }

  void add_answers(const DnsQuestion& q, DnsMessage& reply) const {
    for (const Announced& s : services_) {
      if (q.type == kDnsTypePtr && same_dns_name(q.name, s.type)) {
        reply.answers.push_back({s.type, kDnsTypePtr, kDnsClassIn, false, 4500, DnsPtrData{instance_name(s)}});
        if (!s.lazy) {
          add_service(s, reply.additionals);
          add_host(s, reply.additionals);
        }
      } else if (q.type == kDnsTypeSrv && same_dns_name(q.name, instance_name(s))) {
        add_service(s, reply.answers);
      } else if (q.type == kDnsTypeA && same_dns_name(q.name, s.host)) {
        add_host(s, reply.answers);
      }
    }
  }

  const int wake_;
  std::vector<int> listeners_;
  int mdns_ = -1;
  std::vector<Announced> services_;
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<Ipv4Address> connections_ GUARDED_BY(mu_);
  std::vector<DnsQuestion> questions_ GUARDED_BY(mu_);
};

// The two namespaces joined by a veth pair: the station at `station_cidr`
// with its default route via `gateway`, the lan at `gateway`/24 and each of
// `extra` (dotted addresses, /24 each). Empty on success, else what failed.
[[nodiscard]] inline std::string join_by_veth(const NetNamespace& station, const NetNamespace& lan,
                                              const std::string& station_cidr, const std::string& gateway,
                                              const std::vector<std::string>& extra) {
  std::string lan_side = "ip link set lo up\nip link add kvl type veth peer name kvs netns " + station.path() +
                         "\nip addr add " + gateway + "/24 dev kvl\n";
  for (const std::string& a : extra) lan_side += "ip addr add " + a + "/24 dev kvl\n";
  lan_side += "ip link set kvl up\n";
  if (!lan.run(lan_side)) return "setting up the lan namespace";
  const std::string station_side = "ip link set lo up\nip addr add " + station_cidr +
                                   " dev kvs\nip link set kvs up\nip route add default via " + gateway + "\n";
  if (!station.run(station_side)) return "setting up the station namespace";
  return "";
}

}  // namespace kv::test
