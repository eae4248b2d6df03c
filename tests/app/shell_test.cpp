/*
 * Checks what the program's window is built from: the compiled-in page files and the answers given
 * for them, the content security policy, the limits on navigation and events, and the icon. The
 * asset tests ask for a file through answer_scheme_request, as the window would, and compare the
 * answer with the set's own records of size and script hash. The same hash goes into the policy
 * that build_app_context produces, so page, hash and policy have to agree. Damaged assets and
 * icons are fed in by hand, with the log captured, to pin how each failure is reported.
 */
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/assets.h"
#include "app/hash_source.h"
#include "app/scheme.h"
#include "base/log.h"

namespace kv {
namespace {

// The part of the key between prefix and suffix is left open, so the tests need not know the full
// file name. The first match wins, and the pointer refers to the set's own entry; no match gives
// nullptr, which callers check before use.
const EmbeddedAsset* asset_with_suffix(const AssetSet& set, std::string_view prefix, std::string_view suffix) {
  for (const EmbeddedAsset& a : set.files) {
    if (a.key.starts_with(prefix) && a.key.ends_with(suffix)) return &a;
  }
  return nullptr;
}

TEST(Policy, EightDirectivesInOrderWithTheScriptHash) {
  EXPECT_EQ(content_security_policy("'sha256-AAAA'"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAAA'; connect-src ipc: ipc://localhost; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(build_app_context(ui_assets()).content_security_policy,
            content_security_policy(ui_assets().script_hash));
}

// The program's own page: the five files of the UI build, served as the
// window asks for them, and the hash of the script that is served.
TEST(UiAssets, FiveFilesServedWithTheirTypesAndTheHashOfTheScript) {
  const AssetSet& set = ui_assets();
  ASSERT_EQ(set.files.size(), 5u);
  const EmbeddedAsset* script = asset_with_suffix(set, "/assets/index-", ".js");
  const EmbeddedAsset* sheet = asset_with_suffix(set, "/assets/index-", ".css");
  ASSERT_NE(script, nullptr);
  ASSERT_NE(sheet, nullptr);
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{sheet->key, "text/css"}, Case{script->key, "text/javascript"},
        Case{"/kavri-station-icon.svg", "image/svg+xml"}, Case{"/kavri-logo.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(c.key);
    const SchemeAnswer a = answer_scheme_request(set, "localhost", c.key);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, c.type);
    // The recorded size is that of the decompressed file, so this shows that the body was unpacked
    // whole.
    EXPECT_EQ(a.body.size(), find_asset(set, c.key)->size);
  }
  const std::string served = answer_scheme_request(set, "localhost", script->key).body;
  EXPECT_EQ(set.script_hash, test::sha256_source(served));
  // 53 characters: two quotes, the seven of "sha256-", and 44 of base64 for a 32-byte digest (11
  // groups of four).
  EXPECT_EQ(set.script_hash.size(), 53u);

  // The page names the script and the stylesheet it is served with.
  const std::string page = answer_scheme_request(set, "localhost", "/index.html").body;
  EXPECT_NE(page.find(std::string("src=\"") + std::string(script->key) + "\""), std::string::npos);
  EXPECT_NE(page.find(std::string("href=\"") + std::string(sheet->key) + "\""), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"es-DO\">"), std::string::npos);
  // Page code and styles have to come from the files named above; a bare script tag would hold
  // inline code that the policy's hash does not cover.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

// Keys match exactly: the leading slash and the letter case count, "/" does not stand for the
// index page, and dot segments are not resolved. A right path on another host, or on an empty one,
// fails too.
TEST(Scheme, AnythingButAKeyOnLocalhostIsNotFound) {
  struct Case {
    std::string_view host;
    std::string_view path;
  };
  for (const Case& c :
       {Case{"localhost", "/"}, Case{"localhost", ""}, Case{"localhost", "index.html"},
        Case{"localhost", "/index.html/"}, Case{"localhost", "/INDEX.HTML"}, Case{"localhost", "/assets/"},
        Case{"localhost", "/missing.js"}, Case{"localhost", "/../index.html"}, Case{"other", "/index.html"},
        Case{"", "/index.html"}}) {
    SCOPED_TRACE(std::string(c.host) + " " + std::string(c.path));
    const SchemeAnswer a = answer_scheme_request(ui_assets(), c.host, c.path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.reason, "Not Found");
    EXPECT_EQ(a.content_type, "text/plain");
    EXPECT_TRUE(a.body.empty());
  }
}

TEST(Scheme, ADamagedAssetIsAnErrorNotAPage) {
  static const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  // Five bytes that are no brotli stream, recorded as 100 bytes unpacked. The key is found, so the
  // answer is 500 and not 404, with one error in the log.
  const EmbeddedAsset damaged[] = {{"/index.html", garbage, 100}};
  const AssetSet set{damaged, "'sha256-x'"};
  LogCapture log;
  const SchemeAnswer a = answer_scheme_request(set, "localhost", "/index.html");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);

