// Reading an 8 MiB receipt request body (the largest body a route takes,
// nearly all of it the base64 image) into the receipt record, side by side
// with a bare memchr pass over the same bytes as the floor: the image text
// stays in the body as a view, so the read costs one validating scan. Goal:
// reader_x at most 2. A general JSON parser building a tree is shown apart,
// for scale.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "alternating.h"
#include "jobs/job_creation.h"
#include "json/reader.h"

namespace {

const kv::SharedBody& body() {
  static const kv::SharedBody text = [] {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string head = R"({"jobId":"6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b","png":")";
    const std::string tail = R"(","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"})";
    std::string png((8u << 20) - head.size() - tail.size(), 'A');
    std::uint32_t x = 12345;
    for (char& c : png) {
      x = x * 1103515245u + 12345u;
      c = kAlphabet[(x >> 16) & 63];
    }
    return std::make_shared<const std::string>(head + png + tail);
  }();
  return text;
}

std::size_t memchr_quotes(const std::string& text) {
  std::size_t quotes = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p))) {
    ++quotes;
    p = static_cast<const char*>(hit) + 1;
  }
  return quotes;
}

void BM_ReceiptBodyAgainstMemchr(benchmark::State& state) {
  const kv::SharedBody& text = body();
  kv::bench::Alternating alt({
      {"memchr", [&] { benchmark::DoNotOptimize(memchr_quotes(*text)); }},
      {"reader",
       [&] {
         auto read = kv::read_json_body(text, kv::receipt_request_schema());
         if (!read || !(*read)->png.is_view()) state.SkipWithError("read failed");
         benchmark::DoNotOptimize(read);
       }},
      {"syntax", [&] { benchmark::DoNotOptimize(kv::check_json_syntax(*text)); }},
  });
  for (auto _ : state) alt.round();
  alt.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 *
                          static_cast<std::int64_t>(text->size()));
}
BENCHMARK(BM_ReceiptBodyAgainstMemchr)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NlohmannTree(benchmark::State& state) {
  const std::string& text = *body();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree["png"].get_ref<const std::string&>().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
