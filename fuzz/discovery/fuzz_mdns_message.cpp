// mDNS answers come from any host on the network: reading one must never
// crash or loop, what it accepts must write back to a message that reads the
// same, and following its records must never crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/mdns_browse.h"
#include "discovery/mdns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = kv::parse_dns_message(std::span(data, size));
  if (!message) return 0;
  if (kv::parse_dns_message(kv::encode_dns_message(*message)) != message) std::abort();

  kv::MdnsResolver resolver(kv::printer_service_types());
  (void)resolver.take_questions(kv::QuestionSet::New);
  kv::PrinterNames names;
  for (int round = 0; round < 2; ++round) {
    for (const kv::ResolvedService& s : resolver.add_response(*message)) kv::add_printer_names(names, s);
    (void)resolver.take_questions(kv::QuestionSet::New);
  }
  for (const auto& [address, name] : names) {
    if (!kv::is_private_or_link_local(address) || name.empty()) std::abort();
  }
  return 0;
}
