/*
 * Collects printer names by multicast DNS, keyed by IPv4 address. Browse owns the socket and
 * timers and feeds parsed responses to MdnsResolver, which links service instances to hosts and
 * hosts to addresses and says what still needs asking. Resolved services become names through
 * add_printer_names, and the deadline hands the map to the callback. Handlers share ownership of
 * the Browse and must run one at a time, as no lock guards its state.
 */
#include "discovery/mdns_browse.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/text.h"

namespace kv {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kMaxServices = 256;
constexpr std::size_t kMaxHosts = 256;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr std::uint16_t kMdnsPort = 5353;
// After the first questions, one more round for answers that were lost.
constexpr std::chrono::milliseconds kSecondRound{1000};
// Questions per datagram: keeps every query well under 9,000 bytes.
constexpr std::size_t kQuestionsPerQuery = 24;
// The opcode and response code bits of the header flags.
constexpr std::uint16_t kOpcodeMask = 0x7800;

// A TTL of zero announces that a record is going away, so it must not add a printer.
bool usable(const DnsRecord& r) { return r.ttl != 0 && r.rrclass == kDnsClassIn; }

template <class F>
void each_record(const DnsMessage& m, std::uint16_t type, F f) {
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const DnsRecord& r : *section) {
      if (r.type == type && usable(r)) f(r);
    }
  }
}

asio::ip::address_v4 to_asio(Ipv4Address a) { return asio::ip::address_v4(a.octets); }

class Browse : public std::enable_shared_from_this<Browse> {
 public:
  Browse(const asio::any_io_executor& executor, Ipv4Address own, Duration duration,
         std::function<void(PrinterNames)> done)
      : socket_(executor),
        deadline_(executor),
        round_(executor),
        own_(own),
        duration_(duration),
        resolver_(printer_service_types()),
        done_(std::move(done)) {}

  // False when the browse cannot start; `done` is not called then.
  bool start() {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    // Port 0 takes a free port, so the browse does not compete for 5353 and responders reply
    // straight to this socket.
    if (!ec) socket_.bind(udp::endpoint(to_asio(own_), 0), ec);
    if (!ec) socket_.set_option(asio::ip::multicast::outbound_interface(to_asio(own_)), ec);
    if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
    if (ec || !send(QuestionSet::Open)) return false;
    auto self = shared_from_this();
    deadline_.expires_after(duration_);
    deadline_.async_wait([self](const boost::system::error_code&) { self->finish(); });
    round_.expires_after(kSecondRound);
    round_.async_wait([self](const boost::system::error_code& e) {
      if (!e && !self->finished_) (void)self->send(QuestionSet::Open);
    });
    receive();
    return true;
  }

 private:
  // Sends the questions of the set, a few per datagram; false when one
  // could not be sent.
  bool send(QuestionSet set) {
    const std::vector<DnsQuestion> all = resolver_.take_questions(set);
    const udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), kMdnsPort);
    for (std::size_t i = 0; i < all.size(); i += kQuestionsPerQuery) {
      DnsMessage query;
      // With 30 questions the first datagram carries 0 to 23 and the second 24 to 29; min keeps
      // the end inside the vector.
      const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kQuestionsPerQuery));
      query.questions.assign(all.begin() + static_cast<std::ptrdiff_t>(i), end);
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(encode_dns_message(query)), group, 0, ec);
      if (ec) return false;
    }
    return true;
  }

  void receive() {
    auto self = shared_from_this();
    socket_.async_receive_from(asio::buffer(buffer_), from_,
                               [self](const boost::system::error_code& ec, std::size_t n) {
                                 // Closing the socket in finish completes this receive with an
                                 // error; returning here ends the receive loop and releases the
                                 // Browse.
                                 if (self->finished_) return;
                                 // The datagram is used before the next receive starts, since that
                                 // one writes into the same buffer_ and from_.
                                 if (!ec) self->take(std::span(self->buffer_.data(), n));
                                 self->receive();
                               });
  }

  // Responders answer from port 5353; anything else is no answer of theirs.
  void take(std::span<const std::uint8_t> datagram) {
    if (from_.port() != kMdnsPort) return;
    const auto message = parse_dns_message(datagram);
    if (!message || !message->is_response() || (message->flags & kOpcodeMask) != 0) return;
    // Answers are taken in before new questions go out, so hosts and addresses already in this
    // datagram are not asked for.
    for (const ResolvedService& s : resolver_.add_response(*message)) add_printer_names(names_, s);
    (void)send(QuestionSet::New);
  }

  void finish() {
    if (finished_) return;
    // Set before done_ runs, so handlers already queued see it and a second call cannot report
    // twice.
    finished_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    round_.cancel();
    done_(std::move(names_));
  }

  udp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer round_;
  Ipv4Address own_;
  Duration duration_;
  MdnsResolver resolver_;
  PrinterNames names_;
  std::function<void(PrinterNames)> done_;
  bool finished_ = false;
  std::array<std::uint8_t, 9000> buffer_{};
  udp::endpoint from_;
};

}  // namespace

const std::vector<DnsName>& printer_service_types() {
  static const std::vector<DnsName> types{{"_pdl-datastream", "_tcp", "local"}, {"_printer", "_tcp", "local"}};
  return types;
}

std::string service_instance_name(std::string_view full_name) {
  std::string label;
  for (std::size_t i = 0; i < full_name.size(); ++i) {
    const char c = full_name[i];
    // A backslash escapes a dot or another backslash: "Caja\.1._printer._tcp.local" gives
    // "Caja.1", stopping at the first bare dot.
    if (c == '\\' && i + 1 < full_name.size() && (full_name[i + 1] == '.' || full_name[i + 1] == '\\')) {
      label += full_name[++i];
    } else if (c == '.') {
      break;
    } else {
      label += c;
    }
  }
  // An escaped dot can leave "._" inside the label; the name is cut there, so "Caja\._x.local"
  // gives "Caja".
  if (const auto cut = label.find("._"); cut != std::string::npos) label.resize(cut);
  return label;
}

