// Browser keys for pairing tests, made by Node's WebCrypto (webcrypto_keys.mjs).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "json/writer.h"
#include "pairing/spki.h"

namespace kv::test {

struct BrowserKeys {
  std::vector<std::string> p256;  // base64 SPKI, standard alphabet with padding
  std::string p384;
  std::string rsa;
};

inline BrowserKeys webcrypto_keys(int p256_count) {
  const std::string cmd = "node " KV_SOURCE_DIR "/tests/pairing/webcrypto_keys.mjs " + std::to_string(p256_count);
  BrowserKeys keys;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) {
    ADD_FAILURE() << "cannot run " << cmd;
    return keys;
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (::pclose(out) != 0) {
    ADD_FAILURE() << "the WebCrypto key maker failed (is node installed?): " << cmd;
    return keys;
  }
  const Json j = Json::parse(text);
  for (const auto& k : j["p256"]) keys.p256.push_back(k);
  keys.p384 = j["p384"];
  keys.rsa = j["rsa"];
  return keys;
}

// The DER bytes of a base64 SPKI.
inline std::string spki_der(const std::string& b64) {
  return base64_decode(b64, Base64Alphabet::Standard, Base64Padding::Required).value_or("");
}

// The key id of a base64 SPKI.
inline std::string key_id_of_b64(const std::string& b64) { return key_id_of(spki_der(b64)); }

}  // namespace kv::test
