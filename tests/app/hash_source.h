// The policy's hash source of a script, computed here on its own so that
// the tests check what veveruv-embed wrote.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/base64.h"

namespace kv::test {

inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len), Base64Alphabet::Standard,
                       Base64Padding::Required) +
         "'";
}

}  // namespace kv::test
