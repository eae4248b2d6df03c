// Minisign keys and signatures made in the test with libsodium, with the
// parts of a signature open to changes, so that tests can sign a package
// and then spoil one part.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace kv::test {

inline std::string b64(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}

template <std::size_t N>
std::string_view as_text(const std::array<unsigned char, N>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), N);
}

// The parts of a minisign signature file.
struct SignatureParts {
  std::string algorithm = "ED";
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global{};

  // The base64 of the four-line file, as a manifest carries it.
  [[nodiscard]] std::string encode() const {
    const std::string line = b64(algorithm + std::string(as_text(key_id)) + std::string(as_text(signature)));
    return b64("untrusted comment: signature from minisign secret key\n" + line +
               "\ntrusted comment: " + trusted_comment + "\n" + b64(as_text(global)) + "\n");
  }
};

class SigningKey {
 public:
  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  [[nodiscard]] const std::array<unsigned char, 8>& key_id() const { return id_; }

  // The base64 of the two-line public-key file, with this key's id unless
  // another is given.
  [[nodiscard]] std::string public_key() const { return public_key_with_id(id_); }
  [[nodiscard]] std::string public_key_with_id(const std::array<unsigned char, 8>& id) const {
    return b64("untrusted comment: minisign public key\n" +
               b64("Ed" + std::string(as_text(id)) + std::string(as_text(pk_))) + "\n");
  }

  // A signature of the package: "ED" signs its BLAKE2b-512 hash, legacy
  // "Ed" the package itself.
  [[nodiscard]] SignatureParts sign_parts(
      std::string_view package, bool legacy = false,
      std::string trusted = "timestamp:1700000000\tfile:kavri-veveruv") const {
    SignatureParts parts;
    parts.algorithm = legacy ? "Ed" : "ED";
    parts.key_id = id_;
    parts.trusted_comment = std::move(trusted);
    std::string message(package);
    if (!legacy) {
      std::array<unsigned char, 64> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(package.data()),
                         package.size(), nullptr, 0);
      message = std::string(as_text(hash));
    }
    sign_into(parts.signature, message);
    sign_into(parts.global, std::string(as_text(parts.signature)) + parts.trusted_comment);
    return parts;
  }
  [[nodiscard]] std::string sign(std::string_view package, bool legacy = false) const {
    return sign_parts(package, legacy).encode();
  }

 private:
  void sign_into(std::array<unsigned char, 64>& out, std::string_view message) const {
    crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_.data());
  }

  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
  std::array<unsigned char, 8> id_{};
};

}  // namespace kv::test
