// The strict JSON reader: the one reader of outside JSON for the whole agent
// (request bodies, config.json, job files). A record type is described once,
// as a table of fields in field order bound to the members of a C++ struct
// (its schema); the reader walks the bytes and writes each value straight
// into its member, with no JSON tree in between.
//
//   struct DrawerRequest {
//     std::string jobId;
//     std::optional<std::uint8_t> pin;
//   };
//   const RecordSchema<DrawerRequest>& drawer_request_schema() {
//     static const auto schema = RecordSchema<DrawerRequest>("struct DrawerRequest")
//                                    .field("jobId", &DrawerRequest::jobId)
//                                    .field("pin", &DrawerRequest::pin);
//     return schema;
//   }
//   auto request = read_json(body, drawer_request_schema());
//   if (!request) details = request.error().text();  // "... at line 1 column 9"
//
// Field kinds follow the member's type: std::string (a JSON string, copied
// out), JsonText (a JSON string kept as a view into the text read when it has
// no escapes), bool, std::uint8_t/16/32/64 (an integer without sign,
// fraction or exponent that fits the width; expectation "u8", "u16", "u32",
// "u64"), an enum (give the names in value order; the enum's values must be
// 0, 1, 2, …), a nested record (give its RecordSchema), a std::vector of
// records (give the element's RecordSchema), a std::variant of records tagged
// by a key (give a UnionSchema). A std::optional<X> member is an optional
// field: null or a missing key leaves it unset. Any other field is required
// unless Missing::kDefault is given: then a missing key leaves the member at
// the value of the struct's member initialiser (null is still refused).
// `skip` names a key whose value, whatever it is, is read and discarded.
//
// Every record type must be default-constructible; the reader starts from
// `T{}`, so member initialisers are the defaults. Schemas are immutable once
// built, hold names and nested schemas by reference (keep them in
// function-local statics or other storage that outlives every read) and can be
// used from any number of threads at once. Records have at most 64 fields.
//
// Per record schema (RecordRules), independently at every level:
// - unknown keys refused ("unknown field `x`, expected …") or skipped;
// - a key given twice refused ("duplicate field `x`", also after null) or
//   the later value counts (the earlier values are then only checked for
//   well-formed JSON, not against the field);
// - the array form (the record's values in field order) accepted or refused;
// - an enumerated field written as its name only, or also as an object whose
//   one key is the name and whose value is null (`{"kitchen":null}`).
//
// Everything read is checked: one JSON value with only space, tab, line
// feed or carriage return around it, strings of valid UTF-8 with valid
// escapes (surrogate pairs decoded), at most 127 nested arrays and objects
// (the 128th level is "recursion limit exceeded"), also inside skipped values.
//
// Positions. Every message ends with " at line L column C": L counts from 1
// (lines end at line feeds), C is the 1-based byte count within the line of
// the byte the position names:
// - a syntax fault names the first byte that breaks the grammar;
// - a fault of a well-formed value (wrong type, out of range, unknown
//   variant) names the value's first byte; an unknown or repeated key names
//   its opening quote; trailing characters name the first of them;
// - a missing field or a short array names the closing `}` or `]`; an array
//   with too many values names the first value too many;
// - a fault at the end of the text names the position just past the last
//   byte, so an empty text is "EOF while parsing a value at line 1 column 1".
//
// Numbers in messages are shown as written ("floating point `1e0`").
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kv {

// A refusal: the message and the position it names.
struct JsonError {
  std::string message;     // e.g. "missing field `kind`"
  std::size_t offset = 0;  // byte offset the position names
  std::size_t line = 1;
  std::size_t column = 1;
  // The message followed by " at line {} column {}".
  [[nodiscard]] std::string text() const;
};

enum class UnknownKeys : std::uint8_t { kRefuse, kSkip };
enum class RepeatedKeys : std::uint8_t { kRefuse, kLaterWins };
enum class ArrayForm : std::uint8_t { kAccept, kRefuse };
enum class EnumForm : std::uint8_t { kNameOrObject, kNameOnly };
enum class Missing : std::uint8_t { kRefuse, kDefault };

// The defaults are the rules of request records.
struct RecordRules {
  UnknownKeys unknown_keys = UnknownKeys::kRefuse;
  RepeatedKeys repeated_keys = RepeatedKeys::kRefuse;
  ArrayForm array_form = ArrayForm::kAccept;
  EnumForm enum_form = EnumForm::kNameOrObject;
};

// A text read from JSON that may point into the text read: a string written
// without escapes is a view of its bytes there, one with escapes is decoded
// into storage of its own. A view is valid only while the text read lives;
// BodyRecord keeps a shared body alive for the records read from it.
class JsonText {
 public:
  JsonText() = default;
  // Owned copies, for records built in code.
  JsonText(std::string owned) : value_(std::move(owned)) {}    // NOLINT: implicit on purpose
  JsonText(const char* owned) : value_(std::string(owned)) {}  // NOLINT: implicit on purpose
  // A view of bytes that outlive this value.
  [[nodiscard]] static JsonText view_of(std::string_view bytes) {
    JsonText t;
    t.value_ = bytes;
    return t;
  }

  [[nodiscard]] std::string_view view() const {
    if (const auto* v = std::get_if<std::string_view>(&value_)) return *v;
    return std::get<std::string>(value_);
  }
  // True when the text is a view into the bytes it was read from.
  [[nodiscard]] bool is_view() const { return std::holds_alternative<std::string_view>(value_); }

  friend bool operator==(const JsonText& a, const JsonText& b) { return a.view() == b.view(); }
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  friend bool operator==(const JsonText& a, const S& b) { return a.view() == std::string_view(b); }

 private:
  std::variant<std::string_view, std::string> value_;
};

// The JSON names of an enum's values, in value order.
using EnumNames = std::span<const std::string_view>;

enum class JsonKind : std::uint8_t { kObject, kArray, kString, kNumber, kBoolean, kNull };

// What a top-level "version" key holds.
enum class VersionKind : std::uint8_t {
  kMissing,  // not an object, or no "version" key
  kOne,      // the number written exactly `1`
  kNewer,    // digits only (no sign, fraction or exponent) above 1, of any length
  kOther,    // anything else: 0, -1, 1.0, 1e0, "1", null, …
};

struct JsonOutline {
  JsonKind kind = JsonKind::kNull;
  VersionKind version = VersionKind::kMissing;
  // The "version" value as written (empty when missing); when the key is
  // given twice, the later one.
  std::string_view version_token;
};

template <class T>
class RecordSchema;
template <class V>
class UnionSchema;

namespace json_detail {

class Parser;

enum class Presence : std::uint8_t { kRequired, kDefault, kOptional };

struct FieldDesc {
  std::string_view name;
  Presence presence = Presence::kRequired;
  // Reads the value at the parser's position into the field of the record.
  std::function<bool(Parser&, void* record)> read;
};

struct RecordDesc {
  std::string expecting;  // "struct ReceiptRequest"
  RecordRules rules;
  std::vector<FieldDesc> fields;
};

struct UnionAlternative {
  std::string_view name;
  const RecordDesc* record = nullptr;
  // Makes this alternative the union's value and answers its record.
  void* (*emplace)(void* member) = nullptr;
};

struct UnionDesc {
  std::string expecting;  // "internally tagged enum JobSpec"
  std::string_view tag;
  std::vector<UnionAlternative> alternatives;
};

// The reading state over one text. Field bindings call the read_* members;
// each returns false once a refusal is recorded, and then nothing else runs.
class Parser {
 public:
  explicit Parser(std::string_view text);

  // True when the next value (after white space) starts like null; it is not
  // consumed.
  [[nodiscard]] bool at_null();
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_text(std::string& out);
  [[nodiscard]] bool read_text(JsonText& out);
  [[nodiscard]] bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  [[nodiscard]] bool read_boolean(bool& out);
  [[nodiscard]] bool read_enum(std::size_t& index, EnumNames names, EnumForm form);
  [[nodiscard]] bool read_record(const RecordDesc& record, void* out);
  [[nodiscard]] bool read_union(const UnionDesc& desc, void* member);
  // A JSON array; `element` reads one value at the parser's position.
  [[nodiscard]] bool read_sequence(std::string_view expecting, const std::function<bool(Parser&)>& element);
  [[nodiscard]] bool skip_value();

  // After the top-level value: only white space may follow.
  [[nodiscard]] bool finish();
  [[nodiscard]] JsonError error() const;

  // The top-level value's kind and its "version" key.
  [[nodiscard]] bool outline(JsonOutline& result);

 private:
  bool fail(std::string message, const char* at);
  void skip_ws();
  bool open(const char* at);
  bool lex_string(std::string* out, std::string_view* view, bool* escaped = nullptr);
  bool lex_key(std::string_view& key);
  bool lex_escape(std::string* out);
  bool lex_number(bool& negative, bool& fractional);
  bool lex_literal(std::string_view word);
  bool refuse_value(std::string_view what, std::string_view expecting);
  bool read_object(const RecordDesc& record, void* out, std::string_view tag);
  bool read_array_form(const RecordDesc& record, void* out);
  template <class OnMember>
  bool scan_members(OnMember&& on_member);

  const char* begin_;
  const char* end_;
  const char* p_;
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
  const char* error_at_ = nullptr;
  std::string key_scratch_;  // keys with escapes, decoded
};

[[nodiscard]] std::expected<void, JsonError> read_document(std::string_view text, const RecordDesc& record,
                                                           void* out);

template <class M>
struct OptionalOf {
  static constexpr bool kIs = false;
  using Value = M;
};
template <class V>
struct OptionalOf<std::optional<V>> {
  static constexpr bool kIs = true;
  using Value = V;
};

template <class U>
struct VectorOf {
  static constexpr bool kIs = false;
};
template <class U>
struct VectorOf<std::vector<U>> {
  static constexpr bool kIs = true;
  using Element = U;
};

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  if constexpr (sizeof(U) == 2) return "u16";
  if constexpr (sizeof(U) == 4) return "u32";
  if constexpr (sizeof(U) == 8) return "u64";
}

template <class M>
Presence presence_of(Missing missing) {
  if constexpr (OptionalOf<M>::kIs) {
    return Presence::kOptional;
  } else {
    return missing == Missing::kDefault ? Presence::kDefault : Presence::kRequired;
  }
}

// Reads into a member of type M (a value or an optional of one) with
// `read_value(Value&)`; null leaves an optional unset.
template <class M, class ReadValue>
bool bind_value(Parser& p, M& member, ReadValue&& read_value) {
  if constexpr (OptionalOf<M>::kIs) {
    if (p.at_null()) {
      if (!p.read_null()) return false;
      member.reset();
      return true;
    }
    typename OptionalOf<M>::Value value{};
    if (!read_value(value)) return false;
    member = std::move(value);
    return true;
  } else {
    return read_value(member);
  }
}

template <class V>
bool read_scalar(Parser& p, V& out) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, JsonText>) {
    return p.read_text(out);
  } else if constexpr (std::is_same_v<V, bool>) {
    return p.read_boolean(out);
  } else {
    static_assert(std::is_integral_v<V> && std::is_unsigned_v<V>,
                  "a scalar field is std::string, JsonText, bool or an unsigned integer");
    std::uint64_t value = 0;
    if (!p.read_unsigned(value, static_cast<std::uint64_t>(static_cast<V>(-1)), unsigned_name<V>())) {
      return false;
    }
    out = static_cast<V>(value);
    return true;
  }
}

}  // namespace json_detail

