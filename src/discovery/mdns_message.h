// DNS messages in their wire form, as multicast DNS carries them: the
// questions the browse sends and the answers it reads back. Answers come
// from any host on the network, so the reader takes nothing on trust: it
// follows only compression pointers that point backwards, keeps names within
// 255 bytes, labels within 63 and every count and length within the
// datagram, and refuses the whole message at the first fault.
//
// Names are kept as their labels, raw bytes: a label may hold a dot, a
// backslash or any other byte, so that the text form (dns_name_text) can
// escape them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devices/device_id.h"

namespace kv {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsClassIn = 1;
// The header flag of an answer.
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;

// A domain name: its labels from the left, each 1 to 63 bytes; the root
// (the empty name) has none.
using DnsName = std::vector<std::string>;

// "EPSON TM-T20III._pdl-datastream._tcp.local.": the labels joined by dots,
// with a dot or a backslash inside a label written after a backslash; "."
// for the root.
[[nodiscard]] std::string dns_name_text(const DnsName& name);
// Whether two names are the same name (letter case of ASCII ignored).
[[nodiscard]] bool same_dns_name(const DnsName& a, const DnsName& b);

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = kDnsTypePtr;
  std::uint16_t qclass = kDnsClassIn;  // without the unicast-response bit
  bool unicast_response = false;       // the top bit of the class
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsPtrData {
  DnsName target;
  friend bool operator==(const DnsPtrData&, const DnsPtrData&) = default;
};
struct DnsSrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  friend bool operator==(const DnsSrvData&, const DnsSrvData&) = default;
};
struct DnsTxtData {
  std::vector<std::string> strings;
  friend bool operator==(const DnsTxtData&, const DnsTxtData&) = default;
};
// The data of a record of any other type, as it came.
struct DnsRawData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const DnsRawData&, const DnsRawData&) = default;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = kDnsTypeA;
  std::uint16_t rrclass = kDnsClassIn;  // without the cache-flush bit
  bool cache_flush = false;             // the top bit of the class
  std::uint32_t ttl = 0;
  // PTR, SRV, TXT and A are read; every other type is kept raw.
  std::variant<DnsRawData, DnsPtrData, DnsSrvData, DnsTxtData, Ipv4Address> data;
  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  [[nodiscard]] bool is_response() const { return (flags & kDnsFlagResponse) != 0; }
  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

// Reads one datagram; nullopt when any part of it is malformed (bytes after
// the last record are ignored).
[[nodiscard]] std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> datagram);

// The wire form, without name compression. Labels of 1 to 63 bytes and
// names of at most 255 bytes in that form are the caller's to keep, as
// every message that parse_dns_message gives does; the counts are cut at
// 65,535 entries.
[[nodiscard]] std::vector<std::uint8_t> encode_dns_message(const DnsMessage& message);

}  // namespace kv
