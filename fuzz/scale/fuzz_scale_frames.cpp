// Scale frames are bytes from a serial line or a USB device: no parser may
// crash, and every reading it gives is a finite weight in kg or lb, with a
// negative one never stable.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "scale/protocols.h"

namespace {

void check(const std::optional<kv::ScaleReading>& r) {
  if (!r) return;
  if (!std::isfinite(r->weight)) std::abort();
  if (r->unit != kv::ScaleUnit::Kg && r->unit != kv::ScaleUnit::Lb) std::abort();
}

void check_text(const kv::PolledReading& r) {
  check(r.reading);
  if (r.reading.weight < 0 && (r.reading.stable || !r.stability_given)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (bool complete : {false, true}) {
    for (const auto& r : kv::parse_text_readings(bytes, complete)) check_text(r);
  }
  if (const auto r = kv::parse_text_frame({reinterpret_cast<const char*>(data), size})) check_text(*r);
  check(kv::parse_toledo_buffer(bytes));
  check(kv::parse_cas_buffer(bytes));
  check(kv::parse_command_p_buffer(bytes));
  check(kv::parse_hid_report(bytes));
  std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  for (const auto& line : kv::take_complete_lines(buffer)) {
    if (const auto r = kv::parse_text_frame(line)) check_text(*r);
  }
  return 0;
}
