// The mDNS browse for printers: a one-shot querier of our own. It sends its
// questions to 224.0.0.251:5353 from an ephemeral port, so responders answer
// it directly by unicast; it asks for the PTR records of the two printer
// service types, then for the SRV record of each instance found and the A
// records of each host they name, and reads PTR, SRV, TXT and A records out
// of the answers. It multicasts only through the interface of the address
// it is given (the station's own), and lasts a fixed time.
//
// The names it gives are outside text: each passes clean_display_text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "devices/device_id.h"
#include "discovery/mdns_message.h"

namespace kv {

inline constexpr std::chrono::milliseconds kBrowseDuration{2500};
// The longest printer name taken from the network.
inline constexpr std::size_t kPrinterNameLimit = 120;

// "_pdl-datastream._tcp.local." and "_printer._tcp.local.", in that order.
[[nodiscard]] const std::vector<DnsName>& printer_service_types();

// The instance name of a service's full name: its first label with "\."
// and "\\" unescaped (any other backslash stays, and the character after it
// is read as usual), ended by the first unescaped '.', and cut before its
// first "._" when it holds one.
//   "Caja 1\.2._pdl-datastream._tcp.local." → "Caja 1.2"
[[nodiscard]] std::string service_instance_name(std::string_view full_name);

// A service whose host is known with IPv4 addresses.
struct ResolvedService {
  std::string full_name;  // dns_name_text of the instance
  std::vector<Ipv4Address> addresses;
  friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

// Which questions take_questions gives.
enum class QuestionSet {
  New,   // those not asked yet
  Open,  // every one still unanswered, and the PTR of every type
};

// Follows the services of the given types through the answers of one
// browse: PTR (type → instance), SRV (instance → host) and A (host →
// address) records, in any number of answers. Records with a TTL of 0 (a
// service going away), of a class other than IN, or for names it did not
// ask about are passed over. It keeps at most 256 services, as many hosts
// and 16 addresses a host; more are passed over.
class MdnsResolver {
 public:
  explicit MdnsResolver(std::vector<DnsName> service_types);

  // Takes one answer; returns the services that it resolved, or that got
  // addresses they did not have, in the order their instances were found.
  [[nodiscard]] std::vector<ResolvedService> add_response(const DnsMessage& response);

  // The questions to send next; those given count as asked.
  [[nodiscard]] std::vector<DnsQuestion> take_questions(QuestionSet set);

 private:
  struct Service {
    DnsName name;
    std::optional<DnsName> host;
    std::vector<Ipv4Address> reported;
    bool asked = false;
  };
  struct Host {
    DnsName name;
    std::vector<Ipv4Address> addresses;
    bool asked = false;
  };
  void add_instance(const DnsRecord& ptr);
  void add_srv(const DnsRecord& srv);
  void add_address(const DnsRecord& a);
  Host* find_host(const DnsName& name);

  std::vector<DnsName> types_;
  bool types_asked_ = false;
  std::vector<Service> services_;
  std::vector<Host> hosts_;
};

// From IPv4 address to printer name; the first name given to an address
// stays.
using PrinterNames = std::map<Ipv4Address, std::string>;

// Names each private or link-local address of the service that has no name
// yet with the service's instance name, when clean_display_text takes it
// (at most 120 characters); a name it refuses names nothing.
void add_printer_names(PrinterNames& names, const ResolvedService& service);

// Starts a browse from `own` on `executor` that calls `done` on it with the
// names found after `duration`, or as soon as it runs with none when its
// socket cannot be set up or the first questions cannot be sent; never from
// inside this call. Until then the browse owns itself; destroying the
// executor's context ends it without calling `done`.
void start_mdns_browse(const boost::asio::any_io_executor& executor, Ipv4Address own, Duration duration,
                       std::function<void(PrinterNames)> done);

// The same, blocking the caller for the whole browse.
[[nodiscard]] PrinterNames browse_mdns_printers(Ipv4Address own, Duration duration = kBrowseDuration);

}  // namespace kv
