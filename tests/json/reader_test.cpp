#include "json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv {
namespace {

// Record shapes like the ones the agent reads: a strict request record, one
// with an optional key, one with a single key, nested records with defaults
// and a discarded value, and a job-file record with a tagged union.

enum class Kind { kReceipt, kKitchen, kReport };
// Names pair with enumerators by position, so "kitchen" at index 1 reads as Kind::kKitchen. Both
// lists must keep the same order, and the same order shows up in the "unknown variant" message.
constexpr std::string_view kKindNames[] = {"receipt", "kitchen", "report"};

// Members carry defaults here, yet that does not make their keys optional: the schema decides, and
// for this record a body without "kind" is refused.
struct Receipt {
  std::string jobId;
  std::string png;
  std::uint32_t widthDots = 0;
  std::uint8_t copies = 0;
  bool cut = false;
  bool openDrawer = false;
  Kind kind = Kind::kReceipt;
};

// The order of the field calls is part of the expected results. It gives the order of names in the
// "unknown field" message and the meaning of each position in the array form, where
// ["j","A",576,1,true,false,"kitchen"] fills jobId first and kind last. The string passed to the
// constructor is quoted in messages such as "expected struct ReceiptRequest with 7 elements".
const RecordSchema<Receipt>& receipt_schema() {
  static const auto spec = RecordSchema<Receipt>("struct ReceiptRequest")
                               .field("jobId", &Receipt::jobId)
                               .field("png", &Receipt::png)
                               .field("widthDots", &Receipt::widthDots)
                               .field("copies", &Receipt::copies)
                               .field("cut", &Receipt::cut)
                               .field("openDrawer", &Receipt::openDrawer)
                               .field("kind", &Receipt::kind, kKindNames);
  return spec;
}

// An optional member needs no Missing::kDefault: {"jobId":"j"} and {"jobId":"j","pin":null} both
// read, and so does the one-element array ["j"]. The plain string jobId stays required.
struct Drawer {
  std::string jobId;
  std::optional<std::uint8_t> pin;
};

const RecordSchema<Drawer>& drawer_schema() {
  static const auto spec =
      RecordSchema<Drawer>("struct DrawerRequest").field("jobId", &Drawer::jobId).field("pin", &Drawer::pin);
  return spec;
}

// With a single required string, this is the smallest record for testing syntax and string faults.
// It also serves as the element type of the settings key list, under another schema.
struct Purge {
  std::string deviceId;
};

const RecordSchema<Purge>& purge_schema() {
  static const auto spec = RecordSchema<Purge>("struct PurgeRequest").field("deviceId", &Purge::deviceId);
  return spec;
}

// Exists for the 64-bit limit: 18446744073709551615 is accepted, and one more is refused with its
// digits quoted in full.
struct Big {
  std::uint64_t at = 0;
};

const RecordSchema<Big>& big_schema() {
  static const auto spec = RecordSchema<Big>("struct Big").field("at", &Big::at);
  return spec;
}

enum class Parity { kNone, kEven, kOdd };
// Same positional pairing as kKindNames: index 2, "odd", reads as Parity::kOdd.
constexpr std::string_view kParityNames[] = {"none", "even", "odd"};

// The initialisers are what a body gets when it leaves out a key marked Missing::kDefault. The
// tests check 80 and true, so changing them here changes expected values below.
struct ReceiptRole {
  std::optional<std::string> deviceId;
  std::uint32_t paperMm = 80;
  bool cut = true;
};

// Parity defaults to kEven, which is not the first enumerator, so a test can tell this default
// from a zero-initialised value.
struct ScaleRole {
  Parity parity = Parity::kEven;
  std::uint8_t dataBits = 7;
};

struct Roles {
  ReceiptRole receipt;
  ScaleRole scale;
};

// A null or absent version leaves the optional empty, while roles has no default in the schema and
// must be present, even if only as {}.
struct Update {
  std::optional<std::uint32_t> version;
  Roles roles;
};

// Both the request form and the settings form build their receipt role here, so the two share
// names, order and defaults and differ in the rules passed in. It returns by value, and each
// caller keeps its own static copy.
RecordSchema<ReceiptRole> make_receipt_role_schema(RecordRules rules) {
  return RecordSchema<ReceiptRole>("struct ReceiptRole", rules)
      .field("deviceId", &ReceiptRole::deviceId)
      .field("paperMm", &ReceiptRole::paperMm, Missing::kDefault)
      .field("cut", &ReceiptRole::cut, Missing::kDefault);
}

// The request form: strict at every level.
const RecordSchema<Update>& update_schema() {
  // Inner schemas are built before the outer ones that take them. As function-local statics they
  // are destroyed in reverse order, so an inner schema outlives any outer one built from it.
  static const auto scale = RecordSchema<ScaleRole>("struct ScaleRole")
                                .field("parity", &ScaleRole::parity, kParityNames, Missing::kDefault)
                                .field("dataBits", &ScaleRole::dataBits, Missing::kDefault);
  // Empty braces select the default rules, under which unknown and repeated keys are refused and
  // the array form is accepted.
  static const auto receipt = make_receipt_role_schema({});
  static const auto roles = RecordSchema<Roles>("struct Roles")
                                .field("receipt", &Roles::receipt, receipt, Missing::kDefault)
                                .field("scale", &Roles::scale, scale, Missing::kDefault);
  // A skipped key is known but has no member. Its value may be any well-formed JSON, and it may be
  // absent, but repeating it is still refused. It also holds a place in the array form: [1] is
  // told that 3 elements are expected, while [1, {"receipt": {}}] passes because the missing third
  // one is the skipped key.
  static const auto spec = RecordSchema<Update>("struct ConfigUpdate")
                               .field("version", &Update::version)
                               .field("roles", &Update::roles, roles)
                               .skip("pairedKeys");
  return spec;
}

// The settings-file form: unknown keys skipped at the top level but refused
// inside the roles; a repeated key takes its later value.
struct Settings {
  Roles roles;
  std::vector<Purge> keys;
};

// Three sets of behaviour meet in this schema: the top level and the key entries skip what they do
// not know, the roles refuse it, and all of them let a repeated key replace the earlier one.
const RecordSchema<Settings>& settings_schema() {
  constexpr RecordRules kLater{UnknownKeys::kRefuse, RepeatedKeys::kLaterWins, ArrayForm::kAccept};
  constexpr RecordRules kLaterSkip{UnknownKeys::kSkip, RepeatedKeys::kLaterWins, ArrayForm::kAccept};
  static const auto receipt = make_receipt_role_schema(kLater);
  // Only "receipt" is registered, so in this form "scale" counts as an unknown key and is refused,
  // and the scale member of Roles keeps its initial values.
  static const auto roles =
      RecordSchema<Roles>("struct Roles", kLater).field("receipt", &Roles::receipt, receipt, Missing::kDefault);
  static const auto key = RecordSchema<Purge>("struct Key", kLaterSkip).field("deviceId", &Purge::deviceId);
  // "version" is listed as skipped although unknown keys are skipped here anyway; the settings
  // record has no member to receive it.
  static const auto spec = RecordSchema<Settings>("struct Settings", kLaterSkip)
                               .skip("version")
                               .field("roles", &Settings::roles, roles, Missing::kDefault)
                               .field("keys", &Settings::keys, key, Missing::kDefault);
  return spec;
}

// One alternative of the tagged union. The "type" key that selects it is read by the union schema
// and has no member here.
struct ReceiptJob {
  std::uint32_t widthDots = 0;
  std::uint8_t copies = 0;
  Kind kind = Kind::kReceipt;
};
struct DrawerJob {
  std::uint8_t pin = 0;
};
using JobSpec = std::variant<ReceiptJob, DrawerJob>;

// If "spec" could be left out, the variant would silently hold a default ReceiptJob; the schema
// therefore leaves it required. The error and attempts keys may be absent.
struct Job {
  std::string jobId;
  JobSpec spec;
  std::optional<std::string> error;
  std::uint32_t attempts = 0;
};

const RecordSchema<Job>& job_schema() {
  // Skipping unknown keys goes together with refusing repeated known ones. A body may repeat
  // "unknown" freely, but a second "spec" is a duplicate field. The array form is refused as well,
  // unlike in the request records.
  constexpr RecordRules kSkip{UnknownKeys::kSkip, RepeatedKeys::kRefuse, ArrayForm::kRefuse};
  static const auto receipt = RecordSchema<ReceiptJob>("struct Receipt", kSkip)
                                  .field("widthDots", &ReceiptJob::widthDots)
                                  .field("copies", &ReceiptJob::copies)
                                  .field("kind", &ReceiptJob::kind, kKindNames);
  static const auto drawer = RecordSchema<DrawerJob>("struct Drawer", kSkip).field("pin", &DrawerJob::pin);
  // Each alternative ties a "type" value to the schema for the remaining keys. Those values are
  // matched with exact case, so "Drawer" is refused, and the message lists them in the order given
  // here.
  static const auto spec_union = UnionSchema<JobSpec>("internally tagged enum JobSpec")
                                     .alternative("receipt", receipt)
                                     .alternative("drawer", drawer);
  // The jobId and spec keys are required, error may be absent because it is optional, and attempts
  // falls back to 0 through Missing::kDefault.
  static const auto spec = RecordSchema<Job>("struct JobMeta", kSkip)
                               .field("jobId", &Job::jobId)
                               .field("spec", &Job::spec, spec_union)
                               .field("error", &Job::error)
                               .field("attempts", &Job::attempts, Missing::kDefault);
  return spec;
}

// Lets a plain table row name its schema. The schemas have different types, so they could not
// share one column; a new shape also needs a branch in the switch that maps it to its schema.
enum class Shape { kReceipt, kDrawer, kPurge, kBig, kUpdate, kSettings, kJob };

// Throws away the record and keeps only success or the reason text. Tests that care about stored
// values call read_json directly instead.
template <class T>
std::string outcome(std::string_view body, const RecordSchema<T>& spec) {
  auto read = read_json(body, spec);
  return read ? "ok" : read.error().text();
}

std::string outcome(Shape shape, std::string_view body) {
  switch (shape) {
    case Shape::kReceipt: return outcome(body, receipt_schema());
    case Shape::kDrawer: return outcome(body, drawer_schema());
    case Shape::kPurge: return outcome(body, purge_schema());
    case Shape::kBig: return outcome(body, big_schema());
    case Shape::kUpdate: return outcome(body, update_schema());
    case Shape::kSettings: return outcome(body, settings_schema());
    case Shape::kJob: return outcome(body, job_schema());
  }
  // Reached only for a value outside the enumerators. The mark matches no expected text in the
  // table, so such a row would fail rather than pass by accident.
  return "?";
}

// Builds levels opening brackets, the inner text and as many closing ones: nested(2, "1") gives
// [[1]]. An enclosing object adds one level more, which the depth cases have to count.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

constexpr std::string_view kGoodReceipt =
    R"({"jobId":"j","png":"AA==","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"})";

struct Case {
  Shape shape;
  std::string body;
  std::string expected;  // "ok" or the whole reason text
};

// Body → exact reason. Positions: syntax faults name the offending byte,
// value faults the value's first byte, key faults the key's opening quote,
// missing fields and short arrays the closing bracket, EOF the byte after
// the end.
const std::vector<Case>& cases() {
  // clang-format off
  static const std::vector<Case> table = {
      // The body as a whole and white space.
      {Shape::kReceipt, "", "EOF while parsing a value at line 1 column 1"},
      {Shape::kReceipt, " \t\r\n ", "EOF while parsing a value at line 2 column 2"},
      {Shape::kReceipt, std::string(kGoodReceipt) + " \t\r\n", "ok"},
      {Shape::kPurge, R"({"deviceId":"a"} {})", "trailing characters at line 1 column 18"},
      {Shape::kPurge, R"({"deviceId":"a"}x)", "trailing characters at line 1 column 17"},
      {Shape::kPurge, "\f{\"deviceId\":\"a\"}", "expected value at line 1 column 1"},
      {Shape::kPurge, "{\"deviceId\":\"a\"}\v", "trailing characters at line 1 column 17"},
      {Shape::kPurge, "\xEF\xBB\xBF{\"deviceId\":\"a\"}", "expected value at line 1 column 1"},
      {Shape::kPurge, "{\n  \"deviceId\": \"a\",\n  \"x\": 1\n}",
       "unknown field `x`, expected `deviceId` at line 3 column 3"},
      {Shape::kPurge, "{\n\"deviceId\":\n\n   tru }", "expected ident at line 4 column 7"},
      {Shape::kPurge, "{\"deviceId\":\"a\"", "EOF while parsing an object at line 1 column 16"},
      {Shape::kPurge, "{\"deviceId\":\"a", "EOF while parsing a string at line 1 column 15"},
      {Shape::kPurge, "{\"deviceId\" \"a\"}", "expected `:` at line 1 column 13"},
      {Shape::kPurge, "{\"deviceId\":\"a\" \"b\"}", "expected `,` or `}` at line 1 column 17"},
      {Shape::kPurge, "{\"deviceId\":\"a\",}", "trailing comma at line 1 column 17"},
      {Shape::kPurge, "{deviceId:1}", "key must be a string at line 1 column 2"},
      // Strings: escapes, control characters, UTF-8.
      {Shape::kPurge, R"({"deviceId":"a\qb"})", "invalid escape at line 1 column 15"},
      {Shape::kPurge, R"({"deviceId":"\u12G4"})", "invalid escape at line 1 column 14"},
      {Shape::kPurge, "{\"deviceId\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {Shape::kPurge, "{\"deviceId\":\"a\xC3\"}", "invalid unicode code point at line 1 column 15"},
      {Shape::kPurge, "{\"deviceId\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 14"},
      {Shape::kPurge, "{\"deviceId\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 14"},
      {Shape::kPurge, R"({"deviceId":"\ud83d"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {Shape::kPurge, R"({"deviceId":"\ude00"})", "invalid unicode code point at line 1 column 14"},
      {Shape::kPurge, R"({"deviceId":"\ud83d\ude00 ó \" \\ \/ \b\f\n\r\t \u00f3"})", "ok"},
      {Shape::kPurge, R"({"devic\u0065Id":"a"})", "ok"},
      // Keys: unknown (lists of one, two and seven names), repeated, missing.
      {Shape::kPurge, R"({"deviceid":"a"})", "unknown field `deviceid`, expected `deviceId` at line 1 column 2"},
      {Shape::kDrawer, R"({"jobId":"j","x":1})", "unknown field `x`, expected `jobId` or `pin` at line 1 column 14"},
      {Shape::kReceipt, R"({"jobId":"j","size":1})",
       "unknown field `size`, expected one of `jobId`, `png`, `widthDots`, `copies`, `cut`, `openDrawer`, "
       "`kind` at line 1 column 14"},
      {Shape::kDrawer, R"({"jobId":"j","pin":null,"pin":2})", "duplicate field `pin` at line 1 column 25"},
      {Shape::kDrawer, R"({"jobId":"j","jobId":"j"})", "duplicate field `jobId` at line 1 column 14"},
      {Shape::kReceipt, R"({"jobId":"j","png":"A","widthDots":1,"copies":1,"cut":true,"openDrawer":true})",
       "missing field `kind` at line 1 column 77"},
      {Shape::kReceipt, R"({"jobId":"j","widthDots":1,"copies":1,"cut":true,"openDrawer":true})",
       "missing field `png` at line 1 column 67"},
      {Shape::kDrawer, R"({"jobId":"j"})", "ok"},
      {Shape::kDrawer, R"({"pin":null})", "missing field `jobId` at line 1 column 12"},
      // Integers.
      {Shape::kDrawer, R"({"jobId":"j","pin":255})", "ok"},
      {Shape::kDrawer, R"({"jobId":"j","pin":256})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":-0})", "invalid value: integer `-0`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":2.0})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":1e0})",
       "invalid type: floating point `1e0`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":"2"})", R"(invalid type: string "2", expected u8 at line 1 column 20)"},
      {Shape::kDrawer, R"({"jobId":"j","pin":true})", "invalid type: boolean `true`, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":[]})", "invalid type: sequence, expected u8 at line 1 column 20"},
      {Shape::kDrawer, R"({"jobId":"j","pin":02})", "invalid number at line 1 column 21"},
      {Shape::kDrawer, R"({"jobId":"j","pin":1.})", "invalid number at line 1 column 22"},
      {Shape::kDrawer, R"({"jobId":"j","pin":+1})", "expected value at line 1 column 20"},
      {Shape::kBig, R"({"at":18446744073709551615})", "ok"},
      {Shape::kBig, R"({"at":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 7"},
      {Shape::kBig, R"({"at":100000000000000000000})",
       "invalid value: integer `100000000000000000000`, expected u64 at line 1 column 7"},
      {Shape::kBig, R"({"at":1.5e12})", "invalid type: floating point `1.5e12`, expected u64 at line 1 column 7"},
      // Other scalars.
      {Shape::kPurge, R"({"deviceId":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {Shape::kPurge, R"({"deviceId":null})", "invalid type: null, expected a string at line 1 column 13"},
      {Shape::kPurge, R"({"deviceId":"a\"b"} )", "ok"},
      {Shape::kUpdate, R"({"roles":{"receipt":{"cut":1}}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {Shape::kUpdate, R"({"roles":{"receipt":{"deviceId":{}}}})",
       "invalid type: map, expected a string at line 1 column 33"},
      // Enumerated values.
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":"EVEN"}}})",
       "unknown variant `EVEN`, expected one of `none`, `even`, `odd` at line 1 column 29"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":{"even":null}}}})", "ok"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":{"EVEN":null}}}})",
       "unknown variant `EVEN`, expected one of `none`, `even`, `odd` at line 1 column 30"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":{"even":1}}}})", "expected value at line 1 column 37"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":{"even":null,"odd":null}}}})",
       "expected value at line 1 column 41"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":1}}})", "expected value at line 1 column 29"},
      {Shape::kUpdate, R"({"roles":{"scale":{"parity":null}}})", "expected value at line 1 column 29"},
      // Records: null, other kinds, the array form short and long.
      {Shape::kUpdate, "null", "invalid type: null, expected struct ConfigUpdate at line 1 column 1"},
      {Shape::kUpdate, R"({"roles":null})", "invalid type: null, expected struct Roles at line 1 column 10"},
      {Shape::kUpdate, R"({"roles":{"receipt":null}})",
       "invalid type: null, expected struct ReceiptRole at line 1 column 21"},
      {Shape::kUpdate, R"("roles")", R"(invalid type: string "roles", expected struct ConfigUpdate at line 1 column 1)"},
      {Shape::kUpdate, R"({"roles":{},"pairedKeys":[[{"a":[1,{}]}]]})", "ok"},
      {Shape::kUpdate, R"({"pairedKeys":{}})", "missing field `roles` at line 1 column 17"},
      {Shape::kUpdate, R"({"roles":{},"pairedKeys":1,"pairedKeys":2})",
       "duplicate field `pairedKeys` at line 1 column 28"},
      {Shape::kUpdate, R"([1, {"receipt": {}}])", "ok"},
      {Shape::kUpdate, R"([1, {"receipt": [null, 58]}, null])", "ok"},
      {Shape::kUpdate, "[1]", "invalid length 1, expected struct ConfigUpdate with 3 elements at line 1 column 3"},
      {Shape::kUpdate, "[]", "invalid length 0, expected struct ConfigUpdate with 3 elements at line 1 column 2"},
      {Shape::kUpdate, R"([1, {}, null, 5, 6])",
       "invalid length 5, expected struct ConfigUpdate with 3 elements at line 1 column 15"},
      {Shape::kDrawer, R"(["j", null])", "ok"},
      {Shape::kDrawer, R"(["j"])", "ok"},
      {Shape::kPurge, "[]", "invalid length 0, expected struct PurgeRequest with 1 element at line 1 column 2"},
      {Shape::kReceipt, R"(["j","A",576,1,true,false])",
       "invalid length 6, expected struct ReceiptRequest with 7 elements at line 1 column 26"},
      {Shape::kReceipt, R"(["j","A",576,1,true,false,"kitchen"])", "ok"},
      {Shape::kDrawer, R"(["j",1,])", "trailing comma at line 1 column 8"},
      // Depth: 127 levels pass, the 128th is refused, also inside a
      // discarded value.
      {Shape::kUpdate, R"({"roles":{},"pairedKeys":)" + nested(126) + "}", "ok"},
      {Shape::kUpdate, R"({"roles":{},"pairedKeys":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 152"},
      {Shape::kUpdate, R"({"roles":{},"x":)" + nested(130) + "}",
       "unknown field `x`, expected one of `version`, `roles`, `pairedKeys` at line 1 column 13"},
      {Shape::kSettings, R"({"x":)" + nested(126) + "}", "ok"},
      {Shape::kSettings, R"({"x":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  // clang-format on
  return table;
}

