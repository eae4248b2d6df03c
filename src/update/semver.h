// Semantic versions (2.0.0): parsing and their order. A pre-release orders
// before its release; build metadata is compared last, a version without it
// before one with it, its identifiers compared as pre-release identifiers,
// so two versions that differ only in it are not equal.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;
};

// The strict form "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading
// zeros that fit 64 bits, identifiers of [0-9A-Za-z-], none empty, numeric
// pre-release identifiers without leading zeros. Nothing before or after.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

[[nodiscard]] std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kv
