// The body of a pairing request and its field checks, with keys exported by
// WebCrypto as a browser exports them.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "pairing/pair_request.h"
#include "pairing/spki.h"
#include "pairing/webcrypto_keys.h"

namespace kv::test {
namespace {

// Feeds JSON texts to read_pair_request and slightly altered requests to check_pair_request, and
// compares the error or the resulting PairedKey. Each field case starts from valid(), a request
// that passes, so a refusal can be put down to the one change made. The keys are exported once for
// the suite and shared by its tests, while small helpers turn the P-256 key into encodings that
// look right but must be refused. The last test ties the key id to a known digest.
constexpr char kOrigin[] = "https://kavri.app";

class PairChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new BrowserKeys(webcrypto_keys(1)); }
  static void TearDownTestSuite() { delete keys_; }

  // The reference stays valid until TearDownTestSuite deletes the set. at() throws on an empty set
  // instead of reading past its end.
  static const std::string& spki() { return keys_->p256.at(0); }

  // A request that passes every check.
  static PairRequest valid() {
    // The key id is derived from the same key text. A case that swaps the key therefore sets a
    // matching id as well, so that the key is the only thing wrong.
    return PairRequest{key_id_of_b64(spki()), spki(), "Tienda Centro", "tienda-1", "Caja 1", kOrigin};
  }

  // Owned by the suite: created before its first test and deleted after its last, with no copy per
  // test.
  inline static BrowserKeys* keys_ = nullptr;
};

// n counts copies of s, not bytes: 120 copies of a two-byte letter give 240 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Uses the ordinary text form, so an altered key is refused for its DER bytes and not for its
// base64.
std::string b64(std::string_view der) {
  return base64_encode(der, Base64Alphabet::Standard, Base64Padding::Required);
}

// The same P-256 key with its curve written out as explicit parameters.
std::string explicit_curve_spki(const std::string& der) {
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return "";
  std::string out;
  // Only the way the curve is written changes. The point and the curve stay the same, but the SPKI
  // spells out the parameters instead of naming P-256 by its identifier.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1) {
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, which OPENSSL_free must release.
    // Freeing null does nothing, so a failed encoding needs no branch of its own.
    unsigned char* bytes = nullptr;
    const int n = i2d_PUBKEY(key, &bytes);
    if (n > 0) out.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(n));
    OPENSSL_free(bytes);
  }
  EVP_PKEY_free(key);
  // Still empty when the parameter could not be set or the encoding failed, which the caller has
  // to check.
  return out;
}