TEST(JsonReader, EveryBodyGetsItsExactReason) {
  for (const auto& c : cases()) {
    // Failures print the body, since many rows share one shape and the reason alone would not tell
    // them apart.
    EXPECT_EQ(outcome(c.shape, c.body), c.expected) << c.body;
  }
}

TEST(JsonReader, ValuesLandInTheirMembers) {
  const auto read = read_json(
      R"({"kind":{"kitchen":null},"jobId":"a\u00f3\ud83d\ude00","png":"QUJD","widthDots":576,)"
      R"("copies":5,"cut":false,"openDrawer":true})",
      receipt_schema());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->jobId, "a\xC3\xB3\xF0\x9F\x98\x80");
  EXPECT_EQ(read->png, "QUJD");
  EXPECT_EQ(read->widthDots, 576u);
  EXPECT_EQ(read->copies, 5);
  EXPECT_FALSE(read->cut);
  EXPECT_TRUE(read->openDrawer);
  EXPECT_EQ(read->kind, Kind::kKitchen);
}

TEST(JsonReader, MissingKeysTakeTheirDefaultsAndNullUnsetsOptionals) {
  // The receipt role is absent altogether, so its own defaults show through. In the scale role
  // only parity is missing, and it stays at kEven beside the dataBits value that was given.
  const auto read = read_json(R"({"version":null,"roles":{"scale":{"dataBits":8}}})", update_schema());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->version.has_value());
  EXPECT_FALSE(read->roles.receipt.deviceId.has_value());
  EXPECT_EQ(read->roles.receipt.paperMm, 80u);
  EXPECT_TRUE(read->roles.receipt.cut);
  EXPECT_EQ(read->roles.scale.parity, Parity::kEven);
  EXPECT_EQ(read->roles.scale.dataBits, 8);

  // The array form may stop early when the remaining fields have defaults. Here ["win:A", 58]
  // fills deviceId and paperMm by position, and cut keeps true.
  const auto array = read_json(R"([1, {"receipt": ["win:A", 58]}])", update_schema());
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->version, 1u);
  EXPECT_EQ(array->roles.receipt.deviceId, "win:A");
  EXPECT_EQ(array->roles.receipt.paperMm, 58u);
  EXPECT_TRUE(array->roles.receipt.cut);
}

