// What the channel's texts mean: version order, the manifest's forms and
// the minisign signatures.
#include <gtest/gtest.h>

#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/signing.h"

namespace kv {
namespace {

// Reduces the comparison to -1, 0 or 1. Text that does not parse gives 99, which no case expects,
// so the comparison in the caller fails as well.
int order(std::string_view a, std::string_view b) {
  const auto va = parse_semantic_version(a);
  const auto vb = parse_semantic_version(b);
  EXPECT_TRUE(va && vb) << a << " " << b;
  if (!va || !vb) return 99;
  const auto c = compare_versions(*va, *vb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemanticVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Precedence goes from left to right: in 1.0.1-rc.1 against 1.0.0 the patch number decides
  // before the pre-release is looked at, and in 1.0.0-rc.1+b the pre-release decides before the
  // build metadata. The last case uses the largest 64-bit unsigned number.
  const Case cases[] = {
      {"1.0.1", "1.0.0", 1},
      {"1.0.0", "1.0.0", 0},
      {"0.9.9", "1.0.0", -1},
      {"1.10.0", "1.9.0", 1},       // numbers, not text
      {"1.0.0-rc.1", "1.0.0", -1},  // a pre-release before its release
      {"1.0.1-rc.1", "1.0.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+1", "1.0.0", 1},  // build metadata last: none before any
      {"1.0.0+build.2", "1.0.0+build.10", -1},
      {"1.0.0+007", "1.0.0+7", 0},  // leading zeros of build numbers do not count
      {"1.0.0-rc.1+b", "1.0.0", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The long number is 2^64, one more than the largest accepted in the order test. A wrapping parser
// would read it as 0.
TEST(SemanticVersion, RefusesWhatIsNotOne) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                           "1.0.0-a..b", "1.0.0-é", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0", "1.-1.0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
  // Hyphens may stand inside an identifier, a lone 0 is a valid number, and leading zeros, refused
  // in a pre-release (-01), are allowed after the plus sign.
  EXPECT_TRUE(parse_semantic_version("1.0.0-x-y.0+001.a-b"));
}

TEST(Manifest, OffersOnlyNewerVersionsInEitherForm) {
  // The Windows entry comes first and has another URL and signature, so taking the wrong
  // platform's package would show in the comparison below.
  const auto platforms = [](const char* version) {
    return std::string(R"({"version":")") + version +
           R"(","notes":"","pub_date":"2025-01-01T00:00:00Z","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"w"},"linux-x86_64":{"url":"https://x/l","signature":"s"}}})";
  };
  const auto top_level = [](const char* version) {
    return std::string(R"({"version":")") + version + R"(","url":"https://x/l","signature":"s"})";
  };
  struct Case {
    const char* version;
    bool offered;
  };
  for (const auto& c : {Case{"1.0.1", true}, Case{"1.0.0", false}, Case{"0.9.9", false}, Case{"1.0.1-rc.1", true},
                        Case{"1.0.0-rc.1", false}, Case{"2.0.0", true}}) {
    for (const auto& text : {platforms(c.version), top_level(c.version)}) {
      // The result has two layers: an error for a manifest that cannot be read, and inside a
      // success an empty optional when the version is not newer than the running 1.0.0. Not being
      // newer must therefore not be an error.
      const auto release = read_manifest(text, "1.0.0", kUpdatePlatform);
      ASSERT_TRUE(release.has_value()) << text << ": " << release.error();
      EXPECT_EQ(release->has_value(), c.offered) << text;
      if (*release) {
        EXPECT_EQ(**release, (Release{c.version, "https://x/l", "s"}));
      }
    }
  }
}

// The last text carries the running version, so there would be nothing to offer, yet it must still
// fail for want of a Linux entry: being up to date does not excuse a malformed manifest.
TEST(Manifest, MalformedOnesAreErrors) {
  for (
      const char* text : {
          "",
          "[]",
          R"({"version":"1.0.1"})",
          R"({"version":1,"url":"u","signature":"s"})",
          R"({"version":"1.0","url":"u","signature":"s"})",
          R"({"version":"1.0.1","url":"u"})",
          R"({"version":"1.0.1","url":"u","signature":7})",
          // No entry for Linux, even with a top-level package beside it.
          R"({"version":"1.0.1","url":"u","signature":"s","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
          R"({"version":"1.0.1","platforms":{"linux-x86_64":"u"}})",
          R"({"version":"1.0.0","platforms":{}})",
      }) {
    EXPECT_FALSE(read_manifest(text, "1.0.0", kUpdatePlatform).has_value()) << text;
  }
}

// Each case spoils one thing and leaves the rest valid, so that a check missing from the verifier
// shows up under its own name.
TEST(Minisign, BothAlgorithmsVerifyAndEverySpoiledPartFails) {
  const test::SigningKey key;
  const test::SigningKey other;
  const std::string package = "#!/bin/sh\necho nuevo\n";
  const auto public_key = parse_minisign_public_key(key.public_key());
  ASSERT_TRUE(public_key.has_value()) << public_key.error();

  for (const bool legacy : {false, true}) {
    EXPECT_TRUE(verify_minisign(*public_key, key.sign(package, legacy), package).has_value()) << legacy;
  }

  auto changed_byte = package;
  // Turns the "b" of "/bin" into "c"; the length stays the same.
  changed_byte[3] ^= 1;
  auto trusted = key.sign_parts(package);
  // Appended after signing, so the package signature still holds and only the global one, which
  // covers the signature and this comment, can fail.
  trusted.trusted_comment += "x";
  auto key_id = key.sign_parts(package);
  // Neither signature covers the key id, so only comparing it with the public key's id reveals
  // this change.
  key_id.key_id[0] ^= 1;
  auto legacy_as_hashed = key.sign_parts(package, true);
  // The signature was made over the package itself, but "ED" tells the verifier to check it
  // against the package's hash.
  legacy_as_hashed.algorithm = "ED";
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string package;
  };
  // With another key under the same id the id comparison passes, so the signature itself has to
  // fail. The three-line text lacks the line with the global signature.
  const Case cases[] = {
      {"a changed package byte", key.public_key(), key.sign(package), changed_byte},
      {"a changed trusted comment", key.public_key(), trusted.encode(), package},
      {"another key id", key.public_key(), key_id.encode(), package},
      {"another key under the same id", other.public_key_with_id(key.key_id()), key.sign(package), package},
      {"the algorithm changed", key.public_key(), legacy_as_hashed.encode(), package},
      {"not base64", key.public_key(), "%%%", package},
      {"three lines", key.public_key(), test::b64("untrusted comment: x\nRUQ=\ntrusted comment: y\n"), package},
  };
  for (const auto& c : cases) {
    const auto k = parse_minisign_public_key(c.public_key);
    // The key must parse, so that the failure below comes from the verification.
    ASSERT_TRUE(k.has_value()) << c.name;
    EXPECT_FALSE(verify_minisign(*k, c.signature, c.package).has_value()) << c.name;
  }
}

// A key is 42 bytes: 2 of algorithm, 8 of id and 32 of key. "Ed123" has only 5, while the 42 x's
// have the right length but not the "Ed" at the start.
TEST(Minisign, PublicKeysThatAreNotOne) {
  const test::SigningKey key;
  for (const std::string& text : {std::string("%%%"), test::b64("una sola línea\n"),
                                  test::b64("untrusted comment: x\n" + test::b64("Ed123") + "\n"),
                                  test::b64("untrusted comment: x\n" + test::b64(std::string(42, 'x')) + "\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_minisign_public_key(key.public_key()).has_value());
}

}  // namespace
}  // namespace kv