// The schema of a record type T: its expectation text, its rules and its
// fields in field order.
template <class T>
class RecordSchema {
 public:
  explicit RecordSchema(std::string expecting, RecordRules rules = {}) {
    desc_.expecting = std::move(expecting);
    desc_.rules = rules;
  }

  // A text, boolean or unsigned integer field, or an optional one.
  template <class M>
  RecordSchema& field(std::string_view name, M T::*member, Missing missing = Missing::kRefuse) {
    using V = typename json_detail::OptionalOf<M>::Value;
    if constexpr (json_detail::VectorOf<M>::kIs) {
      static_assert(!json_detail::VectorOf<M>::kIs, "a list field needs the element's RecordSchema");
    }
    return add(name, json_detail::presence_of<M>(missing), [member](json_detail::Parser& p, void* record) {
      return json_detail::bind_value(p, static_cast<T*>(record)->*member,
                                     [&p](V& value) { return json_detail::read_scalar(p, value); });
    });
  }

  // An enumerated field: a JSON string naming one of `names` exactly, or,
  // when the record's rules allow it, an object whose one key is such a name
  // with the value null.
  template <class M>
  RecordSchema& field(std::string_view name, M T::*member, EnumNames names, Missing missing = Missing::kRefuse) {
    using V = typename json_detail::OptionalOf<M>::Value;
    static_assert(std::is_enum_v<V>, "names are given for enum fields only");
    const EnumForm form = desc_.rules.enum_form;
    return add(name, json_detail::presence_of<M>(missing),
               [member, names, form](json_detail::Parser& p, void* record) {
                 return json_detail::bind_value(p, static_cast<T*>(record)->*member, [&p, names, form](V& value) {
                   std::size_t index = 0;
                   if (!p.read_enum(index, names, form)) return false;
                   value = static_cast<V>(index);
                   return true;
                 });
               });
  }