TEST(JsonReader, SettingsFormSkipsUnknownTopKeysAndTakesTheLaterValue) {
  // The earlier "paperMm" is not a number: only the later value counts. A
  // repeated record is replaced whole, so "cut" goes back to its default.
  const auto read = read_json(
      R"({"extra":{"a":[1,2]},"roles":{"receipt":{"cut":false,"paperMm":"x","paperMm":58},)"
      R"("receipt":{"paperMm":"y","paperMm":60}},"keys":[{"deviceId":"a","more":1},{"deviceId":"b"}],"version":7})",
      settings_schema());
  ASSERT_TRUE(read) << read.error().text();
  // Two levels of replacement are at work. Within the first receipt 58 would replace "x", then the
  // second receipt replaces the first, and within it 60 replaces "y".
  EXPECT_EQ(read->roles.receipt.paperMm, 60u);
  EXPECT_TRUE(read->roles.receipt.cut);
  // The extra "more" key in the first entry is skipped, since key entries use the lenient rules,
  // and the entries keep their order from the body.
  ASSERT_EQ(read->keys.size(), 2u);
  EXPECT_EQ(read->keys[0].deviceId, "a");
  EXPECT_EQ(read->keys[1].deviceId, "b");

  // The same document refuses unknown keys inside the roles.
  EXPECT_EQ(outcome(R"({"roles":{"receipt":{"paper":58}}})", settings_schema()),
            "unknown field `paper`, expected one of `deviceId`, `paperMm`, `cut` at line 1 column 22");
  // The message offers only `receipt` because the settings form registers no other role. The key's
  // opening quote is the 11th byte.
  EXPECT_EQ(outcome(R"({"roles":{"printer":{}}})", settings_schema()),
            "unknown field `printer`, expected `receipt` at line 1 column 11");
  // A later value that is wrong is still refused, and so is bad JSON in an
  // earlier one.
  EXPECT_EQ(outcome(R"({"roles":{"receipt":{"paperMm":58,"paperMm":-5}}})", settings_schema()),
            "invalid value: integer `-5`, expected u32 at line 1 column 45");
  // An earlier value that will be replaced may have the wrong type, but it must still be
  // well-formed. The array opens at column 32, so its second comma, where a value should stand, is
  // at column 35.
  EXPECT_EQ(outcome(R"({"roles":{"receipt":{"paperMm":[1,,],"paperMm":5}}})", settings_schema()),
            "expected value at line 1 column 35");
}

