/*
 * Checks LAN discovery in steps: the walk over a /24, DNS names as text, parsing and encoding of
 * messages, the resolver that turns answers into services with addresses, and the name kept for
 * each printer address. One packet is built byte by byte with offsets noted, and malformed
 * variants are made by damaging it at those offsets. The resolver tests skip bytes and feed it
 * messages from small builders. The resolver keeps state between calls, so the order of responses
 * and question takes matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/lan.h"
#include "discovery/mdns_browse.h"
#include "discovery/mdns_message.h"
#include "printing.h"

namespace kv {
namespace {

Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }

TEST(LanHosts, EveryOtherHostOfTheSlash24InAscendingOrder) {
  struct Case {
    std::uint8_t own;
    std::size_t count;
    std::uint8_t first;
    std::uint8_t last;
  };
  // Hosts run from 1 to 254, as 0 is the network and 255 the broadcast address. An own address of
  // 37 takes one away and leaves 253; 0 and 255 lie outside the range, so all 254 remain.
  for (const Case c : {Case{37, 253, 1, 254}, Case{1, 253, 2, 254}, Case{254, 253, 1, 253}, Case{0, 254, 1, 254},
                       Case{255, 254, 1, 254}}) {
    LanHostIterator hosts(ip(192, 168, 1, c.own));
    std::vector<Ipv4Address> all;
    while (const auto h = hosts.next_lan_host()) all.push_back(*h);
    SCOPED_TRACE(c.own);
    ASSERT_EQ(all.size(), c.count);
    EXPECT_EQ(all.front(), ip(192, 168, 1, c.first));
    EXPECT_EQ(all.back(), ip(192, 168, 1, c.last));
    EXPECT_TRUE(std::ranges::is_sorted(all));
    EXPECT_EQ(std::ranges::count(all, ip(192, 168, 1, c.own)), 0);
    // Once exhausted, the iterator stays so and does not start over.
    EXPECT_FALSE(hosts.next_lan_host());
  }
}

// In the fourth case an escaped backslash is followed by an escaped dot, so neither ends the label
// and both lose their escape. A backslash before another character, or last in the text, is kept.
TEST(ServiceInstanceName, UnescapesTheFirstLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"EPSON TM-T20III._pdl-datastream._tcp.local.", "EPSON TM-T20III"},
      {R"(Caja 1\.2._printer._tcp.local.)", "Caja 1.2"},
      {R"(A\\B._printer._tcp.local.)", R"(A\B)"},
      {R"(A\\\.B._printer._tcp.local.)", R"(A\.B)"},
      {R"(A\xB._printer._tcp.local.)", R"(A\xB)"},
      {R"(A\)", R"(A\)"},
      {"Sin punto", "Sin punto"},
      {R"(HP\._ipp._printer._tcp.local.)", "HP"},
      {"", ""},
  };
  for (const auto& [full, name] : cases) EXPECT_EQ(service_instance_name(full), name) << full;
}

TEST(DnsName, TextFormEscapesDotsAndBackslashes) {
  // Without the escape, the dot in "Caja 1.2" would read as a border between two labels.
  EXPECT_EQ(dns_name_text({"Caja 1.2", R"(A\B)", "local"}), R"(Caja 1\.2.A\\B.local.)");
  EXPECT_EQ(dns_name_text({}), ".");
  EXPECT_TRUE(same_dns_name({"_Printer", "_TCP", "Local"}, {"_printer", "_tcp", "local"}));
  EXPECT_FALSE(same_dns_name({"_printer", "_tcp"}, {"_printer", "_tcp", "local"}));
}

// An answer as responders write it, names compressed against earlier ones,
// with where its parts are:
//   PTR _pdl-datastream._tcp.local → EPSON._pdl-datastream._tcp.local
//   SRV EPSON… → 0 0 9100 epson.local;  TXT EPSON… "rp=x" "";  A epson.local 192.168.1.50
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::size_t ptr_length_at = 0;    // the PTR's data length
  std::size_t type_pointer_at = 0;  // the pointer in the PTR's data, to the type
  std::size_t txt_string_at = 0;    // the first TXT string's length
  std::size_t a_length_at = 0;      // the A record's data length
};

// Offsets are taken from b.size() just before each part is written, so they follow a change to an
// earlier record; the literal data lengths do not. Here the type is at 12, "local" at 33, the
// instance at 50 and the host at 76.
Packet compressed_answer() {
  Packet p;
  auto& b = p.bytes;
  // Id 0, flags 0x8400 for an authoritative response, then the counts: 0 questions, 1 answer, 0
  // authority records, 3 additionals.
  b = {0x00, 0x00, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 3};
  auto label = [&](std::string_view s) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  auto u16 = [&](unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  auto u32 = [&](unsigned v) { u16(v >> 16), u16(v & 0xFFFF); };
  const unsigned type_at = static_cast<unsigned>(b.size());
  label("_pdl-datastream");
  label("_tcp");
  const unsigned local_at = static_cast<unsigned>(b.size());
  label("local");
  b.push_back(0);
  u16(kDnsTypePtr), u16(0x0001), u32(4500);
  p.ptr_length_at = b.size();
  u16(8);
  const unsigned instance_at = static_cast<unsigned>(b.size());
  label("EPSON");
  p.type_pointer_at = b.size();
  // Two set top bits mark a pointer, and the low 14 bits are an offset from the start of the
  // message: 12 gives 0xC00C.
  u16(0xC000 | type_at);

  u16(0xC000 | instance_at);
  // The top bit is the flush flag, not part of the class, so 0x8001 must read back as kDnsClassIn
  // with the flag true.
  u16(kDnsTypeSrv), u16(0x8001), u32(120);  // cache flush
  // Priority, weight and port take 6 bytes; "epson" with its length byte takes 6 and the pointer
  // 2.
  u16(6 + 8);
  u16(0), u16(0), u16(9100);
  const unsigned host_at = static_cast<unsigned>(b.size());
  label("epson");
  u16(0xC000 | local_at);

  u16(0xC000 | instance_at);
  u16(kDnsTypeTxt), u16(0x8001), u32(4500);
  u16(6);
  p.txt_string_at = b.size();
  label("rp=x");
  b.push_back(0);

  u16(0xC000 | host_at);
  u16(kDnsTypeA), u16(0x8001), u32(120);
  p.a_length_at = b.size();
  u16(4);
  for (std::uint8_t o : {192, 168, 1, 50}) b.push_back(o);
  return p;
}

TEST(DnsMessageParse, ReadsACompressedAnswer) {
  const auto m = parse_dns_message(compressed_answer().bytes);
  ASSERT_TRUE(m.has_value());
  const DnsName type{"_pdl-datastream", "_tcp", "local"};
  const DnsName instance{"EPSON", "_pdl-datastream", "_tcp", "local"};
  const DnsName host{"epson", "local"};
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0], (DnsRecord{type, kDnsTypePtr, kDnsClassIn, false, 4500, DnsPtrData{instance}}));
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->additionals[0],
            (DnsRecord{instance, kDnsTypeSrv, kDnsClassIn, true, 120, DnsSrvData{0, 0, 9100, host}}));
  EXPECT_EQ(m->additionals[1],
            (DnsRecord{instance, kDnsTypeTxt, kDnsClassIn, true, 4500, DnsTxtData{{"rp=x", ""}}}));
  EXPECT_EQ(m->additionals[2], (DnsRecord{host, kDnsTypeA, kDnsClassIn, true, 120, ip(192, 168, 1, 50)}));
  // Written out without compression, it reads back the same.
  EXPECT_EQ(parse_dns_message(encode_dns_message(*m)), m);
}

TEST(DnsMessageParse, RefusesMalformedMessages) {
  const Packet good = compressed_answer();
  // Overwrites in place and never grows the copy, so the replacement must fit between the offset
  // and the end.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> replacement) {
    auto b = good.bytes;
    std::ranges::copy(replacement, b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // The offset is 56 and fits in one byte, so 0xC0 followed by it points at itself; a parser that
  // just followed it would never finish.
  const auto self = static_cast<std::uint8_t>(good.type_pointer_at);
  // Each label has the longest permitted size, 63, so only the total can be refused: 4 × 64 bytes
  // plus the closing zero make 257, over the DNS limit of 255.
  std::vector<std::uint8_t> long_name = {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Byte 11 is the low half of the additional count. 0x4F keeps the label length 15 in its low
  // bits and changes just the label type. The packet has 118 bytes, so 0xC0F0 points to 240, past
  // its end.
  const Case cases[] = {
      {"shorter than a header", {0, 0, 0x84, 0, 0, 0, 0, 1, 0}},
      {"a record cut short", {good.bytes.begin(), good.bytes.end() - 2}},
      {"one more record counted than sent", with(11, {4})},
      {"a pointer to itself", with(good.type_pointer_at, {0xC0, self})},
      {"a pointer forwards", with(good.type_pointer_at, {0xC0, 0xF0})},
      {"a label type of 0x40", with(12, {0x4F})},
      {"a name of 257 bytes", long_name},
      {"an A record of 5 bytes", with(good.a_length_at, {0, 5})},
      {"a PTR name ending before its data", with(good.ptr_length_at, {0, 9})},
      {"a TXT string running past its data", with(good.txt_string_at, {7})},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_dns_message(c.bytes).has_value()) << c.what;
}

// Builds answers for the resolver.
DnsRecord ptr(const DnsName& type, const std::string& instance) {
  DnsName target{instance};
  target.insert(target.end(), type.begin(), type.end());
  return {type, kDnsTypePtr, kDnsClassIn, false, 4500, DnsPtrData{target}};
}
DnsName instance_of(const DnsName& type, const std::string& label) {
  DnsName n{label};
  n.insert(n.end(), type.begin(), type.end());
  return n;
}
DnsRecord srv(const DnsName& instance, const DnsName& host) {
  return {instance, kDnsTypeSrv, kDnsClassIn, true, 120, DnsSrvData{0, 0, 9100, host}};
}
// A ttl of 0 turns the record into a goodbye, which withdraws the address.
DnsRecord a(const DnsName& host, Ipv4Address address, std::uint32_t ttl = 120) {
  return {host, kDnsTypeA, kDnsClassIn, true, ttl, address};
}
DnsRecord aaaa(const DnsName& host) {
  return {host, kDnsTypeAaaa, kDnsClassIn, true, 120, DnsRawData{std::vector<std::uint8_t>(16, 0xFE)}};
}
DnsMessage answer(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals = {}) {
  DnsMessage m;
  m.flags = kDnsFlagResponse;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

const DnsName kPdl{"_pdl-datastream", "_tcp", "local"};
const DnsName kPrinter{"_printer", "_tcp", "local"};

// New hands out a question once, hence the empty second take, while Open lists those still
// unanswered. Each answer leads to the next question: the PTR gives an instance to ask SRV for,
// the SRV a host to ask A for, and the A completes the service.
TEST(MdnsResolver, FollowsInstancesToHostsToAddressesAcrossAnswers) {
  MdnsResolver r(printer_service_types());
  EXPECT_EQ(r.take_questions(QuestionSet::New),
            (std::vector<DnsQuestion>{{kPdl, kDnsTypePtr}, {kPrinter, kDnsTypePtr}}));

  const DnsName caja = instance_of(kPrinter, "Caja");
  const DnsName host{"caja", "local"};
  EXPECT_TRUE(r.add_response(answer({ptr(kPrinter, "Caja")})).empty());
  EXPECT_EQ(r.take_questions(QuestionSet::New), (std::vector<DnsQuestion>{{caja, kDnsTypeSrv}}));
  EXPECT_TRUE(r.take_questions(QuestionSet::New).empty());

  EXPECT_TRUE(r.add_response(answer({srv(caja, host)})).empty());
  EXPECT_EQ(r.take_questions(QuestionSet::New), (std::vector<DnsQuestion>{{host, kDnsTypeA}}));

  EXPECT_EQ(r.add_response(answer({a(host, ip(192, 168, 1, 20))})),
            (std::vector<ResolvedService>{{"Caja._printer._tcp.local.", {ip(192, 168, 1, 20)}}}));
  // Told again, nothing is new; another address is.
  EXPECT_TRUE(r.add_response(answer({a(host, ip(192, 168, 1, 20))})).empty());
  // The service is reported again with its whole address list, in order of arrival, not just the
  // added address.
  EXPECT_EQ(
      r.add_response(answer({a(host, ip(10, 0, 0, 20))})),
      (std::vector<ResolvedService>{{"Caja._printer._tcp.local.", {ip(192, 168, 1, 20), ip(10, 0, 0, 20)}}}));
  // Only the type questions are still open.
  EXPECT_EQ(r.take_questions(QuestionSet::Open),
            (std::vector<DnsQuestion>{{kPdl, kDnsTypePtr}, {kPrinter, kDnsTypePtr}}));
}

TEST(MdnsResolver, PassesOverWhatIsNotAPrinterServiceOfThisBrowse) {
  // The type questions are taken first, so that the last check sees only what the response opened.
  MdnsResolver r(printer_service_types());
  (void)r.take_questions(QuestionSet::New);
  const DnsName ipp{"_ipp", "_tcp", "local"};
  const DnsName host{"h", "local"};
  // The target gets one label too many in front of the type. It has no SRV record, so accepting it
  // would show as an extra question at the end.
  DnsRecord deep = ptr(kPdl, "X");
  std::get<DnsPtrData>(deep.data).target.insert(std::get<DnsPtrData>(deep.data).target.begin(), "sub");
  DnsRecord gone = ptr(kPdl, "Gone");
  gone.ttl = 0;
  DnsRecord chaos = ptr(kPdl, "Chaos");
  chaos.rrclass = 3;
  // Ipp, Gone and Chaos come with SRV records for a host that has an address, so accepting one
  // would yield a resolved service. V6 is accepted, but its host has only an AAAA and a withdrawn
  // A, so it stays unresolved.
  const auto resolved = r.add_response(
      answer({ptr(ipp, "Ipp"), deep, gone, chaos, ptr(kPdl, "V6")},
             {srv(instance_of(ipp, "Ipp"), host), srv(instance_of(kPdl, "Gone"), host),
              srv(instance_of(kPdl, "Chaos"), host), srv(instance_of(kPdl, "V6"), {"v6", "local"}),
              a(host, ip(192, 168, 1, 9)), aaaa({"v6", "local"}), a({"v6", "local"}, ip(192, 168, 1, 8), 0)}));
  EXPECT_TRUE(resolved.empty());
  // Only the IPv6-only host is still asked for.
  EXPECT_EQ(r.take_questions(QuestionSet::New), (std::vector<DnsQuestion>{{{"v6", "local"}, kDnsTypeA}}));
}

// The first name accepted for an address stays, so Otra lands only on the link-local one. A name
// with a control character or 121 characters long is dropped without claiming its address, which
// leaves the one ending in .7 free for Buena, trimmed of its spaces.
TEST(PrinterNames, FirstCleanNameForEachPrivateAddress) {
  PrinterNames names;
  add_printer_names(names,
                    {"Zebra ZD420._pdl-datastream._tcp.local.", {ip(192, 168, 1, 200), ip(203, 0, 113, 9)}});
  add_printer_names(names, {"Otra._pdl-datastream._tcp.local.", {ip(192, 168, 1, 200), ip(169, 254, 3, 4)}});
  add_printer_names(names, {"Mala\aImpresora._printer._tcp.local.", {ip(10, 0, 0, 7)}});
  add_printer_names(names, {std::string(121, 'x') + "._printer._tcp.local.", {ip(10, 0, 0, 8)}});
  add_printer_names(names, {"  Buena  ._printer._tcp.local.", {ip(10, 0, 0, 7)}});
  EXPECT_EQ(names, (PrinterNames{{ip(10, 0, 0, 7), "Buena"},
                                 {ip(169, 254, 3, 4), "Otra"},
                                 {ip(192, 168, 1, 200), "Zebra ZD420"}}));
}

}  // namespace
}  // namespace kv
