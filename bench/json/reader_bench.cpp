// Reading an 8 MiB receipt request: our reader into the record, a general
// JSON parser building a tree, and a bare memchr pass over the same bytes as
// the floor.
#include "json/reader.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

enum class Kind { kReceipt, kKitchen, kReport };
constexpr std::string_view kKindNames[] = {"receipt", "kitchen", "report"};

struct ReceiptRequest {
  std::string jobId;
  std::string png;
  std::uint32_t widthDots = 0;
  std::uint8_t copies = 0;
  bool cut = false;
  bool openDrawer = false;
  Kind kind = Kind::kReceipt;
};

const kv::RecordSchema<ReceiptRequest>& receipt_schema() {
  static const auto spec = kv::RecordSchema<ReceiptRequest>("struct ReceiptRequest")
                               .field("jobId", &ReceiptRequest::jobId)
                               .field("png", &ReceiptRequest::png)
                               .field("widthDots", &ReceiptRequest::widthDots)
                               .field("copies", &ReceiptRequest::copies)
                               .field("cut", &ReceiptRequest::cut)
                               .field("openDrawer", &ReceiptRequest::openDrawer)
                               .field("kind", &ReceiptRequest::kind, kKindNames);
  return spec;
}

const std::string& body() {
  static const std::string text = [] {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string png(8u << 20, 'A');
    std::uint32_t x = 12345;
    for (char& c : png) {
      x = x * 1103515245u + 12345u;
      c = kAlphabet[(x >> 16) & 63];
    }
    return R"({"jobId":"6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b","png":")" + png +
           R"(","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"})";
  }();
  return text;
}

void BM_OurReader(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto read = kv::read_json(text, receipt_schema());
    if (!read) state.SkipWithError(read.error().text().c_str());
    benchmark::DoNotOptimize(read->png.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The validation pass alone: what our reader costs beyond the one copy.
void BM_OurSyntaxCheck(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto checked = kv::check_json_syntax(text);
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree["png"].get_ref<const std::string&>().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_MemchrScan(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    std::size_t quotes = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p))) {
      ++quotes;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_OurReader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurSyntaxCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