  // A nested record (member U or std::optional<U>) or a list of records
  // (member std::vector<U>, a JSON array).
  template <class M, class U>
  RecordSchema& field(std::string_view name, M T::*member, const RecordSchema<U>& schema,
                      Missing missing = Missing::kRefuse) {
    const json_detail::RecordDesc* sub = &schema.desc();
    if constexpr (json_detail::VectorOf<M>::kIs) {
      static_assert(std::is_same_v<typename json_detail::VectorOf<M>::Element, U>);
      return add(name, json_detail::presence_of<M>(missing), [member, sub](json_detail::Parser& p, void* record) {
        M& list = static_cast<T*>(record)->*member;
        list.clear();
        return p.read_sequence("a sequence", [&list, sub](json_detail::Parser& q) {
          list.emplace_back();
          return q.read_record(*sub, &list.back());
        });
      });
    } else {
      using V = typename json_detail::OptionalOf<M>::Value;
      static_assert(std::is_same_v<V, U>, "the member's type and the schema's type differ");
      return add(name, json_detail::presence_of<M>(missing), [member, sub](json_detail::Parser& p, void* record) {
        return json_detail::bind_value(p, static_cast<T*>(record)->*member, [&p, sub](V& value) {
          value = V{};  // a later value replaces an earlier one whole
          return p.read_record(*sub, &value);
        });
      });
    }
  }

