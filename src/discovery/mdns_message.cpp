/*
 * Turns received DNS datagrams into DnsMessage values and such values back into bytes. Reading
 * runs one Reader over the datagram: each helper takes its fields in wire order and moves the
 * shared offset, so it must start where the one before it ended. A failed read travels up to
 * parse_dns_message, which drops what was read until then. Writing appends to the buffer of one
 * Writer, with DataWriter laying out each record's data. The two functions on names, for text and
 * comparison, work on labels alone.
 */
#include "discovery/mdns_message.h"

#include <algorithm>

namespace kv {
namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr std::size_t kHeaderSize = 12;
// The wire length of a name: each label with its length byte, and the root.
constexpr std::size_t kMaxNameWire = 255;
// Questions and records both carry a flag in the top bit of their class, so it is split off on
// reading and put back on writing: 0x8001 is class IN (1) with the flag set.
constexpr std::uint16_t kTopBit = 0x8000;

// Only views the datagram, which must outlive the reader and the spans that bytes() returns.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::size_t offset() const { return at_; }

  [[nodiscard]] std::optional<std::uint16_t> u16() {
    // The offset never passes the end of the data, so the subtraction cannot wrap.
    if (data_.size() - at_ < 2) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
    at_ += 2;
    return v;
  }
  [[nodiscard]] std::optional<std::uint32_t> u32() {
    // When only the high half is there, the offset stays two bytes further on; callers then give
    // up the whole message.
    const auto hi = u16();
    const auto lo = hi ? u16() : std::nullopt;
    if (!lo) return std::nullopt;
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (data_.size() - at_ < n) return std::nullopt;
    const auto s = data_.subspan(at_, n);
    at_ += n;
    return s;
  }

