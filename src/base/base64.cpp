#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/text.h"

namespace kv {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both alphabets are decoded in one pass with one set of tables: "+" and "-"
// are 62, "/" and "_" are 63, and every entry also carries which alphabet
// its character belongs to, so the caller decides afterwards which attempt
// the text passes. Four characters make three bytes; each table holds the
// bits of its position already placed in those bytes (byte 0 in bits 0–7,
// byte 1 in bits 8–15, byte 2 in bits 16–23), so one quantum is four loads
// and three ORs. The flags sit above bit 24 and are ORed across the text.
constexpr std::uint32_t kBad = 1u << 24;      // in neither alphabet
constexpr std::uint32_t kStdOnly = 1u << 25;  // "+" or "/"
constexpr std::uint32_t kUrlOnly = 1u << 26;  // "-" or "_"

struct Tables {
  std::array<std::uint32_t, 256> at[4];
};

constexpr Tables make_tables() {
  Tables t{};
  for (auto& table : t.at) table.fill(kBad);
  auto set = [&t](char c, std::uint32_t v, std::uint32_t flag) {
    const auto i = static_cast<unsigned char>(c);
    t.at[0][i] = (v << 2) | flag;
    t.at[1][i] = (v >> 4) | ((v & 0x0F) << 12) | flag;
    t.at[2][i] = ((v >> 2) << 8) | ((v & 0x03) << 22) | flag;
    t.at[3][i] = (v << 16) | flag;
  };
  for (std::uint32_t v = 0; v < 62; ++v) set(kStd[v], v, 0);
  set('+', 62, kStdOnly);
  set('/', 63, kStdOnly);
  set('-', 62, kUrlOnly);
  set('_', 63, kUrlOnly);
  return t;
}
constexpr Tables kTables = make_tables();

struct Decoded {
  std::string bytes;
  std::uint32_t flags = 0;  // kBad, kStdOnly, kUrlOnly as seen
};

std::uint32_t quantum(const unsigned char* s) {
  return kTables.at[0][s[0]] | kTables.at[1][s[1]] | kTables.at[2][s[2]] | kTables.at[3][s[3]];
}

// Writes the three bytes of a quantum and one byte of scratch after them,
// which the next quantum overwrites.
void put4(char* o, std::uint32_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &x, 4);
  } else {
    o[0] = static_cast<char>(x);
    o[1] = static_cast<char>(x >> 8);
    o[2] = static_cast<char>(x >> 16);
  }
}

// Decodes `quanta` groups of four characters into 3 × quanta bytes at `o`,
// which must have room for one byte more. Answers the flags seen. The
// accumulator is a local whose address is never taken, so the byte stores
// cannot alias it and the loop keeps it in a register.
std::uint32_t decode_quanta(const unsigned char* s, std::size_t quanta, char* o) {
  std::uint32_t flags = 0;
  std::size_t q = 0;
  for (; q + 4 <= quanta; q += 4, s += 16, o += 12) {
    const std::uint32_t a = quantum(s);
    const std::uint32_t b = quantum(s + 4);
    const std::uint32_t c = quantum(s + 8);
    const std::uint32_t d = quantum(s + 12);
    flags |= a | b | c | d;
    put4(o, a);
    put4(o + 3, b);
    put4(o + 6, c);
    put4(o + 9, d);
  }
  for (; q < quanta; ++q, s += 4, o += 3) {
    const std::uint32_t a = quantum(s);
    flags |= a;
    put4(o, a);
  }
  return flags;
}

#if defined(__x86_64__)
// 32 characters at a time with AVX2, after the method of Muła and Lemire:
// nibble tables tell the characters of the standard alphabet, a third table
// gives each character's offset to its value by its high nibble, and two
// multiply-adds and two shuffles pack 32 values into 24 bytes. The URL-safe
// "-" and "_" are folded onto "+" and "/" first, and which of the four were
// seen is kept for the caller. Stores 32 bytes per block, so `o` needs room
// for 8 bytes past the last block's 24. Answers the quanta done (8 a block).
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* s, std::size_t quanta,
                                                               char* o, std::uint32_t& flags) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19,
                                            4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i bad = _mm256_setzero_si256();
  __m256i std_only = _mm256_setzero_si256();
  __m256i url_only = _mm256_setzero_si256();
  std::size_t q = 0;
  for (; q + 8 <= quanta; q += 8, s += 32, o += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i dash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'));
    const __m256i underscore = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('_'));
    url_only = _mm256_or_si256(url_only, _mm256_or_si256(dash, underscore));
    std_only = _mm256_or_si256(std_only, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('+')),
                                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'))));
    v = _mm256_sub_epi8(v, _mm256_and_si256(dash, _mm256_set1_epi8('-' - '+')));
    v = _mm256_sub_epi8(v, _mm256_and_si256(underscore, _mm256_set1_epi8('_' - '/')));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    bad = _mm256_or_si256(bad,
                          _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi)));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi)));
    // Pairs of 6-bit values into 12 bits, pairs of those into 24, then the
    // three bytes of every 32-bit lane in order, lanes packed together.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  }
  if (!_mm256_testz_si256(bad, bad)) flags |= kBad;
  if (!_mm256_testz_si256(std_only, std_only)) flags |= kStdOnly;
  if (!_mm256_testz_si256(url_only, url_only)) flags |= kUrlOnly;
  return q;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

