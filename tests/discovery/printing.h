// Readable test failures for the records of discovery.
#pragma once

#include <ostream>

#include "devices/inventory.h"
#include "discovery/mdns_browse.h"
#include "discovery/mdns_message.h"

namespace kv {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print; inline lets several test files include them.
inline void PrintTo(const Ipv4Address& a, std::ostream* os) { *os << format_ipv4(a); }
inline void PrintTo(const DnsQuestion& q, std::ostream* os) {
  *os << dns_name_text(q.name) << " type " << q.type;
}
inline void PrintTo(const ResolvedService& s, std::ostream* os) {
  *os << s.full_name;
  for (const Ipv4Address& a : s.addresses) *os << " " << format_ipv4(a);
}
// guess and paper_mm may be empty: a missing guess prints as "none", a missing paper width is left
// out.
inline void PrintTo(const Printer& p, std::ostream* os) {
  *os << p.id << " \"" << p.name << "\" " << printer_kind_name(p.kind) << (p.online ? " online" : " offline")
      << (p.is_default ? " default" : "") << " guess " << (p.guess ? printer_guess_name(*p.guess) : "none");
  if (p.paper_mm) *os << " " << *p.paper_mm << " mm";
}

}  // namespace kv
