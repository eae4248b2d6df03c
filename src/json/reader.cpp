/*
 * Reads JSON text straight into records laid out by descriptors, without building a tree. A Parser
 * keeps a cursor p_ into text it does not own, a nesting depth and the first failure. Its methods
 * start at the cursor, leave it just past what they consumed and return false on failure, so
 * callers stop at once and error() turns the kept position into a line and column. Objects all
 * pass through scan_members, whose callback either reads a value or leaves it to skip_value.
 * Unions, and records where a later key wins, go over the object twice by setting the cursor back.
 * The entry points at the end read one value and then call finish, so that nothing may follow it.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kv {

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace json_detail {

namespace {

// The deepest nesting of objects and arrays. open counts first and compares afterwards, so 127
// levels pass and the 128th fails. skip_value and the record readers recurse once per level, so
// this also bounds the stack that hostile or broken input can use up.
constexpr int kMaxDepth = 127;

// A plain comparison also works for negative char values, which std::isdigit may not be given.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The rule that the word-wide and vector searches must agree with. The parameter is unsigned
// because a plain char may be signed, and then 0x80 to 0xFF would be negative and the last
// comparison would never hold.
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte at or after p that ends a plain run inside a string: a
// quotation mark, a backslash, a control character or a byte above 0x7F.
// Plain runs are checked 8 bytes at a time here, and 16 or 32 at a time by
// the vector versions below.
const char* find_string_special_portable(const char* p, const char* end) {
  // Multiplying this by a byte value repeats it in all eight bytes: 0x22 becomes
  // 0x2222222222222222.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    // memcpy reads the eight bytes at any alignment without breaking the aliasing rules.
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // The XOR turns a matching byte into 0, and (q - 1) & ~q has its high bit set for 0: a
    // quotation mark gives 0xFF. An 'a' gives 0x61 ^ 0x22 = 0x43, then 0x42 & 0xBC = 0, so it is
    // not marked.
    const std::uint64_t q = v ^ (kOnes * '"');
    const std::uint64_t b = v ^ (kOnes * '\\');
    // High bit set in a byte below 0x20, equal to '"' or '\\', or above 0x7F
    // (borrows can only mark bytes above a marked one).
    const std::uint64_t hit = ((v - kOnes * 0x20) & ~v) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | v;
    // A hit only says that some byte of the eight is special. The byte loop below finds which one,
    // so a byte marked by a borrow does no harm.
    if ((hit & kHigh) != 0) break;
    p += 8;
  }
  while (p < end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
  // Equal to end when nothing special was found; lex_string takes that as a string that is never
  // closed.
  return p;
}

#if defined(__x86_64__) && defined(__SSE2__)
// Signed comparison: bytes 0x80 to 0xFF are negative, so "below space"
// catches control characters and every byte of a multi-byte sequence.
const char* find_string_special_sse2(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  auto special = [&](__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmplt_epi8(v, space));
  };
  // Four results are merged so that 64 plain bytes cost one test and one branch. On a hit p stays
  // where it is, and the 16-byte loop finds the exact place.
  while (end - p >= 64) {
    const __m128i a = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i b = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    const __m128i c = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    const __m128i d = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    // The mask has one bit per byte, the first byte lowest, so the count of trailing zeros is the
    // offset: mask 0b1000 gives p + 3. The count is undefined for 0, hence the test before it.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  // Fewer than 16 bytes are left; a vector load here would read past end.
  return find_string_special_portable(p, end);
}

// Only this function is compiled for AVX2, so it may run only on a processor that has it;
// find_string_special checks that before choosing it.
__attribute__((target("avx2"))) const char* find_string_special_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  // The lambda is a function of its own with AVX2 intrinsics in its body, so it carries the target
  // attribute too.
  auto special = [&](__m256i v) __attribute__((target("avx2"))) {
    // AVX2 has no "less than" for bytes, so the operands are swapped: space > v instead of v <
    // space.
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                           _mm256_cmpgt_epi8(space, v));
  };
  while (end - p >= 128) {
    const __m256i a = special(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256i b = special(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    const __m256i c = special(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
    const __m256i d = special(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)));
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) break;
    p += 128;
  }
  while (end - p >= 32) {
    const int mask = _mm256_movemask_epi8(special(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
    // With 32 lanes the last byte sets the sign bit of the int; the cast makes it an ordinary bit.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 32;
  }
  // The last 31 bytes at most go through the 16-byte search and from there to the portable one.
  return find_string_special_sse2(p, end);
}

using FindSpecial = const char* (*)(const char*, const char*);

const char* find_string_special(const char* p, const char* end) {
  // Chosen once: AVX2 is not part of the x86-64 baseline this is built for.
  static const FindSpecial chosen = [] {
    // Fills in the processor data even when the first string is read during static initialisation,
    // before the runtime may have done so.
    __builtin_cpu_init();
    // SSE2 belongs to every x86-64 processor, so the fallback needs no check.
    return __builtin_cpu_supports("avx2") ? &find_string_special_avx2 : &find_string_special_sse2;
  }();
  return chosen(p, end);
}
#else
const char* find_string_special(const char* p, const char* end) { return find_string_special_portable(p, end); }
#endif

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (lead byte above 0x7F);
// 0 when malformed, -1 when the text ends inside it.
int utf8_length(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(p[0]);
  int n = 0;
  // The range allowed for the second byte. Some lead bytes narrow it; the later bytes may be any
  // continuation byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Below 0xA0 the sequence would be an overlong form of a character that fits in two bytes;
    // 0xF0 with 0x90 does the same for four bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Reached for a stray continuation byte (0x80 to 0xBF), for 0xC0 and 0xC1, and for 0xF5 and
    // above.
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    // Tested before each read and in byte order, so a wrong byte counts as malformed even near the
    // end: E2 28 gives 0, while E2 82 followed by the end gives -1.
    if (p + i >= end) return -1;
    const auto b = static_cast<unsigned char>(p[i]);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) return 0;
  }
  return n;
}

// A decoded text as a JSON string literal, for messages.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          // Bytes from 0x80 up are copied as they are; the text was checked as UTF-8 when
          // lex_string read it.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string name_list(const Names& names) {
  // An empty list gives an empty text; read_object has its own wording for a record without
  // fields.
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string field_list(const RecordDesc& record) {
  std::vector<std::string_view> names;
  names.reserve(record.fields.size());
  for (const auto& f : record.fields) names.push_back(f.name);
  return name_list(names);
}

std::size_t find_field(const RecordDesc& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].name == key) return i;
  }
  return record.fields.size();
}

// Decimal digits as an unsigned value; false when it exceeds 64 bits.
bool digits_value(std::string_view digits, std::uint64_t& out) {
  // The largest 64-bit value has 20 digits, and a JSON number has no leading zeros, so a longer
  // one cannot fit.
  if (digits.size() > 20) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Asks whether value * 10 + d would overflow without computing it. After 1844674407370955161 a
    // final 5 passes, since (UINT64_MAX - 5) / 10 is that same number; a final 6 lowers the limit
    // by one and is refused.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

}  // namespace

// Keeps pointers into the text and copies nothing, so the text must outlive the parser and the
// views it hands out.
Parser::Parser(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()), p_(begin_) {}

// Keeps only the first failure, the one nearest the cause; later calls on the way out change
// nothing. The result is always false, so a caller can return it directly.
bool Parser::fail(std::string message, const char* at) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = at;
  }
  return false;
}

// Lines are counted only here, from the start of the text, so reading itself keeps no line count.
// The column counts bytes from 1, not characters: in a text of "{", a newline, two spaces and x,
// the x has offset 4 and column 3.
JsonError Parser::error() const {
  JsonError e;
  e.message = message_;
  const char* at = error_at_ ? error_at_ : begin_;
  e.offset = static_cast<std::size_t>(at - begin_);
  const char* line_start = begin_;
  for (const char* q = begin_; q < at;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(at - q));
    if (nl == nullptr) break;
    ++e.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  e.column = static_cast<std::size_t>(at - line_start) + 1;
  return e;
}

// Only the four characters JSON allows; std::isspace would also take a vertical tab and a form
// feed.
void Parser::skip_ws() {
  while (p_ < end_) {
    const char c = *p_;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++p_;
  }
}

// Enters an object or array with p_ at its bracket. Every caller lowers depth_ again after the
// closing bracket; on a failure it stays raised, which does not matter because the parse is over.
bool Parser::open(const char* at) {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", at);
  ++p_;
  return true;
}

bool Parser::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail("trailing characters", p_);
  return true;
}

// p_ at the backslash. Appends the decoded character to *out when given.
bool Parser::lex_escape(std::string* out) {
  // Kept at the backslash, so that a bad escape is reported where it starts.
  const char* at = p_;
  ++p_;
  if (p_ >= end_) return fail("EOF while parsing a string", end_);
  char plain = 0;
  switch (*p_) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail("invalid escape", at);
  }
  if (plain != 0) {
    if (out) out->push_back(plain);
    ++p_;
    return true;
  }
  auto hex4 = [&](char32_t& unit) {
    // p_ at the 'u'
    unit = 0;
    for (int i = 1; i <= 4; ++i) {
      // The end is checked for each digit before it is read, so a text cut off inside the four
      // digits is reported as ended and not as a bad escape.
      if (p_ + i >= end_) return fail("EOF while parsing a string", end_);
      const int h = hex_digit_value(p_[i]);
      if (h < 0) return fail("invalid escape", at);
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    // Past the 'u' and its four digits.
    p_ += 5;
    return true;
  };
  char32_t unit = 0;
  if (!hex4(unit)) return false;
  // A trailing surrogate may only come after a leading one, which the next branch consumes
  // together with it.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point", at);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape", at);
    // Past the second backslash, because hex4 expects p_ at the 'u'.
    ++p_;
    char32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", at);
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) append_utf8(*out, unit);
  return true;
}

// p_ at the opening quote; afterwards just past the closing one. A string
// without escapes is answered as a view into the text (when `view` is given)
// or copied once into *out; with escapes it is decoded into *out. *escaped
// tells which.
bool Parser::lex_string(std::string* out, std::string_view* view, bool* escaped_out) {
  ++p_;
  const char* start = p_;
  const char* run = p_;  // start of the part not yet copied to *out
  bool escaped = false;
  for (;;) {
    p_ = find_string_special(p_, end_);
    if (p_ >= end_) return fail("EOF while parsing a string", end_);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        // The piece after the last escape. For a\nb the "a" was appended before the escape and the
        // newline by lex_escape, and the "b" is appended here.
        if (out) out->append(run, p_);
      } else if (view) {
        *view = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else if (out) {
        out->assign(start, p_);
      }
      ++p_;
      // Set only after the last append, because an earlier one could move the buffer and leave the
      // view dangling.
      if (escaped && view && out) *view = *out;
      if (escaped_out) *escaped_out = escaped;
      return true;
    }
    if (c == '\\') {
      if (out) {
        // *out may still hold an earlier text, such as the previous key in key_scratch_, so it is
        // emptied at the first escape and not at later ones.
        if (!escaped) out->clear();
        out->append(run, p_);
      }
      escaped = true;
      if (!lex_escape(out)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
    // A valid multi-byte sequence is only stepped over; it stays in the run and is copied with it.
    const int n = utf8_length(p_, end_);
    if (n < 0) return fail("EOF while parsing a string", end_);
    if (n == 0) return fail("invalid unicode code point", p_);
    p_ += n;
  }
}

// p_ at the opening quote of a key. The view stays valid until the next key.
bool Parser::lex_key(std::string_view& key) { return lex_string(&key_scratch_, &key); }

// p_ at '-' or a digit. Afterwards just past the number.
bool Parser::lex_number(bool& negative, bool& fractional) {
  // Checks only the shape of the number; the value is left to the caller, which still has the
  // token.
  negative = false;
  fractional = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return fail("invalid number", end_);
  if (*p_ == '0') {
    ++p_;
    // A 0 may not be followed by another digit: 0 and 0.5 pass, 01 does not.
    if (p_ < end_ && is_digit(*p_)) return fail("invalid number", p_);
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail("invalid number", p_);
  }
  if (p_ < end_ && *p_ == '.') {
    fractional = true;
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number", p_);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    // An exponent counts as fractional whatever its value, so read_unsigned refuses 1e2 although
    // it is a whole number.
    fractional = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number", p_);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// p_ at the first letter of true, false or null.
bool Parser::lex_literal(std::string_view word) {
  // Does not look at what follows the word: in truex the x is refused by whoever reads next, as a
  // missing comma or as trailing characters.
  for (const char c : word) {
    if (p_ >= end_) return fail("EOF while parsing a value", end_);
    if (*p_ != c) return fail("expected ident", p_);
    ++p_;
  }
  return true;
}

// Refuses the well-formed value at p_ with "{what}: {value}, expected {}".
bool Parser::refuse_value(std::string_view what, std::string_view expecting) {
  // Returns false in every case. A string, number or literal is read to its end first, so a
  // malformed one is reported as a syntax error and not as a wrong type. Objects and arrays are
  // only named, not read.
  skip_ws();
  const char* at = p_;
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  std::string shown;
  switch (*p_) {
    case '{': shown = "map"; break;
    case '[': shown = "sequence"; break;
    case '"': {
      std::string text;
      if (!lex_string(&text, nullptr)) return false;
      shown = "string " + quoted(text);
      break;
    }
    case 't':
      if (!lex_literal("true")) return false;
      shown = "boolean `true`";
      break;
    case 'f':
      if (!lex_literal("false")) return false;
      shown = "boolean `false`";
      break;
    case 'n':
      if (!lex_literal("null")) return false;
      shown = "null";
      break;
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return fail("expected value", at);
      bool negative = false;
      bool fractional = false;
      if (!lex_number(negative, fractional)) return false;
      shown = fmt::format("{} `{}`", fractional ? "floating point" : "integer",
                          std::string_view(at, static_cast<std::size_t>(p_ - at)));
    }
  }
  return fail(fmt::format("{}: {}, expected {}", what, shown, expecting), at);
}

// Looks at the first letter only and leaves it unread; the caller still has to read the value, and
// the whole word is checked then.
bool Parser::at_null() {
  skip_ws();
  return p_ < end_ && *p_ == 'n';
}

bool Parser::read_null() {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  if (*p_ != 'n') return refuse_value("invalid type", "null");
  return lex_literal("null");
}

bool Parser::read_text(std::string& out) {
  skip_ws();
  if (p_ < end_ && *p_ == '"') return lex_string(&out, nullptr);
  return refuse_value("invalid type", "a string");
}

bool Parser::read_text(JsonText& out) {
  skip_ws();
  if (p_ >= end_ || *p_ != '"') return refuse_value("invalid type", "a string");
  std::string decoded;
  std::string_view view;
  bool escaped = false;
  if (!lex_string(&decoded, &view, &escaped)) return false;
  // The decoded string is local to this call, so it is moved into the result; a text without
  // escapes can stay a view into the input.
  out = escaped ? JsonText(std::move(decoded)) : JsonText::view_of(view);
  return true;
}

bool Parser::read_boolean(bool& out) {
  skip_ws();
  if (p_ < end_ && *p_ == 't') {
    // Set before the rest of the word is checked, so the value counts only when the call returns
    // true.
    out = true;
    return lex_literal("true");
  }
  if (p_ < end_ && *p_ == 'f') {
    out = false;
    return lex_literal("false");
  }
  return refuse_value("invalid type", "a boolean");
}

bool Parser::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  skip_ws();
  const char* at = p_;
  if (p_ >= end_ || (*p_ != '-' && !is_digit(*p_))) return refuse_value("invalid type", expecting);
  bool negative = false;
  bool fractional = false;
  if (!lex_number(negative, fractional)) return false;
  const std::string_view token(at, static_cast<std::size_t>(p_ - at));
  if (fractional)
    return fail(fmt::format("invalid type: floating point `{}`, expected {}", token, expecting), at);
  std::uint64_t value = 0;
  // The sign is tested first because digits_value takes digits only; -0 is refused too. out is
  // written only after every check has passed.
  if (negative || !digits_value(token, value) || value > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", token, expecting), at);
  }
  out = value;
  return true;
}

// Accepts "name" or, unless the form is kNameOnly, an object with that name as its only key and
// null as its value. index receives the position of the name in names and is left alone when no
// name matches.
bool Parser::read_enum(std::size_t& index, EnumNames names, EnumForm form) {
  skip_ws();
  const char* at = p_;
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  auto match = [&](const char* name_at) {
    std::string_view name;
    if (!lex_key(name)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return fail(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), name_at);
  };
  if (*p_ == '"') return match(at);
  if (*p_ != '{' || form == EnumForm::kNameOnly) return fail("expected value", at);
  // {"name": null}
  if (!open(at)) return false;
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing an object", end_);
  if (*p_ != '"') return fail("expected value", p_);
  if (!match(p_)) return false;
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing an object", end_);
  if (*p_ != ':') return fail("expected `:`", p_);
  ++p_;
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  if (*p_ != 'n') return fail("expected value", p_);
  if (!lex_literal("null")) return false;
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing an object", end_);
  if (*p_ != '}') return fail("expected value", p_);
  ++p_;
  --depth_;
  return true;
}

// Checks that a value is well formed and moves past it, storing nothing. It calls itself for
// nested values, with open limiting the depth. Repeated keys are not noticed here.
bool Parser::skip_value() {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  switch (*p_) {
    case '"': return lex_string(nullptr, nullptr);
    case 't': return lex_literal("true");
    case 'f': return lex_literal("false");
    case 'n': return lex_literal("null");
    case '{': {
      if (!open(p_)) return false;
      skip_ws();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      for (;;) {
        if (p_ >= end_) return fail("EOF while parsing an object", end_);
        if (*p_ != '"') return fail("key must be a string", p_);
        if (!lex_string(nullptr, nullptr)) return false;
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing an object", end_);
        if (*p_ != ':') return fail("expected `:`", p_);
        ++p_;
        if (!skip_value()) return false;
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing an object", end_);
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // Tested right after the comma to give this message; without it the loop would complain
          // about a missing key.
          if (p_ < end_ && *p_ == '}') return fail("trailing comma", p_);
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          --depth_;
          return true;
        }
        return fail("expected `,` or `}`", p_);
      }
    }
    case '[': {
      if (!open(p_)) return false;
      skip_ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      for (;;) {
        if (!skip_value()) return false;
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing a list", end_);
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          --depth_;
          return true;
        }
        return fail("expected `,` or `]`", p_);
      }
    }
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return fail("expected value", p_);
      bool negative = false;
      bool fractional = false;
      return lex_number(negative, fractional);
    }
  }
}

// p_ at '{'. Calls on_member(key, key_at) for each member with p_ at the
// value (after white space) and skips the value unless on_member consumed
// it. Afterwards p_ is just past the '}'.
template <class OnMember>
bool Parser::scan_members(OnMember&& on_member) {
  // Every object that is read into a record or searched for a key goes through here. The callback
  // must consume the whole value or none of it. The key it gets may lie in key_scratch_, so it
  // must not be used after a nested object has been read.
  if (!open(p_)) return false;
  skip_ws();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return true;
  }
  for (;;) {
    if (p_ >= end_) return fail("EOF while parsing an object", end_);
    if (*p_ != '"') return fail("key must be a string", p_);
    const char* key_at = p_;
    std::string_view key;
    if (!lex_key(key)) return false;
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing an object", end_);
    if (*p_ != ':') return fail("expected `:`", p_);
    ++p_;
    skip_ws();
    const char* value_at = p_;
    if (!on_member(key, key_at)) return false;
    // A JSON value is at least one byte long, so an unmoved p_ means that the callback left the
    // value alone.
    if (p_ == value_at && !skip_value()) return false;
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing an object", end_);
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == '}') return fail("trailing comma", p_);
      continue;
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    return fail("expected `,` or `}`", p_);
  }
}

// out must point to the type that the descriptor describes; nothing here can check that. An array
// is accepted only for records whose rules allow it, with the values in field order.
bool Parser::read_record(const RecordDesc& record, void* out) {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  if (*p_ == '{') return read_object(record, out, {});
  if (*p_ == '[' && record.rules.array_form == ArrayForm::kAccept) return read_array_form(record, out);
  return refuse_value("invalid type", record.expecting);
}

// p_ at '{'. `tag` names a key that is known without being a field (the tag
// of a union, already read).
bool Parser::read_object(const RecordDesc& record, void* out, std::string_view tag) {
  const std::size_t n = record.fields.size();
  const bool later_wins = record.rules.repeated_keys == RepeatedKeys::kLaterWins;
  // Where the last occurrence of each field's key starts. This array and the bits of seen both
  // hold 64 entries, so a record may have at most 64 fields.
  std::array<const char*, 64> last{};
  if (later_wins) {
    // Only the last value of a key counts, so find it first; the earlier
    // ones are only checked for well-formed JSON.
    const char* start = p_;
    const int depth = depth_;
    const bool scanned = scan_members([&](std::string_view key, const char* key_at) {
      const std::size_t i = find_field(record, key);
      // The address of the key tells one occurrence from another. In {"a":1,"a":2} it ends up at
      // the second "a"; the next pass leaves the first value to be skipped and reads only the 2.
      if (i < n) last[i] = key_at;
      return true;
    });
    if (!scanned) return false;
    p_ = start;
    depth_ = depth;
  }
  std::uint64_t seen = 0;
  const bool scanned = scan_members([&](std::string_view key, const char* key_at) {
    const std::size_t i = find_field(record, key);
    if (i == n) {
      // Returning true without moving p_ lets scan_members skip the value, here for the tag and
      // below for unknown keys that the rules tolerate.
      if (key == tag && !tag.empty()) return true;
      if (record.rules.unknown_keys == UnknownKeys::kSkip) return true;
      if (n == 0) return fail(fmt::format("unknown field `{}`, there are no fields", key), key_at);
      return fail(fmt::format("unknown field `{}`, expected {}", key, field_list(record)), key_at);
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0 && !later_wins)
      return fail(fmt::format("duplicate field `{}`", record.fields[i].name), key_at);
    seen |= bit;
    if (later_wins && last[i] != key_at) return true;
    return record.fields[i].read(*this, out);
  });
  if (!scanned) return false;
  // p_ is just past the object, so this is its closing brace, where a missing field is reported.
  const char* close = p_ - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // An absent optional field is no error, and its member keeps the value it had before the call.
    if ((seen & (std::uint64_t{1} << i)) == 0 && record.fields[i].presence == Presence::kRequired) {
      return fail(fmt::format("missing field `{}`", record.fields[i].name), close);
    }
  }
  return true;
}

// p_ at '['. The record's values in field order.
bool Parser::read_array_form(const RecordDesc& record, void* out) {
  const std::size_t n = record.fields.size();
  auto with_n = [&] { return fmt::format("{} with {} element{}", record.expecting, n, n == 1 ? "" : "s"); };
  if (!open(p_)) return false;
  std::size_t count = 0;
  const char* extra_at = nullptr;
  skip_ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
  } else {
    for (;;) {
      if (count < n) {
        if (!record.fields[count].read(*this, out)) return false;
      } else {
        // Too many values: count them all for the message.
        skip_ws();
        // Remembers the first value too many as the place of the error, while the loop goes on
        // counting: three values for two fields give "invalid length 3".
        if (extra_at == nullptr) extra_at = p_;
        if (!skip_value()) return false;
      }
      ++count;
      skip_ws();
      if (p_ >= end_) return fail("EOF while parsing a list", end_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`", p_);
    }
  }
  --depth_;
  if (extra_at != nullptr) return fail(fmt::format("invalid length {}, expected {}", count, with_n()), extra_at);
  // A short array is fine as long as the fields it leaves out are all optional: one value is
  // enough for three fields when only the first is required.
  for (std::size_t i = count; i < n; ++i) {
    if (record.fields[i].presence == Presence::kRequired) {
      return fail(fmt::format("invalid length {}, expected {}", count, with_n()), p_ - 1);
    }
  }
  return true;
}

// The tag may stand anywhere among the members, so a first pass finds it and checks the whole
// object, and a second one reads the object again with the record that the tag chose.
bool Parser::read_union(const UnionDesc& desc, void* member) {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  if (*p_ != '{') return refuse_value("invalid type", desc.expecting);
  const char* start = p_;
  const int depth = depth_;
  const char* tag_at = nullptr;
  const bool scanned = scan_members([&](std::string_view key, const char* key_at) {
    if (key != desc.tag) return true;
    if (tag_at != nullptr) return fail(fmt::format("duplicate field `{}`", desc.tag), key_at);
    // Only the place is noted; the value is skipped in this pass and read once the object is known
    // to be well formed.
    tag_at = p_;
    return true;
  });
  if (!scanned) return false;
  if (tag_at == nullptr) return fail(fmt::format("missing field `{}`", desc.tag), p_ - 1);
  p_ = tag_at;
  if (*p_ != '"') return refuse_value("invalid type", "variant identifier");
  std::string_view name;
  if (!lex_key(name)) return false;
  const UnionAlternative* chosen = nullptr;
  for (const auto& alt : desc.alternatives) {
    if (alt.name == name) chosen = &alt;
  }
  if (chosen == nullptr) {
    std::vector<std::string_view> names;
    for (const auto& alt : desc.alternatives) names.push_back(alt.name);
    return fail(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), tag_at);
  }
  p_ = start;
  depth_ = depth;
  // emplace puts the chosen alternative into the member and returns where its fields are to be
  // read. The tag is passed along so that a record which refuses unknown keys still accepts it.
  return read_object(*chosen->record, chosen->emplace(member), desc.tag);
}

// element is called with p_ before each value and must consume exactly that value; storing it is
// its own business. An empty array succeeds without a call.
bool Parser::read_sequence(std::string_view expecting, const std::function<bool(Parser&)>& element) {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  if (*p_ != '[') return refuse_value("invalid type", expecting);
  if (!open(p_)) return false;
  skip_ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  for (;;) {
    if (!element(*this)) return false;
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing a list", end_);
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
      continue;
    }
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    return fail("expected `,` or `]`", p_);
  }
}

// Fields are written as they are read, so after an error *out may be partly filled and should not
// be used.
std::expected<void, JsonError> read_document(std::string_view text, const RecordDesc& record, void* out) {
  Parser p(text);
  if (!p.read_record(record, out) || !p.finish()) return std::unexpected(p.error());
  return {};
}

std::expected<JsonOutline, JsonError> outline(std::string_view text) {
  Parser p(text);
  JsonOutline result;
  if (!p.outline(result) || !p.finish()) return std::unexpected(p.error());
  return result;
}

// Finds the kind of the top value and, for an object, its "version", while checking the syntax of
// the whole value. A kind is set from the first byte alone, so it counts only when the call
// succeeds.
bool Parser::outline(JsonOutline& result) {
  skip_ws();
  if (p_ >= end_) return fail("EOF while parsing a value", end_);
  switch (*p_) {
    case '{': break;
    case '[': result.kind = JsonKind::kArray; return skip_value();
    case '"': result.kind = JsonKind::kString; return skip_value();
    case 't':
    case 'f': result.kind = JsonKind::kBoolean; return skip_value();
    case 'n': result.kind = JsonKind::kNull; return skip_value();
    // Any other first byte lands here; skip_value refuses those that do not start a number.
    default: result.kind = JsonKind::kNumber; return skip_value();
  }
  result.kind = JsonKind::kObject;
  const char* value_at = nullptr;
  const char* value_end = nullptr;
  const bool scanned = scan_members([&](std::string_view key, const char*) {
    if (key != "version") return true;
    value_at = p_;
    // Skipped here and not by scan_members, so that the end of the value is known. If the key is
    // repeated, the last one counts.
    if (!skip_value()) return false;
    value_end = p_;
    return true;
  });
  if (!scanned) return false;
  // Without a "version" the result keeps its initial version fields.
  if (value_at == nullptr) return true;
  const std::string_view token(value_at, static_cast<std::size_t>(value_end - value_at));
  result.version_token = token;
  // The version is compared as text, so a number of any length works without overflow: 1 is kOne,
  // 2 and 17 are kNewer, and 0, -1, 1.0 and "1" with its quotes are kOther.
  const bool digits = std::all_of(token.begin(), token.end(), is_digit);
  if (token == "1") {
    result.version = VersionKind::kOne;
  } else if (digits && token != "0") {
    result.version = VersionKind::kNewer;
  } else {
    result.version = VersionKind::kOther;
  }
  return true;
}

}  // namespace json_detail

// Any kind of value may stand at the top, not only an object; an empty text fails.
std::expected<void, JsonError> check_json_syntax(std::string_view text) {
  json_detail::Parser p(text);
  if (!p.skip_value() || !p.finish()) return std::unexpected(p.error());
  return {};
}

std::expected<JsonOutline, JsonError> scan_json_outline(std::string_view text) {
  return json_detail::outline(text);
}

}  // namespace kv