  // Schemas are held by reference: a temporary one would dangle.
  template <class M, class U>
  RecordSchema& field(std::string_view name, M T::*member, RecordSchema<U>&& schema,
                      Missing missing = Missing::kRefuse) = delete;

  // A tagged union (member std::variant<…>).
  template <class V>
  RecordSchema& field(std::string_view name, V T::*member, const UnionSchema<V>& schema,
                      Missing missing = Missing::kRefuse) {
    const json_detail::UnionDesc* sub = &schema.desc();
    return add(name, json_detail::presence_of<V>(missing), [member, sub](json_detail::Parser& p, void* record) {
      return p.read_union(*sub, &(static_cast<T*>(record)->*member));
    });
  }

  template <class V>
  RecordSchema& field(std::string_view name, V T::*member, UnionSchema<V>&& schema,
                      Missing missing = Missing::kRefuse) = delete;

  // A key whose value, whatever it is, is checked for well-formed JSON and
  // discarded. By default it may be missing.
  RecordSchema& skip(std::string_view name, Missing missing = Missing::kDefault) {
    return add(name,
               missing == Missing::kDefault ? json_detail::Presence::kDefault : json_detail::Presence::kRequired,
               [](json_detail::Parser& p, void*) { return p.skip_value(); });
  }

  [[nodiscard]] const json_detail::RecordDesc& desc() const { return desc_; }