  // Bytes that decode to another size than recorded are refused too.
  const EmbeddedAsset& real = ui_assets().files[0];
  // The compressed bytes are left intact and the recorded size is one too large, so the size check
  // alone can refuse it; the untouched asset below shows that the stream itself decodes.
  const EmbeddedAsset resized{real.key, real.brotli, real.size + 1};
  EXPECT_FALSE(decompress_asset(resized).has_value());
  EXPECT_TRUE(decompress_asset(real).has_value());
}

TEST(Permissions, ThePageStaysOnItsOwnOrigin) {
  const PagePermissions p;
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  // The slash after the host closes the origin: without it, "localhost.example", "localhostx" and
  // "localhost:80" would pass as longer forms of the same text. The bare origin with no slash is
  // refused as well.
  for (const Case& c : {Case{"kavri://localhost/index.html", true}, Case{"kavri://localhost/", true},
                        Case{"kavri://localhost/index.html#x", true}, Case{"kavri://localhost", false},
                        Case{"kavri://localhost.example/", false}, Case{"kavri://localhost:80/", false},
                        Case{"kavri://localhostx/", false}, Case{"kavri://other/index.html", false},
                        Case{"http://localhost/", false}, Case{"http://127.0.0.1:17321/v1/status", false},
                        Case{"https://kavri.app/", false}, Case{"about:blank", false},
                        Case{"file:///etc/passwd", false}, Case{"", false}}) {
    EXPECT_EQ(page_may_navigate(p, c.uri), c.allowed) << c.uri;
  }
  for (std::string_view e : {"veveruv-changed", "pair-request", "toast", "open-detect"}) {
    EXPECT_TRUE(page_may_receive(p, e)) << e;
  }
  // Event names are compared whole, so a capital letter or a trailing space is enough to refuse
  // one.
  for (std::string_view e : {"", "Toast", "tauri://close", "veveruv-changed "}) {
    EXPECT_FALSE(page_may_receive(p, e)) << e;
  }
}

TEST(WindowIcon, ThreeSizesFromTheCompiledInFiles) {
  const AppContext context = build_app_context(ui_assets());
  ASSERT_EQ(context.icon.size(), 3u);
  const std::uint32_t sides[] = {32, 128, 256};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(context.icon[i].width, sides[i]);
    EXPECT_EQ(context.icon[i].height, sides[i]);
    EXPECT_EQ(context.icon[i].rgba.size(), std::size_t{sides[i]} * sides[i] * 4);
  }
  // The middle of the mark's blue square, opaque.
  const RgbaImage& big = context.icon[2];
  // Row 40, column 128, in rows of 256 pixels of four bytes: (40 × 256 + 128) × 4 = 41472.
  const std::size_t at = (std::size_t{40} * big.width + 128) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(big.rgba.begin() + at, big.rgba.begin() + at + 4)),
            (std::vector<std::uint8_t>{0x0a, 0x5c, 0xff, 0xff}));
}

TEST(WindowIcon, ADamagedFileLeavesTheWindowWithoutAnIconAndAWarning) {
  static const unsigned char not_png[] = {'G', 'I', 'F', '8', '9', 'a'};
  const auto files = window_icon_files();
  // One bad file between two good ones empties the whole icon list; the good sizes are not kept on
  // their own.
  const IconFile icons[] = {files[0], {"icons/128x128.png", not_png}, files[2]};
  LogCapture log;
  const AppContext context = build_app_context(ui_assets(), icons);
  EXPECT_TRUE(context.icon.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, kLogApp);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  // Just the start is compared, because the decoder's own reason follows the file name.
  EXPECT_TRUE(log.lines()[0].text.starts_with(
      "failed to load the default window icon from the application icon resource: icons/128x128.png: "))
      << log.lines()[0].text;
}

}  // namespace
}  // namespace kv