// All whole quanta: in blocks of 32 characters where AVX2 is there, the rest
// through the tables. `o` needs room for 8 bytes past 3 × quanta.
std::uint32_t decode_all_quanta(const unsigned char* s, std::size_t quanta, char* o) {
  std::uint32_t flags = 0;
  std::size_t done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = decode_blocks_avx2(s, quanta, o, flags);
#endif
  return flags | decode_quanta(s + 4 * done, quanta - done, o + 3 * done);
}

// Decodes unpadded base64 in either alphabet. Fails (nullopt) when the length
// leaves one character over, or when the spare low bits of the last
// character are set; characters outside the alphabets only set kBad, so the
// loop has no branch on the data.
std::optional<Decoded> decode_unpadded(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rest = n % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t whole = n / 4;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* t = s + 4 * whole;
  // The tail of two or three characters, and its spare bits (the low four or
  // two bits of its last character).
  std::uint32_t tail = 0;
  std::uint32_t spare = 0;
  if (rest == 2) {
    tail = kTables.at[0][t[0]] | kTables.at[1][t[1]];
    spare = tail & 0x00FFFF00u;
  } else if (rest == 3) {
    tail = kTables.at[0][t[0]] | kTables.at[1][t[1]] | kTables.at[2][t[2]];
    spare = tail & 0x00FF0000u;
  }
  const std::size_t length = whole * 3 + (rest == 0 ? 0 : rest - 1);
  Decoded d;
  std::uint32_t flags = tail;
  // Room for the scratch bytes of the stores; the length is returned from our
  // own count, since libstdc++ 12 may hand the operation the grown capacity
  // in place of the size asked.
  d.bytes.resize_and_overwrite(3 * whole + 8, [&](char* o, std::size_t) {
    flags |= decode_all_quanta(s, whole, o);
    put4(o + 3 * whole, tail);
    return length;
  });
  if (spare != 0 || (flags & kBad) != 0) return std::nullopt;
  d.flags = flags & (kStdOnly | kUrlOnly);
  return d;
}

// The text without Unicode white space at both ends. Only the ends are
// decoded: a byte above 0x7F left in the middle is no base64 anyway, so the
// middle need not be checked for UTF-8.
std::string_view trim_ends(std::string_view text) {
  text = skip_unicode_space(text);
  while (!text.empty()) {
    // The last scalar value starts at most three continuation bytes back.
    std::size_t at = text.size() - 1;
    while (at > 0 && text.size() - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t end = at;
    const auto cp = next_code_point(text, end);
    if (!cp || end != text.size() || !is_unicode_space(*cp)) break;
    text.remove_suffix(text.size() - at);
  }
  return text;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
    // Exactly the canonical number of "=": none when the data fills the last group.
    if (pads != (4 - data_len % 4) % 4) return std::nullopt;
  }
  auto d = decode_unpadded(text.substr(0, data_len));
  if (!d) return std::nullopt;
  const std::uint32_t foreign = alphabet == Base64Alphabet::Standard ? kUrlOnly : kStdOnly;
  if ((d->flags & foreign) != 0) return std::nullopt;
  return std::move(d->bytes);
}

std::optional<std::string> decode_base64_image(std::string_view text) {
  // The three attempts decode the same characters (the text without its
  // trailing "="), so one pass decides them all: the standard attempts need
  // no "-" or "_" and the "=" to be none, or canonical padding; the URL-safe
  // one needs no "+" or "/" and takes any number of trailing "=".
  const std::string_view t = trim_ends(text);
  std::string_view data = t;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  auto d = decode_unpadded(data);
  if (!d || d->flags == (kStdOnly | kUrlOnly)) return std::nullopt;
  if (d->flags == kStdOnly) {
    const std::size_t pads = t.size() - data.size();
    const bool padded = pads <= 2 && t.size() % 4 == 0;
    if (pads != 0 && !padded) return std::nullopt;
  }
  return std::move(d->bytes);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* a = alphabet == Base64Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    if (rest == 2) out += a[(n >> 6) & 63];
    if (padding == Base64Padding::Required) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

}  // namespace kv