TEST(JsonReader, TaggedUnionFindsTheTypeInAnyPosition) {
  const auto read = read_json(
      R"({"spec":{"copies":2,"extra":{},"kind":"report","widthDots":384,"type":"receipt"},)"
      R"("jobId":"j","unknown":[1],"unknown":2})",
      job_schema());
  ASSERT_TRUE(read) << read.error().text();
  const auto* receipt = std::get_if<ReceiptJob>(&read->spec);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->widthDots, 384u);
  EXPECT_EQ(receipt->copies, 2);
  EXPECT_EQ(receipt->kind, Kind::kReport);
  EXPECT_FALSE(read->error.has_value());
  EXPECT_EQ(read->attempts, 0u);

  const auto drawer = read_json(R"({"jobId":"j","spec":{"type":"drawer","pin":5},"error":"sin papel"})",
                                job_schema());
  ASSERT_TRUE(drawer) << drawer.error().text();
  EXPECT_EQ(std::get<DrawerJob>(drawer->spec).pin, 5);
  EXPECT_EQ(drawer->error, "sin papel");

  // clang-format off
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"jobId":"j","spec":{"pin":5}})", "missing field `type` at line 1 column 29"},
      {R"({"jobId":"j","spec":{"type":"drawer","pin":5,"type":"drawer"}})",
       "duplicate field `type` at line 1 column 46"},
      {R"({"jobId":"j","spec":{"pin":5,"type":"Drawer"}})",
       "unknown variant `Drawer`, expected `receipt` or `drawer` at line 1 column 37"},
      {R"({"jobId":"j","spec":{"type":3}})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 29"},
      {R"({"jobId":"j","spec":{"type":"drawer"}})", "missing field `pin` at line 1 column 37"},
      {R"({"jobId":"j","spec":{"type":"receipt","widthDots":1,"copies":256,"kind":"receipt"}})",
       "invalid value: integer `256`, expected u8 at line 1 column 62"},
      {R"({"jobId":"j","spec":null})", "invalid type: null, expected internally tagged enum JobSpec at line 1 column 21"},
      {R"({"jobId":"j","spec":["drawer",2]})",
       "invalid type: sequence, expected internally tagged enum JobSpec at line 1 column 21"},
      {R"({"jobId":"j","spec":{"type":"drawer","pin":2},"spec":{"type":"drawer","pin":2}})",
       "duplicate field `spec` at line 1 column 47"},
      {R"({"jobId":"j","spec":{"type":"drawer","pin":2}} x)", "trailing characters at line 1 column 48"},
      {R"(["j",{"type":"drawer","pin":2}])", "invalid type: sequence, expected struct JobMeta at line 1 column 1"},
  };
  // clang-format on
  for (const auto& [body, reason] : refused) EXPECT_EQ(outcome(body, job_schema()), reason) << body;
}

