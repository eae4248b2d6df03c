// What the release channel sends is outside input: the manifest, the version
// texts in it and the signature. No parser may crash; an offered release is
// always newer than the running version, and the version order is a total
// order (antisymmetric) on what parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto offered = kv::read_manifest(text, "1.0.0", kv::kUpdatePlatform); offered && *offered) {
    const auto version = kv::parse_semantic_version((*offered)->version);
    if (!version || kv::compare_versions(*version, *kv::parse_semantic_version("1.0.0")) <= 0) std::abort();
  }

  // Two versions split at the first newline.
  const auto nl = text.find('\n');
  const auto a = kv::parse_semantic_version(text.substr(0, nl));
  const auto b = kv::parse_semantic_version(nl == std::string_view::npos ? "" : text.substr(nl + 1));
  if (a && b) {
    const auto ab = kv::compare_versions(*a, *b);
    const auto ba = kv::compare_versions(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }

  if (auto signature = kv::parse_minisign_signature(text)) {
    const kv::MinisignPublicKey key{};
    (void)kv::verify_minisign(key, *signature, text);
  }
  (void)kv::parse_minisign_public_key(text);
  return 0;
}
