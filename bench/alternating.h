// Measures contenders against a floor in one loop: every round runs each of
// them once, in an order shuffled from round to round, so that a drift of
// the machine (a disk's latency, other load) falls on all of them alike, and
// so does whatever one leaves for the next (a journal commit, a cold cache).
// The report gives each one's median wall time and its ratio of medians to
// the floor, the first contender.
//
//   Alternating alt({{"floor", [&] { write_two_files(); }},
//                    {"enqueue", [&] { enqueue(); }}});
//   for (auto _ : state) alt.round();
//   alt.report(state);  // counters floor_us, enqueue_us, enqueue_x
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kv::bench {

class Alternating {
 public:
  using Contender = std::pair<std::string, std::function<void()>>;

  explicit Alternating(std::vector<Contender> contenders)
      : contenders_(std::move(contenders)), samples_(contenders_.size()) {}

  // Runs every contender once.
  void round() {
    std::vector<std::size_t> order(contenders_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), random_);
    for (const std::size_t i : order) {
      const auto start = std::chrono::steady_clock::now();
      contenders_[i].second();
      const auto took = std::chrono::steady_clock::now() - start;
      samples_[i].push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    ++rounds_;
  }

  // Sets "<name>_us" (median) for each contender and "<name>_x" (its median
  // over the floor's) for all but the floor.
  void report(benchmark::State& state) {
    if (rounds_ == 0) return;
    const double floor = median(samples_[0]);
    for (std::size_t i = 0; i < contenders_.size(); ++i) {
      const double m = median(samples_[i]);
      state.counters[contenders_[i].first + "_us"] = m;
      if (i > 0) state.counters[contenders_[i].first + "_x"] = m / floor;
    }
  }

 private:
  static double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

  std::vector<Contender> contenders_;
  std::vector<std::vector<double>> samples_;
  std::size_t rounds_ = 0;
  std::mt19937 random_{12345};  // the same orders in every run
};

}  // namespace kv::bench
