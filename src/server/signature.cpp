/*
 * Decides whether a request was signed by a paired key, and yields that key's id or the refusal to
 * send. verify_signature leads: it finds the key, parses the signature headers, rebuilds the
 * signed text, turns the raw signature into the DER form OpenSSL expects and verifies it. Parsed
 * public keys come from a cache shared by the whole process, and used nonces go into the replay
 * store of the station object. The order of the checks decides which error a client sees.
 */
#include "server/signature.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "base/base64.h"
#include "base/mutex.h"
#include "pairing/spki.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<unsigned char, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84,
                                                      0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Fetched once and kept for the life of the process, so that the algorithm is not looked up again
// for each request.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// 1 ≤ x ≤ n−1 for a 32-byte big-endian x.
bool in_scalar_range(const unsigned char* x) {
  bool zero = true;
  for (int i = 0; i < 32; ++i) zero = zero && x[i] == 0;
  // memcmp compares unsigned bytes from the most significant down, which for big-endian values of
  // equal length is numeric order. A value equal to n is refused.
  return !zero && std::memcmp(x, kP256Order.data(), 32) < 0;
}

// A DER INTEGER of a positive 32-byte big-endian value: leading zero bytes
// dropped, one 0x00 put back when the top bit is set.
void append_der_integer(std::string& out, const unsigned char* x) {
  // Stopping at 31 keeps at least one byte. For 30 zero bytes followed by 80 01, i ends at 30, the
  // top bit asks for a pad byte, the length is 32 - 30 + 1 = 3, and the output is 02 03 00 80 01.
  int i = 0;
  while (i < 31 && x[i] == 0) ++i;
  const bool pad = (x[i] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<char>(32 - i + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.append(reinterpret_cast<const char*>(x + i), static_cast<std::size_t>(32 - i));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Reading a SubjectPublicKeyInfo goes through OpenSSL's decoder framework,
// which costs more than the verification itself; the paired keys (at most
// ten) are read once and kept, by their stored text. Its mutex is taken
// alone, never with another lock held.
class KeyCache {
 public:
  // The key of the stored text; null when it is not a P-256 key.
  std::shared_ptr<EVP_PKEY> get(const std::string& stored) EXCLUDES(mu_) {
    {
      // The lock is released before the key is decoded, so a slow decode does not hold up other
      // lookups. Two threads that miss together both decode the text; the map keeps the first
      // result and each caller still gets a usable key.
      MutexLock lock(mu_);
      if (const auto it = keys_.find(stored); it != keys_.end()) return it->second;
    }
    const auto spki = decode_base64_image(stored);
    // A text that cannot be read gives a null pointer, which is cached like a key, so the failed
    // decode is not repeated for each request.
    std::shared_ptr<EVP_PKEY> key(spki ? read_p256_spki(*spki).release() : nullptr, EvpPkeyFree{});
    MutexLock lock(mu_);
    // Texts of keys no longer paired are not removed singly; at 32 entries the whole map is
    // emptied and refills on demand. Keys in use survive this through their shared_ptr.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.emplace(stored, key);
    return key;
  }

 private:
  static constexpr std::size_t kMaxKeys = 32;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> keys_ GUARDED_BY(mu_);
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// ECDSA with SHA-256 over the message.
bool verify_der(EVP_PKEY* key, std::string_view der_signature, std::string_view message) {
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for other
  // errors, so the result must be compared with 1 and not just tested for non-zero.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                          der_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

ApiError refusal(std::uint16_t status, std::string_view code, std::string_view message) {
  return api_error_new(status, code, message);
}

}  // namespace

std::optional<PairedKey> find_paired_key(const Veveruv& v, std::string_view key_id) {
  const Config config = config_snapshot(v.config);
  for (const PairedKey& k : config.paired_keys) {
    // Returned by value because the snapshot that holds the key ends with this function.
    if (k.key_id == key_id) return k;
  }
  return std::nullopt;
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view ts,
                                   std::string_view nonce, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(body.data(), body.size(), digest, &digest_len, sha256(), nullptr);
  std::string text;
  // The 48 covers four line breaks, the 43 characters that a 32-byte digest takes in unpadded
  // base64, and the "/" that stands in for an empty path.
  text.reserve(method.size() + path.size() + ts.size() + nonce.size() + 48);
  text.append(method).push_back('\n');
  text.append(path.empty() ? std::string_view("/") : path).push_back('\n');
  text.append(ts).push_back('\n');
  text.append(nonce).push_back('\n');
  // The last line has no line break after it; adding one would make the signatures of existing
  // clients fail.
  text.append(base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len),
                            Base64Alphabet::UrlSafe, Base64Padding::Forbidden));
  return text;
}

std::optional<std::string> decode_b64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
}

std::optional<std::uint64_t> parse_request_ts(std::string_view text) {
  // A lone "+" becomes empty and fails on the next line; a second "+" fails as a non-digit in the
  // loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a final 5 is accepted,
    // giving the largest 64-bit value, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> p1363_to_der(std::string_view signature) {
  if (signature.size() != 64) return std::nullopt;
  const auto* r = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* s = r + 32;
  if (!in_scalar_range(r) || !in_scalar_range(s)) return std::nullopt;
  std::string body;
  append_der_integer(body, r);
  append_der_integer(body, s);
  std::string der;
  der.push_back(0x30);
  // Each integer takes at most 2 + 33 bytes, hence 70 for both. Lengths below 128 fit the short
  // DER form, so no further length bytes are needed.
  der.push_back(static_cast<char>(body.size()));  // at most 70: a one-byte length
  der += body;
  return der;
}

std::expected<std::string, ApiError> verify_signature(Veveruv& v, std::string_view method, std::string_view path,
                                                      const Headers& headers, std::string_view body,
                                                      std::string_view origin) {
  const auto not_paired = [] { return std::unexpected(refusal(401, kCodeNotPaired, kMsgNotPaired)); };
  const auto bad_signature = [] { return std::unexpected(refusal(401, kCodeBadSignature, kMsgBadSignature)); };

  const auto key_id = header_str(headers, "X-Veveruv-Key-Id");
  if (!key_id) return not_paired();
  const std::optional<PairedKey> key = find_paired_key(v, *key_id);
  if (!key) return not_paired();

  const auto ts_text = header_str(headers, "X-Veveruv-Ts");
  const auto ts = ts_text ? parse_request_ts(*ts_text) : std::nullopt;
  if (!ts) return bad_signature();
  const std::uint64_t now = v.clock->now_unix_ms();
  // The smaller value is subtracted from the larger because unsigned subtraction would wrap. A
  // difference of 120000 ms passes in either direction; 120001 is refused.
  if ((now >= *ts ? now - *ts : *ts - now) > kMaxClockSkewMs) {
    return std::unexpected(refusal(401, kCodeClock, kMsgClock));
  }

  const auto nonce = header_str(headers, "X-Veveruv-Nonce");
  const auto nonce_bytes = nonce ? decode_b64url(*nonce) : std::nullopt;
  // The length is checked on the decoded bytes: 16 bytes are 22 characters of unpadded base64url.
  if (!nonce_bytes || nonce_bytes->size() != 16) return bad_signature();

  const auto sig_text = header_str(headers, "X-Veveruv-Sig");
  const auto sig = sig_text ? decode_b64url(*sig_text) : std::nullopt;
  if (!sig) return bad_signature();

  const std::shared_ptr<EVP_PKEY> public_key = key_cache().get(key->public_key);
  if (!public_key) return not_paired();

  const auto der = p1363_to_der(*sig);
  // The text is built from the timestamp and nonce as received, not from their parsed values: "+5"
  // and "5" parse to the same number but are signed as different text.
  if (!der || !verify_der(public_key.get(), *der, canonical_request_text(method, path, *ts_text, *nonce, body))) {
    return bad_signature();
  }

  // Recorded after verification, so a request with a wrong signature cannot use up a nonce that
  // its real sender still needs.
  if (!remember_nonce(v.replay, key->key_id, *nonce, v.clock->now_mono())) {
    return std::unexpected(refusal(401, kCodeReplay, kMsgReplay));
  }
  // Comes last, so an origin mismatch is reported only for a request that is otherwise valid and
  // new.
  if (key->origin != origin) {
    return std::unexpected(refusal(403, kCodeOriginMismatch, kMsgOriginMismatch));
  }
  return key->key_id;
}

}  // namespace kv
