// Requests signed by Node's WebCrypto, what browsers sign with, through
// webcrypto_signer.mjs: an independent signer for the station's verifier.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace kv::test {

struct SignInput {
  std::string method;
  std::string path;
  std::string ts;
  std::string nonce;
  std::string body;
};

struct Signed {
  std::string private_key;              // PKCS#8, base64: hand back to sign more with the same key
  std::string public_key;               // SPKI, standard base64 with padding, as pairing stores it
  std::vector<std::string> signatures;  // base64url, one per input
  Json variants;                        // signatures of the first input by shape (see the script)
};

enum class Variants { No, Yes };

inline Signed webcrypto_sign(const std::vector<SignInput>& inputs, const std::string& private_key = "",
                             Variants variants = Variants::No) {
  Json in = Json::object();
  if (!private_key.empty()) in["privateKey"] = private_key;
  in["requests"] = Json::array();
  for (const SignInput& r : inputs) {
    in["requests"].push_back(
        {{"method", r.method},
         {"path", r.path},
         {"ts", r.ts},
         {"nonce", r.nonce},
         {"body", base64_encode(r.body, Base64Alphabet::Standard, Base64Padding::Required)}});
  }
  if (variants == Variants::Yes) in["variants"] = true;
  TempDir dir;
  std::ofstream(dir / "in.json") << in.dump();
  const std::string cmd = "node " KV_SOURCE_DIR "/tests/server/webcrypto_signer.mjs < '" +
                          (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  Signed out;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the WebCrypto signer failed (is node installed?): " << cmd;
    return out;
  }
  std::ifstream f(dir / "out.json");
  std::stringstream text;
  text << f.rdbuf();
  const Json j = Json::parse(text.str());
  out.private_key = j["privateKey"];
  out.public_key = j["publicKey"];
  for (const auto& s : j["signatures"]) out.signatures.push_back(s);
  if (j.contains("variants")) out.variants = j["variants"];
  return out;
}

}  // namespace kv::test