// Strings are scanned in blocks of up to 128 bytes; a special byte must be
// found wherever it falls, also in the tail after the last whole block.
TEST(JsonReader, SpecialBytesAreFoundAtEveryOffsetOfLongStrings) {
  const std::string head = R"({"deviceId":")";
  for (std::size_t length = 0; length < 300; length += 7) {
    for (std::size_t k = 0; k <= length; ++k) {
      std::string run(length, 'a');
      const std::string where = std::to_string(head.size() + k + 1);

      auto escaped = run;
      escaped.insert(k, "\\n");
      auto read = read_json(head + escaped + R"("})", purge_schema());
      ASSERT_TRUE(read) << length << " " << k;
      EXPECT_EQ(read->deviceId, std::string(run).insert(k, "\n"));

      auto accented = run;
      accented.insert(k, "\xC3\xB3");
      read = read_json(head + accented + R"("})", purge_schema());
      ASSERT_TRUE(read) << length << " " << k;
      EXPECT_EQ(read->deviceId, accented);

      for (const std::string bad : {"\x1F", "\x80", "\x7F\xFF"}) {
        auto broken = run;
        broken.insert(k, bad);
        const auto refused = outcome(head + broken + R"("})", purge_schema());
        if (bad == "\x7F\xFF") {
          ASSERT_EQ(refused,
                    "invalid unicode code point at line 1 column " + std::to_string(head.size() + k + 2));
        } else if (bad == "\x80") {
          ASSERT_EQ(refused, "invalid unicode code point at line 1 column " + where);
        } else {
          ASSERT_EQ(refused,
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + where);
        }
      }
      ASSERT_EQ(outcome(head + run, purge_schema()),
                "EOF while parsing a string at line 1 column " + std::to_string(head.size() + length + 1));
    }
  }
}

