/*
 * Turns base64 key and signature files into fixed-size arrays and checks a package against them
 * with libsodium. Each file is decoded in two layers: the whole text first, then the base64 lines
 * inside it. The parsers check shape alone, so a parsed signature proves nothing until
 * verify_minisign has accepted it together with a key and the package.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace kv {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::string> decode_standard(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line
// end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so the decoded file must outlive them. "a\r\nb\n" gives "a" and
  // "b", while "a\n\nb" gives three lines, the middle one empty.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// bytes must hold at least N bytes: memcpy does not check, so the callers test the decoded size
// first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool init_sodium() {
  // A function-local static is initialised once, even with several threads, so a failure is
  // remembered too. sodium_init gives 0 at first, 1 when already done and -1 on failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64) {
  const auto file = decode_standard(base64);
  if (!file) return std::unexpected("la clave pública no está en base64");
  const auto lines = split_lines(*file);
  if (lines.size() != 2) return std::unexpected("la clave pública no tiene dos líneas");
  const auto key = decode_standard(lines[1]);
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key. The size test comes first, so the
  // slices below stay inside the text.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return std::unexpected("la clave pública no es una clave minisign Ed25519");
  }
  MinisignPublicKey out;
  copy_bytes(out.key_id, std::string_view(*key).substr(2, 8));
  copy_bytes(out.key, std::string_view(*key).substr(10, 32));
  return out;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64) {
  const auto file = decode_standard(base64);
  if (!file) return std::unexpected("la firma no está en base64");
  const auto lines = split_lines(*file);
  if (lines.size() != 4) return std::unexpected("la firma no tiene cuatro líneas");
  const auto sig = decode_standard(lines[1]);
  // 2 + 8 + 64 bytes: algorithm, key id, signature.
  if (!sig || sig->size() != 74) return std::unexpected("la firma no se puede leer");
  MinisignSignature out;
  // The two names differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm == "ED") {
    out.algorithm = MinisignAlgorithm::Hashed;
  } else if (algorithm == "Ed") {
    out.algorithm = MinisignAlgorithm::Legacy;
  } else {
    return std::unexpected("la firma usa un algoritmo desconocido");
  }
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected("la firma no tiene comentario de confianza");
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_standard(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("la firma global no se puede leer");
  copy_bytes(out.global_signature, *global);
  return out;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view package) {
  if (!init_sodium()) return std::unexpected("libsodium no se pudo iniciar");
  // The key id proves nothing by itself; a mismatch just gives a clearer error than a failed
  // signature check.
  if (signature.key_id != key.key_id) return std::unexpected("la firma es de otra clave");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  std::string_view message = package;
  if (signature.algorithm == MinisignAlgorithm::Hashed) {
    // The null key of length 0 makes this the unkeyed hash. BLAKE2b mixes the output length in, so
    // a shorter buffer would give another digest, not a prefix.
    crypto_generichash(hash.data(), hash.size(), bytes_of(package), package.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes_of(message), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("la firma del paquete no es válida");
  }
  // The signature bytes in front tie the comment to this package's signature: a comment taken from
  // another file fails here. With a 20-byte comment, 84 bytes are checked.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("la firma del comentario de confianza no es válida");
  }
  return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
                                                 std::string_view package) {
  auto signature = parse_minisign_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  return verify_minisign(key, *signature, package);
}

}  // namespace kv