TEST_F(PairChecks, Body) {
  // A body may be an object or an array of six values in field order. The terminal name may be
  // absent from the object or null in the array, but its place in the array must be there: the
  // five-value row fails at column 22, its closing bracket.
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
  };
  // clang-format off
  const Case cases[] = {
      {"object, no terminal name",
       R"({"keyId":"k","publicKeySpki":"s","storeName":"T","storeId":"t","origin":"o"})", ""},
      {"six values", R"(["k","s","T","t",null,"o"])", ""},
      {"five values", R"(["k","s","T","t",null])",
       "invalid length 5, expected struct PairRequest with 6 elements at line 1 column 22"},
      {"seven values", R"(["k","s","T","t",null,"o",1])", "invalid length 7, expected struct PairRequest with 6 elements"},
      {"not a record", R"("k")", "expected struct PairRequest"},
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"the first missing key, in field order",
       R"({"storeName":"T","storeId":"t"})", "missing field `keyId`"},
      {"origin missing", R"({"keyId":"k","publicKeySpki":"s","storeName":"T","storeId":"t"})",
       "missing field `origin`"},
      {"an unknown key", R"({"keyId":"k","publicKeySpki":"s","storeName":"T","storeId":"t","origin":"o","x":1})",
       "unknown field `x`"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_pair_request(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Origin is the last field, so this also shows that the array form puts its values in the
      // right places.
      EXPECT_EQ(r->origin, "o");
    } else {
      ASSERT_FALSE(r);
      // A substring search, so a row may leave out the position, as the one with seven values
      // does.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST_F(PairChecks, Fields) {
  const std::string der = spki_der(spki());
  // Appends one zero byte after a complete key, which a decoder that stops at the end of the
  // structure would overlook.
  std::string trailing = der + '\0';
  std::string off_curve = der;
  // The DER ends with the point's y coordinate. Flipping its lowest bit keeps length and structure
  // intact but takes the point off the curve.
  off_curve.back() = static_cast<char>(off_curve.back() ^ 0x01);
  const std::string explicit_curve = explicit_curve_spki(der);
  // Without this, a failed helper would hand its case an empty key, and the refusal would say
  // nothing about explicit parameters.
  ASSERT_FALSE(explicit_curve.empty());
  const std::string url_safe = base64_encode(der, Base64Alphabet::UrlSafe, Base64Padding::Forbidden);

  // An empty field means the request passes, and stored may then look further into the resulting
  // key. The 512-byte limit applies to the key text before blanks are trimmed: a 124-character key
  // with one blank before it and 387 after makes exactly 512 and passes, while 513 is refused.
  struct Case {
    const char* name;
    std::function<void(PairRequest&)> change;
    std::string field;  // empty: passes
    std::string message;
    std::function<void(const PairedKey&)> stored = {};
  };
  // Name limits count letters, not bytes: these 240 bytes pass, and 121 letters do not.
  const std::string n120 = repeat("ñ", 120);
  // clang-format off
  const Case cases[] = {
      {"names of 120 two-byte letters", [&](PairRequest& r) { r.store_name = n120; r.terminal_name = n120; }, "", "",
       [&](const PairedKey& k) { EXPECT_EQ(k.store_name, n120); EXPECT_EQ(k.terminal_name, n120); }},
      {"a store name of 121", [](PairRequest& r) { r.store_name = repeat("ñ", 121); }, "storeName",
       "Falta el nombre de la tienda."},
      {"a blank store name", [](PairRequest& r) { r.store_name = " \u3000 "; }, "storeName",
       "Falta el nombre de la tienda."},
      {"a terminal name of 121", [](PairRequest& r) { r.terminal_name = repeat("ñ", 121); }, "terminalName",
       "El nombre de la caja no es válido."},
      {"a tab in the terminal name", [](PairRequest& r) { r.terminal_name = "Caja\t1"; }, "terminalName",
       "El nombre de la caja no es válido."},
      {"a blank terminal name", [](PairRequest& r) { r.terminal_name = "  \u00a0 "; }, "", "",
       [](const PairedKey& k) { EXPECT_EQ(k.terminal_name, ""); }},
      {"no terminal name", [](PairRequest& r) { r.terminal_name.reset(); }, "", "",
       [](const PairedKey& k) { EXPECT_EQ(k.terminal_name, ""); }},
      {"names and store id trimmed", [](PairRequest& r) { r.store_name = " Tienda "; r.store_id = "  tienda-1\n"; }, "", "",
       [](const PairedKey& k) { EXPECT_EQ(k.store_name, "Tienda"); EXPECT_EQ(k.store_id, "tienda-1"); }},
      {"a store id of 64", [](PairRequest& r) { r.store_id = std::string(64, 'a'); }, "", ""},
      {"a store id of 65", [](PairRequest& r) { r.store_id = std::string(65, 'a'); }, "storeId",
       "El identificador de la tienda no es válido."},
      {"a blank store id", [](PairRequest& r) { r.store_id = "  "; }, "storeId",
       "El identificador de la tienda no es válido."},
      {"a space inside the store id", [](PairRequest& r) { r.store_id = "tienda 1"; }, "storeId",
       "El identificador de la tienda no es válido."},
      {"another origin than the page's", [](PairRequest& r) { r.origin = "https://www.kavri.app"; }, "origin",
       "El origen no coincide con el de la página."},
      {"a key text over 512 bytes", [&](PairRequest& r) { r.public_key_spki = r.public_key_spki + std::string(513 - r.public_key_spki.size(), ' '); },
       "publicKeySpki", "La llave no es válida."},
      {"a key text of 512 bytes with blanks around it",
       [&](PairRequest& r) { r.public_key_spki = " " + r.public_key_spki + std::string(511 - r.public_key_spki.size(), ' '); },
       "", ""},
      {"not base64", [](PairRequest& r) { r.public_key_spki = "MFkw*EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"; },
       "publicKeySpki", "La llave no viene en base64."},
      {"URL-safe base64 without padding", [&](PairRequest& r) { r.public_key_spki = url_safe; }, "", "",
       [&](const PairedKey& k) { EXPECT_EQ(k.public_key, spki()); EXPECT_EQ(k.key_id, key_id_of(der)); }},
      {"an RSA key", [&](PairRequest& r) { r.public_key_spki = keys_->rsa; r.key_id = key_id_of_b64(keys_->rsa); },
       "publicKeySpki", "La llave debe ser ECDSA P-256 (SPKI)."},
      {"a P-384 key", [&](PairRequest& r) { r.public_key_spki = keys_->p384; r.key_id = key_id_of_b64(keys_->p384); },
       "publicKeySpki", "La llave debe ser ECDSA P-256 (SPKI)."},
      {"a byte after the key", [&](PairRequest& r) { r.public_key_spki = b64(trailing); r.key_id = key_id_of(trailing); },
       "publicKeySpki", "La llave debe ser ECDSA P-256 (SPKI)."},
      {"a point off the curve", [&](PairRequest& r) { r.public_key_spki = b64(off_curve); r.key_id = key_id_of(off_curve); },
       "publicKeySpki", "La llave debe ser ECDSA P-256 (SPKI)."},
      {"explicit curve parameters",
       [&](PairRequest& r) { r.public_key_spki = b64(explicit_curve); r.key_id = key_id_of(explicit_curve); },
       "publicKeySpki", "La llave debe ser ECDSA P-256 (SPKI)."},
      {"a keyId with padding", [](PairRequest& r) { r.key_id += "="; }, "keyId", "El keyId no corresponde a la llave."},
      {"a keyId in another case",
       [](PairRequest& r) {
         // Swaps the case of each letter and leaves digits and signs as they are. Base64 tells
         // case apart, so the result names another digest.
         for (char& c : r.key_id) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
       },
       "keyId", "El keyId no corresponde a la llave."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairRequest r = valid();
    c.change(r);
    // The page's origin is passed separately from the one in the body, and the two must be equal.
    const auto checked = check_pair_request(r, kOrigin);
    if (c.field.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->origin, kOrigin);
      // The passing rows all use the same key, so whatever text form was sent, the stored form
      // must be the standard padded one.
      EXPECT_EQ(checked->public_key, spki());
      if (c.stored) c.stored(*checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().status, 400);
      EXPECT_EQ(checked.error().code, "INVALID_FIELD");
      EXPECT_EQ(checked.error().message, c.message);
      // Compares the whole object, so an extra entry beside the field name would fail too.
      EXPECT_EQ(checked.error().details, Json({{"field", c.field}}));
    }
  }
}

// The id is the first 16 bytes of the SHA-256 in URL-safe base64 without padding. Those 128 bits
// fill 21 characters of 6 bits and leave 2 bits for the 22nd.
TEST_F(PairChecks, KeyIdIsTwentyTwoCharactersOfTheDigest) {
  // SHA-256("") = e3b0c442 98fc1c14 9afbf4c8 996fb924 …
  EXPECT_EQ(key_id_of(""), "47DEQpj8HBSa-_TImW-5JA");
  EXPECT_EQ(key_id_of(spki_der(spki())).size(), 22u);
}

}  // namespace
}  // namespace kv::test