// Files take an enumeration by its name only; request records also take
// the one-key object. The same value under both rules:
TEST(JsonReader, TheOneKeyEnumFormIsTheSchemasChoice) {
  struct Scale {
    Parity parity = Parity::kEven;
  };
  constexpr RecordRules kNameOnly{UnknownKeys::kRefuse, RepeatedKeys::kRefuse, ArrayForm::kAccept,
                                  EnumForm::kNameOnly};
  static const auto name_only =
      RecordSchema<Scale>("struct ScaleRole", kNameOnly).field("parity", &Scale::parity, kParityNames);
  static const auto either =
      RecordSchema<Scale>("struct ScaleRole").field("parity", &Scale::parity, kParityNames);
  EXPECT_EQ(read_json(R"({"parity":{"odd":null}})", either).value().parity, Parity::kOdd);
  EXPECT_EQ(outcome(R"({"parity":{"odd":null}})", name_only), "expected value at line 1 column 11");
  EXPECT_EQ(read_json(R"({"parity":"odd"})", name_only).value().parity, Parity::kOdd);
}

// Unlike Receipt, which copies its png into a std::string, this record holds a JsonText that can
// refer to the body. Whoever keeps such a record must keep the body alive too.
struct Image {
  std::string jobId;
  JsonText png;
};