  // A name at the current offset; compression pointers may only point to
  // an earlier offset than the pointer itself, so every jump goes
  // backwards and the walk ends.
  [[nodiscard]] std::optional<DnsName> name() {
    DnsName out;
    std::size_t wire = 1;  // the root
    std::size_t pos = at_;
    // Stays empty for a name without pointers, which ends right after its zero byte.
    std::optional<std::size_t> resume;  // where reading goes on after the first jump
    for (;;) {
      if (pos >= data_.size()) return std::nullopt;
      const std::uint8_t len = data_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= data_.size()) return std::nullopt;
        // The offset is the low 14 bits of the two bytes, counted from the start of the datagram:
        // C0 0C gives 12, the first byte after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | data_[pos + 1];
        // A pointer to itself must fail too: it would repeat forever without adding to the wire
        // length.
        if (target >= pos) return std::nullopt;
        // Only the first pointer sets this: a name takes two bytes there, however many jumps
        // follow.
        if (!resume) resume = pos + 2;
        pos = target;
        continue;
      }
      // 0x40 and 0x80 are label types no one uses; the rest is a length of
      // at most 63.
      if ((len & 0xC0) != 0) return std::nullopt;
      if (len == 0) {
        at_ = resume ? *resume : pos + 1;
        return out;
      }
      // Counted over the expanded name, this also ends a walk that goes through the same labels
      // again. With 01 61 C0 00 at offset 0, each round adds 2 to the initial 1, so the 128th
      // reaches 257 and is refused.
      wire += 1 + len;
      if (wire > kMaxNameWire || pos + 1 + len > data_.size()) return std::nullopt;
      out.emplace_back(reinterpret_cast<const char*>(data_.data() + pos + 1), len);
      pos += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Each read runs only if the one before it succeeded, so a value in the last means that all are
// there.
std::optional<DnsQuestion> read_question(Reader& r) {
  DnsQuestion q;
  auto name = r.name();
  const auto type = name ? r.u16() : std::nullopt;
  const auto qclass = type ? r.u16() : std::nullopt;
  if (!qclass) return std::nullopt;
  q.name = std::move(*name);
  q.type = *type;
  q.qclass = *qclass & ~kTopBit;
  q.unicast_response = (*qclass & kTopBit) != 0;
  return q;
}

// The data of a record, `length` bytes from the reader's offset; a name in
// it must end exactly where the data ends.
std::optional<decltype(DnsRecord::data)> read_record_data(Reader& r, std::uint16_t type, std::size_t length) {
  // A name is read without regard to the record's length, so its end is compared with the stated
  // one afterwards. A compressed target C0 0C takes 2 bytes and needs a length of 2.
  const std::size_t start = r.offset();
  const auto ends_here = [&] { return r.offset() == start + length; };
  switch (type) {
    case kDnsTypeA: {
      const auto b = length == 4 ? r.bytes(4) : std::nullopt;
      if (!b) return std::nullopt;
      return Ipv4Address{{(*b)[0], (*b)[1], (*b)[2], (*b)[3]}};
    }
    case kDnsTypePtr: {
      auto target = r.name();
      if (!target || !ends_here()) return std::nullopt;
      return DnsPtrData{std::move(*target)};
    }
    case kDnsTypeSrv: {
      DnsSrvData srv;
      const auto priority = r.u16();
      const auto weight = priority ? r.u16() : std::nullopt;
      const auto port = weight ? r.u16() : std::nullopt;
      auto target = port ? r.name() : std::nullopt;
      if (!target || !ends_here()) return std::nullopt;
      return DnsSrvData{*priority, *weight, *port, std::move(*target)};
    }
    case kDnsTypeTxt: {
      const auto all = r.bytes(length);
      if (!all) return std::nullopt;
      DnsTxtData txt;
      std::size_t i = 0;
      // Each string follows its own length byte: 03 "a=1" 00 gives "a=1" and an empty string. Data
      // of length 0 gives no strings.
      while (i < all->size()) {
        const std::size_t n = (*all)[i];
        if (all->size() - i - 1 < n) return std::nullopt;
        txt.strings.emplace_back(reinterpret_cast<const char*>(all->data() + i + 1), n);
        i += 1 + n;
      }
      return txt;
    }
    // Names inside these bytes are not expanded, so a compression pointer among them still refers
    // to offsets of this datagram.
    default: {
      const auto all = r.bytes(length);
      if (!all) return std::nullopt;
      return DnsRawData{{all->begin(), all->end()}};
    }
  }
}

std::optional<DnsRecord> read_record(Reader& r) {
  DnsRecord rec;
  auto name = r.name();
  const auto type = name ? r.u16() : std::nullopt;
  const auto rrclass = type ? r.u16() : std::nullopt;
  const auto ttl = rrclass ? r.u32() : std::nullopt;
  const auto length = ttl ? r.u16() : std::nullopt;
  if (!length) return std::nullopt;
  auto data = read_record_data(r, *type, *length);
  if (!data) return std::nullopt;
  rec.name = std::move(*name);
  rec.type = *type;
  rec.rrclass = *rrclass & ~kTopBit;
  rec.cache_flush = (*rrclass & kTopBit) != 0;
  rec.ttl = *ttl;
  rec.data = std::move(*data);
  return rec;
}

// Nothing is reserved from the count, which the sender chooses: a count of 65,535 with no records
// behind it fails at the first read. On failure, out keeps the records read before it.
bool read_records(Reader& r, std::uint16_t count, std::vector<DnsRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    auto rec = read_record(r);
    if (!rec) return false;
    out.push_back(std::move(*rec));
  }
  return true;
}