MdnsResolver::MdnsResolver(std::vector<DnsName> service_types) : types_(std::move(service_types)) {}

void MdnsResolver::add_instance(const DnsRecord& ptr) {
  const DnsName& instance = std::get<DnsPtrData>(ptr.data).target;
  const bool of_a_type = std::ranges::any_of(types_, [&](const DnsName& type) {
    // The length is compared before begin() + 1 is formed, so an empty target never gets that far.
    // An instance of a three-label type must have four labels and end in that type.
    return same_dns_name(ptr.name, type) && instance.size() == type.size() + 1 &&
           same_dns_name(DnsName(instance.begin() + 1, instance.end()), type);
  });
  if (!of_a_type || services_.size() >= kMaxServices) return;
  if (std::ranges::any_of(services_, [&](const Service& s) { return same_dns_name(s.name, instance); })) return;
  services_.push_back(Service{instance, std::nullopt, {}, false});
}

void MdnsResolver::add_srv(const DnsRecord& srv) {
  for (Service& s : services_) {
    // The first host given for a service stays; later SRV records for it are ignored.
    if (s.host || !same_dns_name(s.name, srv.name)) continue;
    const DnsName& host = std::get<DnsSrvData>(srv.data).target;
    if (find_host(host) == nullptr) {
      if (hosts_.size() >= kMaxHosts) return;
      hosts_.push_back(Host{host, {}, false});
    }
    s.host = host;
  }
}

void MdnsResolver::add_address(const DnsRecord& a) {
  Host* host = find_host(a.name);
  const Ipv4Address address = std::get<Ipv4Address>(a.data);
  // Addresses for hosts that no SRV named are dropped. The list stays free of duplicates, which
  // the size comparison in add_response depends on.
  if (host != nullptr && host->addresses.size() < kMaxAddressesPerHost &&
      std::ranges::find(host->addresses, address) == host->addresses.end()) {
    host->addresses.push_back(address);
  }
}

MdnsResolver::Host* MdnsResolver::find_host(const DnsName& name) {
  const auto it = std::ranges::find_if(hosts_, [&](const Host& h) { return same_dns_name(h.name, name); });
  return it == hosts_.end() ? nullptr : &*it;
}

std::vector<ResolvedService> MdnsResolver::add_response(const DnsMessage& response) {
  // Instances first, then their hosts, then the addresses: one answer
  // usually carries all three, in any order.
  each_record(response, kDnsTypePtr, [this](const DnsRecord& r) { add_instance(r); });
  each_record(response, kDnsTypeSrv, [this](const DnsRecord& r) { add_srv(r); });
  each_record(response, kDnsTypeA, [this](const DnsRecord& r) { add_address(r); });
  std::vector<ResolvedService> resolved;
  for (Service& s : services_) {
    const Host* host = s.host ? find_host(*s.host) : nullptr;
    // Addresses are only ever appended, so equal sizes mean nothing new, including 0 and 0. A host
    // going from one address to two is reported again with both.
    if (host == nullptr || host->addresses.size() == s.reported.size()) continue;
    s.reported = host->addresses;
    resolved.push_back(ResolvedService{dns_name_text(s.name), host->addresses});
  }
  return resolved;
}

std::vector<DnsQuestion> MdnsResolver::take_questions(QuestionSet set) {
  const bool all = set == QuestionSet::Open;
  std::vector<DnsQuestion> out;
  // Open repeats the type questions and whatever is unresolved; New asks what has not been asked
  // yet. After the opening round, an answer with PTR and SRV but no A makes New yield just the A
  // question.
  if (all || !types_asked_) {
    for (const DnsName& type : types_) out.push_back(DnsQuestion{type, kDnsTypePtr});
    types_asked_ = true;
  }
  for (Service& s : services_) {
    if (!s.host && (all || !s.asked)) out.push_back(DnsQuestion{s.name, kDnsTypeSrv});
    s.asked = true;
  }
  for (Host& h : hosts_) {
    if (h.addresses.empty() && (all || !h.asked)) out.push_back(DnsQuestion{h.name, kDnsTypeA});
    h.asked = true;
  }
  return out;
}

void add_printer_names(PrinterNames& names, const ResolvedService& service) {
  const auto name = clean_display_text(service_instance_name(service.full_name), kPrinterNameLimit);
  if (!name) return;
  for (const Ipv4Address& a : service.addresses) {
    // emplace keeps the first name found for an address, so a later service on the same host does
    // not rename it.
    if (is_private_or_link_local(a)) names.emplace(a, *name);
  }
}

void start_mdns_browse(const asio::any_io_executor& executor, Ipv4Address own, Duration duration,
                       std::function<void(PrinterNames)> done) {
  // done is copied, not moved, because the failure path below still needs it.
  auto browse = std::make_shared<Browse>(executor, own, duration, done);
  // Never from inside this call: the caller may not be ready for it yet.
  if (!browse->start()) asio::post(executor, [done = std::move(done)] { done({}); });
}

PrinterNames browse_mdns_printers(Ipv4Address own, Duration duration) {
  asio::io_context io;
  PrinterNames names;
  start_mdns_browse(io.get_executor(), own, duration, [&names](PrinterNames found) { names = std::move(found); });
  // Returns once finish has closed the socket and cancelled round_, as no handler then remains to
  // keep the context busy.
  io.run();
  return names;
}

}  // namespace kv