const RecordSchema<Image>& image_schema() {
  static const auto schema =
      RecordSchema<Image>("struct Image").field("jobId", &Image::jobId).field("png", &Image::png);
  return schema;
}

TEST(JsonReader, TextWithoutEscapesIsAViewIntoTheBody) {
  // The body is a named variable because plain.png points into it; it has to outlive every use of
  // that view.
  const std::string body = R"({"jobId":"j","png":"QUJD"})";
  const auto plain = read_json(body, image_schema()).value();
  EXPECT_TRUE(plain.png.is_view());
  // Equal addresses show that the text was neither copied nor moved: the view starts at the first
  // byte after the opening quote.
  EXPECT_EQ(plain.png.view().data(), body.data() + body.find("QUJD"));

  const auto escaped = read_json(R"({"jobId":"j","png":"QU\/JD"})", image_schema()).value();
  // With \/ in the body, the decoded text is one byte shorter than its source and no stretch of
  // the body equals it, so the value has to own its text.
  EXPECT_FALSE(escaped.png.is_view());
  EXPECT_EQ(escaped.png, "QU/JD");
  // The type check is the same as for an ordinary string member, with the same wording.
  EXPECT_EQ(outcome(R"({"jobId":"j","png":7})", image_schema()),
            "invalid type: integer `7`, expected a string at line 1 column 20");
}