// Multi-byte values go out high byte first, the order that Reader expects.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void name(const DnsName& name) {
    for (const std::string& label : name) {
      byte(static_cast<std::uint8_t>(label.size()));
      text(label);
    }
    byte(0);
  }
  [[nodiscard]] std::size_t size() const { return out_.size(); }
  // Overwrites two bytes already written, so at + 1 must be below size().
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  // Moves the buffer out, so this is the last call on a writer.
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The layout follows the alternative held in the variant, not the record's type field; whoever
// builds a record must keep the two in step.
struct DataWriter {
  Writer& w;
  void operator()(const DnsRawData& d) const {
    w.text({reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()});
  }
  void operator()(const DnsPtrData& d) const { w.name(d.target); }
  void operator()(const DnsSrvData& d) const {
    w.u16(d.priority);
    w.u16(d.weight);
    w.u16(d.port);
    w.name(d.target);
  }
  void operator()(const DnsTxtData& d) const {
    for (const std::string& s : d.strings) {
      w.byte(static_cast<std::uint8_t>(s.size()));
      w.text(s);
    }
  }
  void operator()(const Ipv4Address& a) const {
    for (std::uint8_t b : a.octets) w.byte(b);
  }
};

constexpr std::size_t kMaxCount = 0xFFFF;

// The header counts and the write loops both use this, so they agree even when cut: 70,000 records
// are announced as 65,535 and that many are written.
std::uint16_t count_of(std::size_t n) { return static_cast<std::uint16_t>(std::min(n, kMaxCount)); }

void write_records(Writer& w, const std::vector<DnsRecord>& records) {
  for (std::size_t i = 0; i < count_of(records.size()); ++i) {
    const DnsRecord& rec = records[i];
    w.name(rec.name);
    w.u16(rec.type);
    w.u16(static_cast<std::uint16_t>(rec.rrclass | (rec.cache_flush ? kTopBit : 0)));
    w.u32(rec.ttl);
    // The data's length is known only once it is written, so two zero bytes hold its place. With
    // the field at offset 20, an A record ends at 26 and the patch writes 26 - 20 - 2 = 4.
    const std::size_t length_at = w.size();
    w.u16(0);
    std::visit(DataWriter{w}, rec.data);
    w.patch_u16(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
  }
}

// Leaves bytes outside A to Z alone whatever the locale, so UTF-8 labels compare byte for byte.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string dns_name_text(const DnsName& name) {
  if (name.empty()) return ".";
  std::string out;
  for (const std::string& label : name) {
    for (char c : label) {
      // Without the escape, a dot inside a label would read as a separator: the label "Caja 1.2"
      // becomes "Caja 1\.2.", which service_instance_name can undo.
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

bool same_dns_name(const DnsName& a, const DnsName& b) {
  // Compares label by label, so one label "a.b" differs from the two labels "a" and "b"; names
  // with different label counts are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](char p, char q) { return ascii_lower(p) == ascii_lower(q); });
  });
}

std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> datagram) {
  // Makes the six unchecked reads below valid: together they take exactly these 12 bytes.
  if (datagram.size() < kHeaderSize) return std::nullopt;
  Reader r(datagram);
  DnsMessage m;
  m.id = *r.u16();
  m.flags = *r.u16();
  const std::uint16_t questions = *r.u16();
  const std::uint16_t answers = *r.u16();
  const std::uint16_t authorities = *r.u16();
  const std::uint16_t additionals = *r.u16();
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto q = read_question(r);
    if (!q) return std::nullopt;
    m.questions.push_back(std::move(*q));
  }
  // The sections follow one another without markers, so they must be read in this order; the first
  // failure stops the rest.
  if (!read_records(r, answers, m.answers) || !read_records(r, authorities, m.authorities) ||
      !read_records(r, additionals, m.additionals)) {
    return std::nullopt;
  }
  return m;
}

std::vector<std::uint8_t> encode_dns_message(const DnsMessage& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(count_of(m.questions.size()));
  w.u16(count_of(m.answers.size()));
  w.u16(count_of(m.authorities.size()));
  w.u16(count_of(m.additionals.size()));
  for (std::size_t i = 0; i < count_of(m.questions.size()); ++i) {
    const DnsQuestion& q = m.questions[i];
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? kTopBit : 0)));
  }
  write_records(w, m.answers);
  write_records(w, m.authorities);
  write_records(w, m.additionals);
  return w.take();
}

}  // namespace kv
