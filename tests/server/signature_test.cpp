// The signature check on an injected clock, against signatures made by
// WebCrypto.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "server/request_check.h"
#include "server/server_fixture.h"
#include "server/signature.h"

namespace kv::test {
namespace {

// Calls the signature check directly, with no socket in between, on signatures that WebCrypto
// makes once for the whole suite. Each test starts from a station that has the signer's key paired
// and a clock standing at kNowMs, then builds headers by hand to present a good or an altered
// request. The prepared signatures share practically one nonce, so a station that has accepted one
// would refuse it again as a replay; cases that expect success therefore build a new station.
// Outcomes are flattened to text, "ok:" plus the key id or the error code, so that tables can
// compare them.
std::string b64url(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
}
std::string b64(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}
// The result is dereferenced unchecked, so the text must be valid base64url.
std::string raw(std::string_view url) { return *decode_b64url(url); }

// The order n of P-256.
const std::string kOrder = raw("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");

class SignatureTest : public ::testing::Test {
 protected:
  // Tests pick signatures by position: 0 is signed at the clock's time, 1 and 2 at the two edges
  // of the window, 3 is the POST with a body. Input 0 must stay first, because the variants are
  // made from it.
  static void SetUpTestSuite() {
    const std::vector<SignInput> inputs = {
        {"GET", "/v1/status", std::to_string(kNowMs), kNonce, ""},
        {"GET", "/v1/status", std::to_string(kNowMs + 120'000), kNonce, ""},
        {"GET", "/v1/status", std::to_string(kNowMs - 120'000), kNonce, ""},
        {"POST", "/v1/print/receipt", "+" + std::to_string(kNowMs), kNonce + "=", "{\"jobId\":1}"},
    };
    signed_ = std::make_unique<Signed>(webcrypto_sign(inputs, "", Variants::Yes));
  }
  static void TearDownTestSuite() { signed_.reset(); }

  // A fresh station (empty replay store) with the signer's key paired.
  void SetUp() override { v_ = station(signed_->public_key); }

  // The key text is stored as given, which lets a test pair a malformed one. All stations of a
  // test share clock_, so advancing it moves time for each of them.
  std::shared_ptr<Veveruv> station(const std::string& public_key) {
    Config c = default_config();
    c.paired_keys.push_back(PairedKey{kKeyId, public_key, kOrigin, "t", "Tienda", "Caja", kNowMs});
    return std::make_shared<Veveruv>(tmp_.path(), std::make_shared<NullEvents>(), nullptr, c, JobTable{}, "PC",
                                     clock_);
  }

  // An empty argument leaves its header out altogether, so "" stands for a missing header and not
  // for one with an empty value.
  static Headers headers(std::string_view ts, std::string_view nonce, std::string_view sig,
                         std::string_view key_id = kKeyId) {
    Headers h;
    if (!key_id.empty()) h.set("X-Veveruv-Key-Id", key_id);
    if (!ts.empty()) h.set("X-Veveruv-Ts", ts);
    if (!nonce.empty()) h.set("X-Veveruv-Nonce", nonce);
    if (!sig.empty()) h.set("X-Veveruv-Sig", sig);
    return h;
  }

  // The first input, with a signature of one's own.
  std::string check(Veveruv& v, std::string_view sig, std::string_view ts = {},
                    std::string_view origin = kOrigin) {
    const std::string now = std::to_string(kNowMs);
    // An empty ts means the current time here, so this helper cannot send a request without a
    // timestamp.
    const auto r = verify_signature(v, "GET", "/v1/status", headers(ts.empty() ? now : ts, kNonce, sig), "",
                                    origin);
    return r ? "ok:" + *r : std::string(r.error().code);
  }
  std::string check(std::string_view sig, std::string_view ts = {}) { return check(*v_, sig, ts); }

  std::string variant(const char* name) { return signed_->variants.value(name, ""); }

  inline static const std::string kNonce = "AAECAwQFBgcICQoLDA0ODw";
  inline static std::unique_ptr<Signed> signed_;
  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNowMs);
  std::shared_ptr<Veveruv> v_;
};

TEST_F(SignatureTest, TimestampWindowAndForms) {
  // Exactly 120,000 ms away is still accepted, on either side; the table below shows that one
  // millisecond more is not. The second check needs its own station because the first has spent
  // the nonce.
  EXPECT_EQ(check(signed_->signatures[1], std::to_string(kNowMs + 120'000)), "ok:" + std::string(kKeyId));
  EXPECT_EQ(check(*station(signed_->public_key), signed_->signatures[2], std::to_string(kNowMs - 120'000)),
            "ok:" + std::string(kKeyId));
  const auto sig = signed_->signatures[0];
  // One leading "+" is allowed, but digits must follow. 18446744073709551615 is the largest
  // unsigned 64-bit value, so it parses and fails on distance; one more no longer fits and is
  // refused as malformed.
  const struct {
    std::string ts;
    std::string code;
  } cases[] = {
      {std::to_string(kNowMs + 120'001), "VEVERUV_CLOCK"},
      {std::to_string(kNowMs - 120'001), "VEVERUV_CLOCK"},
      {"18446744073709551615", "VEVERUV_CLOCK"},  // the distance does not overflow
      {"0", "VEVERUV_CLOCK"},
      {"18446744073709551616", "VEVERUV_BAD_SIGNATURE"},
      {"+", "VEVERUV_BAD_SIGNATURE"},
      {"-" + std::to_string(kNowMs), "VEVERUV_BAD_SIGNATURE"},
      {"++" + std::to_string(kNowMs), "VEVERUV_BAD_SIGNATURE"},
      {"1.75e12", "VEVERUV_BAD_SIGNATURE"},
      {std::to_string(kNowMs) + " 1", "VEVERUV_BAD_SIGNATURE"},
      {"100000000000000000000", "VEVERUV_BAD_SIGNATURE"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(sig, c.ts), c.code) << c.ts;
  // Called directly because check() would replace the empty timestamp with the current time.
  EXPECT_EQ(verify_signature(*v_, "GET", "/v1/status", headers("", kNonce, sig), "", kOrigin).error().code,
            "VEVERUV_BAD_SIGNATURE");
}

TEST_F(SignatureTest, WhatTheBrowserSends) {
  // "+" before the digits, "=" after the nonce, a body: all signed as sent.
  const auto r = verify_signature(*v_, "POST", "/v1/print/receipt",
                                  headers("+" + std::to_string(kNowMs), kNonce + "=", signed_->signatures[3]),
                                  "{\"jobId\":1}", kOrigin);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, kKeyId);
  // Same headers and signature, with one digit of the body changed. The new station keeps the
  // nonce spent above out of the result.
  const auto changed = verify_signature(
      *station(signed_->public_key), "POST", "/v1/print/receipt",
      headers("+" + std::to_string(kNowMs), kNonce + "=", signed_->signatures[3]), "{\"jobId\":2}", kOrigin);
  EXPECT_EQ(changed.error().code, "VEVERUV_BAD_SIGNATURE");
}

TEST_F(SignatureTest, SignatureShapes) {
  // r and s have a fixed width of 32 bytes, so leading zeros must survive, and a set top bit must
  // not be read as a sign. Both the high and the low form of s are accepted.
  for (const char* name : {"rLeadingZero", "sLeadingZero", "rTopBit", "sTopBit", "highS", "lowS"}) {
    SCOPED_TRACE(name);
    // A missing variant comes back as an empty string, which would otherwise be tested as a
    // missing header.
    ASSERT_FALSE(variant(name).empty());
    EXPECT_EQ(check(*station(signed_->public_key), variant(name)), "ok:" + std::string(kKeyId));
  }

  const std::string good = raw(variant("lowS"));
  const std::string r = good.substr(0, 32);
  const std::string s = good.substr(32);
  const std::string zero(32, '\0');
  // n − s verifies too: the high form of the same signature.
  std::string high_s(32, '\0');
  // Big-endian subtraction by hand, from the last byte to the first. For example, 0x10 - 0x20
  // gives -16, stored as 240 with a borrow of 1 for the next byte. The casts matter where char is
  // signed. As s is below n, no borrow is left at the end.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = static_cast<unsigned char>(kOrder[i]) - static_cast<unsigned char>(s[i]) - borrow;
    borrow = d < 0;
    high_s[i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  // 64 bytes make 86 base64url characters without padding; both alphabet cases keep that length,
  // so they are not refused for being short or long. The DER literal contains no zero byte, so it
  // converts to a string view whole.
  const struct {
    const char* name;
    std::string sig;
    std::string code;
  } cases[] = {
      {"n - s", b64url(r + high_s), "ok:" + std::string(kKeyId)},
      {"r = 0", b64url(zero + s), "VEVERUV_BAD_SIGNATURE"},
      {"r = n", b64url(kOrder + s), "VEVERUV_BAD_SIGNATURE"},
      {"s = 0", b64url(r + zero), "VEVERUV_BAD_SIGNATURE"},
      {"s = n", b64url(r + kOrder), "VEVERUV_BAD_SIGNATURE"},
      {"63 bytes", b64url(good.substr(0, 63)), "VEVERUV_BAD_SIGNATURE"},
      {"65 bytes", b64url(good + "x"), "VEVERUV_BAD_SIGNATURE"},
      {"DER instead of r‖s", b64url("\x30\x06\x02\x01\x01\x02\x01\x01"), "VEVERUV_BAD_SIGNATURE"},
      {"a '+' of the standard alphabet", "+" + b64url(good).substr(1), "VEVERUV_BAD_SIGNATURE"},
      {"a '/' of the standard alphabet", b64url(good).substr(0, 85) + "/", "VEVERUV_BAD_SIGNATURE"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(*station(signed_->public_key), c.sig), c.code) << c.name;
}

TEST_F(SignatureTest, KeyAndNonceChecks) {
  const std::string sig = signed_->signatures[0];
  const std::string now = std::to_string(kNowMs);
  // A new station for each call, so no case can be answered as a replay of an earlier one.
  const auto code = [&](const Headers& h) {
    const auto r = verify_signature(*station(signed_->public_key), "GET", "/v1/status", h, "", kOrigin);
    return r ? std::string("ok") : std::string(r.error().code);
  };
  EXPECT_EQ(code(headers(now, kNonce, sig, "")), "VEVERUV_NOT_PAIRED");
  EXPECT_EQ(code(headers(now, kNonce, sig, "k1k1k1k1k1k1k1k1k1k1k")), "VEVERUV_NOT_PAIRED");
  EXPECT_EQ(code(headers("", kNonce, sig, "unknown")), "VEVERUV_NOT_PAIRED");  // before the timestamp
  // 15 and 17 bytes, either side of the 16 that kNonce holds.
  EXPECT_EQ(code(headers(now, b64url(std::string(15, 'n')), sig)), "VEVERUV_BAD_SIGNATURE");
  EXPECT_EQ(code(headers(now, b64url(std::string(17, 'n')), sig)), "VEVERUV_BAD_SIGNATURE");
  EXPECT_EQ(code(headers(now, "AAECAwQFBgcICQoLDA0OD", sig)), "VEVERUV_BAD_SIGNATURE");  // spare bits
  EXPECT_EQ(code(headers(now, "AAECAwQFBgcICQoLDA0O+w", sig)), "VEVERUV_BAD_SIGNATURE");
  EXPECT_EQ(code(headers(now, "", sig)), "VEVERUV_BAD_SIGNATURE");
  EXPECT_EQ(code(headers(now, kNonce, "")), "VEVERUV_BAD_SIGNATURE");
  EXPECT_EQ(code(headers(now, kNonce, sig + "*")), "VEVERUV_BAD_SIGNATURE");
  // 200,000 ms is outside the window and the nonce is malformed too; the clock error shows which
  // is judged first.
  EXPECT_EQ(code(headers(std::to_string(kNowMs + 200'000), "bad", sig)), "VEVERUV_CLOCK");  // before the nonce
}

TEST_F(SignatureTest, StoredKeyMustBeP256) {
  const std::string spki = *decode_base64_image(signed_->public_key);
  std::string off_curve = spki;
  // The last byte ends the point's y coordinate. For one x only y and p - y are on the curve, so
  // flipping the low bit moves the point off it.
  off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself; it is copied into a string before being
  // freed with OPENSSL_free.
  const int der_len = i2d_PUBKEY(p384, &der);
  const std::string p384_spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(p384);

  // An unusable stored key counts as not paired, not as a bad signature. The bare point drops the
  // 26 bytes of SPKI header and keeps the 65 bytes of the uncompressed point.
  const struct {
    const char* name;
    std::string stored;
    std::string code;
  } cases[] = {
      {"as pairing stores it", signed_->public_key, "ok:" + std::string(kKeyId)},
      {"without padding", b64url(spki), "ok:" + std::string(kKeyId)},
      {"not base64", "***", "VEVERUV_NOT_PAIRED"},
      {"a point off the curve", b64(off_curve), "VEVERUV_NOT_PAIRED"},
      {"bytes after the key", b64(spki + "x"), "VEVERUV_NOT_PAIRED"},
      {"P-384", b64(p384_spki), "VEVERUV_NOT_PAIRED"},
      {"a bare point", b64(spki.substr(26)), "VEVERUV_NOT_PAIRED"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(*station(c.stored), signed_->signatures[0]), c.code) << c.name;
  // A malformed signature is refused before the stored key is read.
  EXPECT_EQ(check(*station("***"), "*"), "VEVERUV_BAD_SIGNATURE");
}

TEST_F(SignatureTest, WhichRefusalsSpendTheNonce) {
  const std::string sig = signed_->signatures[0];
  // Dropping one character and adding "A" keeps 86 valid characters, so this decodes to 64 bytes
  // and fails as a signature, not as text. Had it spent the nonce, the next line would report a
  // replay.
  EXPECT_EQ(check(*v_, variant("highS").substr(1) + "A"), "VEVERUV_BAD_SIGNATURE");    // not spent
  EXPECT_EQ(check(*v_, sig, {}, "https://www.kavri.app"), "VEVERUV_ORIGIN_MISMATCH");  // spent
  EXPECT_EQ(check(*v_, sig), "VEVERUV_REPLAY");
}

TEST_F(SignatureTest, RateOfOneKey) {
  std::vector<SignInput> inputs;
  std::vector<std::string> nonces;
  for (int i = 0; i < 32; ++i) {
    nonces.push_back(new_nonce());
    inputs.push_back({"GET", "/v1/status", std::to_string(kNowMs), nonces.back(), ""});
  }
  // Signed with the suite's private key, so the public key already paired verifies these too.
  const Signed s = webcrypto_sign(inputs, signed_->private_key);
  ASSERT_EQ(s.signatures.size(), 32u);
  const auto send = [&](int i) {
    // Goes through check_signed, where the limit shows; a nonce per request keeps replays out of
    // the count.
    const auto r = check_signed(*v_, "GET", "/v1/status",
                                headers(std::to_string(kNowMs), nonces[i], s.signatures[i]), "", kOrigin);
    return r ? std::string("ok") : std::string(r.error().code);
  };
  for (int i = 0; i < 30; ++i) EXPECT_EQ(send(i), "ok") << i;
  EXPECT_EQ(send(30), "VEVERUV_RATE_LIMIT");
  // At 30 a second one request is due every 33.3 ms, and 34 is the first whole millisecond past
  // that. Request 31 has its own nonce, so the result does not depend on what became of request
  // 30's.
  clock_->advance(std::chrono::milliseconds(34));
  EXPECT_EQ(send(31), "ok");
}

TEST(SignedTextTest, FiveLines) {
  // An empty path is signed as "/", the "+" and "=" stay as sent, and the body's line is present
  // even when the body is empty.
  EXPECT_EQ(canonical_request_text("GET", "", "+1", "bm9uY2U=", ""),
            "GET\n/\n+1\nbm9uY2U=\n47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

}  // namespace
}  // namespace kv::test