TEST(JsonReader, BodyRecordKeepsItsBodyAlive) {
  auto body = std::make_shared<const std::string>(R"({"jobId":"j","png":")" + std::string(4096, 'A') + R"("})");
  auto read = read_json_body(body, image_schema());
  ASSERT_TRUE(read) << read.error().text();
  body.reset();
  // The record was moved out; the view still points into the live body.
  BodyRecord<Image> moved = std::move(*read);
  EXPECT_EQ(moved->png.view(), std::string(4096, 'A'));
  EXPECT_EQ(moved->png.view().data(), moved.body()->data() + 20);

  EXPECT_EQ(read_json_body(nullptr, image_schema()).error().text(),
            "EOF while parsing a value at line 1 column 1");
}

// Offset counts bytes from 0 over the whole text, while line and column count from 1. The value 1
// is at offset 11; the second line starts at offset 2, so its column is 11 - 2 + 1 = 10. The
// message leaves out the position, which text() adds in the other tests.
TEST(JsonReader, ErrorKeepsMessageAndPositionApart) {
  const auto read = read_json("{\n\"jobId\": 1}", drawer_schema());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read.error().offset, 11u);
  EXPECT_EQ(read.error().line, 2u);
  EXPECT_EQ(read.error().column, 10u);
}

// Checks the grammar alone, with no schema, yet shares the wording, the positions and the depth
// limit with the record reader.
TEST(JsonSyntax, CheckGivesTheReaderMessages) {
  EXPECT_TRUE(check_json_syntax(" [1, -0.5e+3, \"\\u00e9\", {\"a\": [true, false, null]}] "));
  // No object encloses the brackets here, so all 127 levels are available to them; one more
  // bracket is refused at column 128, the byte that opens the level too many.
  EXPECT_TRUE(check_json_syntax(nested(127)));
  // Input that stops short gets different reasons: "nul" could still become a literal and counts
  // as an end of file, while a lone "-" is an invalid number, reported just after the sign.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"-", "invalid number at line 1 column 2"},
  };
  for (const auto& [text, reason] : refused) {
    const auto checked = check_json_syntax(text);
    // Must stop the test on success, because the next line reads the error, which exists only on a
    // failed check.
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().text(), reason) << text;
  }
}

// The outline finds the version without any schema, so a caller can tell a newer document from a
// current one even when its other content would not fit a record.
TEST(JsonOutline, TellsTheTopLevelKindAndTheVersion) {
  struct OutlineCase {
    std::string text;
    JsonKind kind;
    VersionKind version;
    std::string token;
  };
  // The token is the raw source text: a string keeps its quotes, and 1.0 and 1e0 stay as written
  // and count as kOther although they equal 1. The 24-digit number is beyond 64 bits and still
  // ranks as kNewer. Of two version keys the later one counts, so 3 followed by 1 gives kOne, and
  // a version nested inside roles is ignored.
  const std::vector<OutlineCase> table = {
      {"{}", JsonKind::kObject, VersionKind::kMissing, ""},
      {R"({"version": 1, "roles": {}})", JsonKind::kObject, VersionKind::kOne, "1"},
      {R"({"version": 2})", JsonKind::kObject, VersionKind::kNewer, "2"},
      {R"({"version": 123456789012345678901234})", JsonKind::kObject, VersionKind::kNewer,
       "123456789012345678901234"},
      {R"({"version": 0})", JsonKind::kObject, VersionKind::kOther, "0"},
      {R"({"version": -1})", JsonKind::kObject, VersionKind::kOther, "-1"},
      {R"({"version": 1.0})", JsonKind::kObject, VersionKind::kOther, "1.0"},
      {R"({"version": 1e0})", JsonKind::kObject, VersionKind::kOther, "1e0"},
      {R"({"version": "1"})", JsonKind::kObject, VersionKind::kOther, R"("1")"},
      {R"({"version": 3, "version": 1})", JsonKind::kObject, VersionKind::kOne, "1"},
      {R"({"roles": {"version": 2}})", JsonKind::kObject, VersionKind::kMissing, ""},
      {"[]", JsonKind::kArray, VersionKind::kMissing, ""},
      {"5", JsonKind::kNumber, VersionKind::kMissing, ""},
      {"null", JsonKind::kNull, VersionKind::kMissing, ""},
  };
  for (const auto& c : table) {
    const auto outline = scan_json_outline(c.text);
    // The text is printed along with the reason, and the test stops here on a refusal because the
    // following checks read the outline.
    ASSERT_TRUE(outline) << c.text << ": " << outline.error().text();
    EXPECT_EQ(outline->kind, c.kind) << c.text;
    EXPECT_EQ(outline->version, c.version) << c.text;
    EXPECT_EQ(outline->version_token, c.token) << c.text;
  }
  // Finding the version does not end the scan: the rest of the document must be well-formed too,
  // and the closing bracket after the comma is refused at column 15.
  const auto bad = scan_json_outline("{\"version\": 2,}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 15");
}

}  // namespace
}  // namespace kv