 private:
  RecordSchema& add(std::string_view name, json_detail::Presence presence,
                    std::function<bool(json_detail::Parser&, void*)> read) {
    if (desc_.fields.size() >= 64) std::abort();  // a schema error, found at start
    desc_.fields.push_back({name, presence, std::move(read)});
    return *this;
  }

  json_detail::RecordDesc desc_;
};

// A union of record types V = std::variant<A, B, …> tagged by a key ("type"),
// which may stand in any position of the object and must be given exactly
// once. The alternative's record reads the object's other keys under its own
// rules. The array form is not read.
template <class V>
class UnionSchema {
 public:
  explicit UnionSchema(std::string expecting, std::string_view tag = "type") {
    desc_.expecting = std::move(expecting);
    desc_.tag = tag;
  }

  // The tag must not be a field name of the alternative's record.
  template <class A>
  UnionSchema& alternative(std::string_view name, RecordSchema<A>&& schema) = delete;
  template <class A>
  UnionSchema& alternative(std::string_view name, const RecordSchema<A>& schema) {
    desc_.alternatives.push_back({name, &schema.desc(), [](void* member) -> void* {
                                    return &static_cast<V*>(member)->template emplace<A>();
                                  }});
    return *this;
  }

  [[nodiscard]] const json_detail::UnionDesc& desc() const { return desc_; }

 private:
  json_detail::UnionDesc desc_;
};

// Reads the text as one record of type T. JsonText members may view `text`.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_json(std::string_view text, const RecordSchema<T>& schema) {
  T value{};
  if (auto done = json_detail::read_document(text, schema.desc(), &value); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::expected<T, JsonError>(std::move(value));
}

// A request body: one immutable buffer, collected once and shared by
// everything that reads it.
using SharedBody = std::shared_ptr<const std::string>;

// A record read from a shared body, holding that body: its JsonText views
// stay valid for as long as the BodyRecord lives, wherever it is moved (into
// blocking work, say), and nothing is copied out of the body.
template <class T>
class BodyRecord {
 public:
  BodyRecord(SharedBody body, T record) : body_(std::move(body)), record_(std::move(record)) {}

  [[nodiscard]] T& operator*() { return record_; }
  [[nodiscard]] const T& operator*() const { return record_; }
  [[nodiscard]] T* operator->() { return &record_; }
  [[nodiscard]] const T* operator->() const { return &record_; }
  [[nodiscard]] const SharedBody& body() const { return body_; }

 private:
  SharedBody body_;
  T record_;
};

// Reads a shared body as one record of type T; no body reads as empty text.
template <class T>
[[nodiscard]] std::expected<BodyRecord<T>, JsonError> read_json_body(SharedBody body,
                                                                     const RecordSchema<T>& schema) {
  const std::string_view text = body ? std::string_view(*body) : std::string_view();
  auto read = read_json(text, schema);
  if (!read) return std::unexpected(std::move(read.error()));
  return BodyRecord<T>(std::move(body), std::move(*read));
}

// Checks that the text is one well-formed JSON value within the nesting
// limit, with the same messages as read_json.
[[nodiscard]] std::expected<void, JsonError> check_json_syntax(std::string_view text);

// Checks the text like check_json_syntax and answers the kind of its
// top-level value and what its "version" key holds. The token points into
// `text`.
[[nodiscard]] std::expected<JsonOutline, JsonError> scan_json_outline(std::string_view text);

}  // namespace kv
