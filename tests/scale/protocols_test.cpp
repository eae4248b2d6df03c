// The scale frame parsers, protocol by protocol, as tables of frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scale/protocols.h"
#include "scale/test_bytes.h"

namespace kv {
namespace {

using test::bytes;

// Runs tables of input through the parsers, from single numbers and units up to whole receive
// buffers, and compares each result with the reading expected or with none. The text and frame
// helpers build the expected values, the same overloads compare them with a small tolerance, and
// the show overloads print a mismatch. Tables loop with EXPECT, so one bad row does not hide the
// rows after it. parse_decimal and the lists of weights are compared exactly instead.
constexpr auto kg = ScaleUnit::Kg;
constexpr auto lb = ScaleUnit::Lb;

// std::to_string prints six decimals, so two weights that differ by less look alike here even when
// same() rejects them.
std::string show(const std::optional<ScaleReading>& r) {
  if (!r) return "none";
  return std::to_string(r->weight) + " " + std::string(scale_unit_name(r->unit)) +
         (r->stable ? " stable" : " moving");
}

std::string show(const std::optional<PolledReading>& r) {
  if (!r) return "none";
  // Wrapping the inner reading in an optional selects the overload above; "(stated)" marks a line
  // that gave its own stability.
  return show(std::optional(r->reading)) + (r->stability_given ? " (stated)" : "");
}

// Two empty results are equal, and an empty one never equals a reading. The weight has a tolerance
// of 1e-9 because unit conversion may leave rounding error; unit and stability must match exactly.
bool same(const std::optional<ScaleReading>& a, const std::optional<ScaleReading>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return std::abs(a->weight - b->weight) < 1e-9 && a->unit == b->unit && a->stable == b->stable;
}

bool same(const std::optional<PolledReading>& a, const std::optional<PolledReading>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return same(a->reading, b->reading) && a->stability_given == b->stability_given;
}

// A text reading; `stated` tells whether the line gave its stability.
std::optional<PolledReading> text(double w, ScaleUnit u, bool stable, bool stated) {
  return PolledReading{{w, u, stable}, stated};
}
// For the parsers that return a plain ScaleReading, without the flag that says whether stability
// was stated.
std::optional<ScaleReading> frame(double w, ScaleUnit u, bool stable) { return ScaleReading{w, u, stable}; }

TEST(ReadingFromUnit, Table) {
  struct Case {
    double value;
    std::string unit;
    std::optional<ScaleReading> want;
  };
  // Grams become kilograms (1500 g is 1.5 kg) and ounces become pounds (16 oz is 1 lb). Case does
  // not matter, but the whole name must match: "Lbs" is accepted, "kgs" and "t" are not. An
  // infinite value is refused even with a good unit.
  const Case cases[] = {
      {1500, "g", frame(1.5, kg, true)},
      {1.5, "KG", frame(1.5, kg, true)},
      {2, "lb", frame(2, lb, true)},
      {2, "Lbs", frame(2, lb, true)},
      {16, "oz", frame(1, lb, true)},
      {1, "", std::nullopt},
      {1, "t", std::nullopt},
      {1, "kgs", std::nullopt},
      {std::numeric_limits<double>::infinity(), "kg", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(reading_from_unit(c.value, c.unit, true), c.want)) << c.value << " " << c.unit;
  }
}

TEST(ParseDecimal, Table) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1.250", 1.25}, {"1.", 1.0}, {".5", 0.5}, {" 12 ", 12.0}, {"\u00a07.5", 7.5},
      {".", {}},       {"", {}},    {"  ", {}},  {"1.2.3", {}},  {"1,5", {}},
      {"-1", {}},      {"+1", {}},  {"1e3", {}}, {"\uff11", {}}, {"0x10", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_decimal(in), want) << in;
}

TEST(ParseTextFrame, Table) {
  // 12 letters and spaces, 47 more spaces and the 5 of "1.5kg" make 64 bytes, the longest line
  // still accepted. One more space inside makes 65 and is refused, while a space after the end
  // does not count.
  const std::string pad64 = "gross weight" + std::string(47, ' ') + "1.5kg";
  const std::string pad65 = "gross weight" + std::string(48, ' ') + "1.5kg";
  ASSERT_EQ(pad64.size(), 64u);
  // ST or US at the start states the stability; without it a weight that is not negative counts as
  // stable but unstated, and an ST after the unit changes nothing. Known words such as Net or
  // Gross Weight may come first, but an unknown one like "Peso" refuses the line. OL refuses it
  // too, even when a weight follows.
  const std::pair<std::string, std::optional<PolledReading>> cases[] = {
      {"ST,GS,+  1.234kg", text(1.234, kg, true, true)},
      {"US,GS,-0.500 lb", text(-0.5, lb, false, true)},
      {"st,nt,+1.000kg", text(1, kg, true, true)},
      {"ST 0.750 kg", text(0.75, kg, true, true)},
      {"US 0.750 kg", text(0.75, kg, false, true)},
      {"  1.25 kg", text(1.25, kg, true, false)},
      {"Net: 2.500 lb", text(2.5, lb, true, false)},
      {"N.W. 1.5kg", text(1.5, kg, true, false)},
      {"Weight = 3.2 lbs", text(3.2, lb, true, false)},
      {"GROSS WEIGHT: 10 kg", text(10, kg, true, false)},
      {"*  1.000 kg", text(1, kg, true, false)},
      {"+ 2.0 kg", text(2, kg, true, false)},
      {"1.250 G", text(0.00125, kg, true, false)},
      {"16 oz", text(1, lb, true, false)},
      {"1.5 kg ST", text(1.5, kg, true, false)},
      {"\x02 1.5 kg\x03", text(1.5, kg, true, false)},
      {"\u00a0\u2003ST,GS,+1.000kg\u3000", text(1, kg, true, true)},
      {"\x02\u3000\x03", std::nullopt},
      // A negative weight is never stable, and says so.
      {"-0.250 kg", text(-0.25, kg, false, true)},
      {"ST,GS,-0.250 kg", text(-0.25, kg, false, true)},
      {"Gross Weight: -1.5 kg", text(-1.5, kg, false, true)},
      // The point of ".5" belongs to the number when no word precedes it.
      {".5 kg", text(0.5, kg, true, false)},
      {"= .5 kg", text(0.5, kg, true, false)},
      {pad64, text(1.5, kg, true, false)},
      {pad64 + " ", text(1.5, kg, true, false)},
      {pad65, std::nullopt},
      {"Peso: 1.5 kg", std::nullopt},
      {"GS 1.5 kg", std::nullopt},
      {"OL", std::nullopt},
      {"OL,GS,  9.999kg", std::nullopt},
      {"ol 1.0 kg", std::nullopt},
      {"1.250", std::nullopt},
      {"1.2.3 kg", std::nullopt},
      {"1,250 kg", std::nullopt},
      // With a prefix the weight follows the last comma; a comma right after
      // a digit is a decimal or thousands separator.
      {"ST,GS,+  1,250kg", std::nullopt},
      {"US,1,5kg", std::nullopt},
      {"ST,GS,+  1.2,kg", std::nullopt},
      {"ST", std::nullopt},
      {"kg", std::nullopt},
      {"+-1 kg", std::nullopt},
      {"1.5 kgs", std::nullopt},
      {"1.5 \xff kg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    const auto got = parse_text_frame(line);
    EXPECT_TRUE(same(got, want)) << "'" << line << "' gave " << show(got) << ", want " << show(want);
  }
}

TEST(ParseTextReadings, CompleteDropsOnlyTheLastPiece) {
  struct Case {
    std::string bytes;
    bool complete;
    std::vector<double> weights;
  };
  // The piece after the last line end is always dropped, as it may still be growing. Unless the
  // buffer is complete, the first piece goes too, since it may be the tail of a line: "5
  // kg\r\n1.000 kg\r\n1.0" gives 1.0 alone, or 5.0 and 1.0 when complete. A buffer that starts
  // with a line end loses just an empty piece, so its first weight stays.
  const Case cases[] = {
      {"5 kg\r\n1.000 kg\r\n1.0", false, {1.0}},
      {"5 kg\r\n1.000 kg\r\n1.0", true, {5.0, 1.0}},
      {"1.5 kg", false, {}},
      {"1.5 kg", true, {}},
      {"1.5 kg\n", true, {1.5}},
      {"1.5 kg\n", false, {}},
      {"\r\n1.0 kg\r\n$$##\r\n\r\n2.0 kg\r\n", false, {1.0, 2.0}},
      {"\x80\xfe\xff 7 kg\r\n2.5 kg\r\n", false, {2.5}},
      {"\x80\xfe\xff 7 kg\r\n2.5 kg\r\n", true, {7.0, 2.5}},
      {"x\r\n1.5\xff kg\r\n3 kg\r\n", false, {3.0}},
      {"\rST,GS,+1.1kg\rST,GS,+1.2kg\r", false, {1.1, 1.2}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> got;
    for (const auto& r : parse_text_readings(bytes(c.bytes), c.complete)) got.push_back(r.reading.weight);
    EXPECT_EQ(got, c.weights) << c.bytes << " complete=" << c.complete;
  }
}

TEST(ToledoFrame, Table) {
  // Without a point, the last three digits are decimals: "01234" is 1.234 and "012345" is 12.345.
  // A missing or unknown unit means pounds, so "01.234 kgs" is still 1.234 lb. After "?" comes a
  // status byte, and of those listed just 0x02 gives a stable zero. The row with a zero byte
  // passes its length, because a plain literal would end at that byte.
  const std::pair<std::string, std::optional<ScaleReading>> cases[] = {
      {"01.234", frame(1.234, lb, true)},
      {"01234", frame(1.234, lb, true)},
      {"12.345kg", frame(12.345, kg, true)},
      {"01.234 KG ", frame(1.234, kg, true)},
      {"012345", frame(12.345, lb, true)},
      {"01.234 kgs", frame(1.234, lb, true)},
      {"?\x02", frame(0, lb, true)},
      {"?\x03", frame(0, lb, false)},
      {"?\x12", frame(0, lb, false)},
      {"?\x22", frame(0, lb, false)},
      {std::string("?\x00", 2), frame(0, lb, false)},
      {"1.23", std::nullopt},
      {"0123456", std::nullopt},
      {"?", std::nullopt},
      {"", std::nullopt},
      {"01.2.34", std::nullopt},
      {" 01.234", std::nullopt},
      {"01234\xff", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    const auto got = parse_toledo_frame(bytes(body));
    EXPECT_TRUE(same(got, want)) << "'" << body << "' gave " << show(got);
  }
}

TEST(CasFrame, Table) {
  // Fields have fixed places: stability letter, sign, six characters of weight, then the unit. "S
  // 1.23kg" is one character short and is refused, while extra bytes after the unit are ignored.
  // "S- 0.500kg" says stable, yet a negative weight is reported as unstable.
  const std::pair<std::string, std::optional<ScaleReading>> cases[] = {
      {"S  1.234kg", frame(1.234, kg, true)},
      {"S- 0.500kg", frame(-0.5, kg, false)},
      {"U  1.234lb", frame(1.234, lb, false)},
      {"S 16.000oz", frame(1, lb, true)},
      {"S+1500.0 g", std::nullopt},
      {"S  1.234KGxx", frame(1.234, kg, true)},
      {"X  1.234kg", std::nullopt},
      {"S  1.23kg", std::nullopt},
      {"S  1,234kg", std::nullopt},
      {"S  1.234\xff\xfe", std::nullopt},
      {"S  1.2.4kg", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    const auto got = parse_cas_frame(bytes(body));
    EXPECT_TRUE(same(got, want)) << "'" << body << "' gave " << show(got);
  }
}

TEST(HidReport, Table) {
  using Report = std::vector<std::uint8_t>;
  // The first two rows hold the same five bytes with and without a leading report id and must give
  // the same reading. The next three change one byte of the first row: the same weight bytes then
  // read as an unstable -1.234, an unstable 1.234, or a stable zero. A report cut to four bytes
  // gives nothing.
  const std::pair<Report, std::optional<ScaleReading>> cases[] = {
      {{0x03, 0x04, 0x03, 0xFD, 0xD2, 0x04}, frame(1.234, kg, true)},
      {{0x04, 0x03, 0xFD, 0xD2, 0x04}, frame(1.234, kg, true)},
      {{0x03, 0x05, 0x03, 0xFD, 0xD2, 0x04}, frame(-1.234, kg, false)},
      {{0x03, 0x03, 0x03, 0xFD, 0xD2, 0x04}, frame(1.234, kg, false)},
      {{0x03, 0x02, 0x03, 0xFD, 0xD2, 0x04}, frame(0, kg, true)},
      {{0x04, 0x02, 0x00, 0xDC, 0x05}, frame(1.5, kg, true)},
      {{0x04, 0x0B, 0x00, 0x10, 0x00}, frame(1, lb, true)},
      {{0x04, 0x0C, 0x01, 0x03, 0x00}, frame(30, lb, true)},
      // A 16-byte read of a report with id 3: the bytes after the five are padding.
      {{0x03, 0x04, 0x03, 0xFD, 0xD2, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, frame(1.234, kg, true)},
      {{0x02, 0x04, 0x03, 0xFD, 0xD2, 0x04}, std::nullopt},
      {{0x04, 0x07, 0x00, 0x01, 0x00}, std::nullopt},
      {{0x06, 0x03, 0x00, 0x01, 0x00}, std::nullopt},
      {{0x01, 0x03, 0x00, 0x01, 0x00}, std::nullopt},
      {{0x04, 0x03, 0xFD, 0xD2}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [report, want] : cases) {
    const auto got = parse_hid_report(report);
    EXPECT_TRUE(same(got, want)) << testing::PrintToString(report) << " gave " << show(got);
  }
}

TEST(StxFrames, NewestParsableFrameWins) {
  struct Case {
    std::string bytes;
    // A plain function pointer, so one table can serve the three buffer parsers, which share this
    // signature.
    std::optional<ScaleReading> (*parser)(std::span<const std::uint8_t>);
    std::optional<ScaleReading> want;
  };
  // "\x02" stands in a literal of its own wherever a hex digit follows, because the escape would
  // swallow it: "\x0201" is one escape, and "bad" starts with a hex digit too. "\x02S" needs no
  // split. The newest frame that is both terminated and parsable wins, so "02.0" without its end
  // and "bad" with one both fall back to 01.000. CAS frames end with 0x03; a carriage return does
  // not end them.
  const Case cases[] = {
      {"\x02"
       "01.000\r\x02"
       "02.000\r",
       parse_toledo_buffer, frame(2, lb, true)},
      {"\x02"
       "01.000\r\x02"
       "02.0",
       parse_toledo_buffer, frame(1, lb, true)},  // newest unterminated
      {"\x02"
       "01.0\x02"
       "02.000\r",
       parse_toledo_buffer, frame(2, lb, true)},  // after an unterminated one
      {"\x02"
       "01.000\r\x02"
       "bad\r",
       parse_toledo_buffer, frame(1, lb, true)},
      {"noise\x02\x02"
       "03.000\rtail",
       parse_toledo_buffer, frame(3, lb, true)},
      {"\x02"
       "01.000",
       parse_toledo_buffer, std::nullopt},
      {"01.000\r", parse_toledo_buffer, std::nullopt},
      {"\x06\x02S  1.234kg\x03", parse_cas_buffer, frame(1.234, kg, true)},
      {"\x02S  1.000kg\x03\x02U  2.000kg", parse_cas_buffer, frame(1, kg, true)},
      {"\x02S  1.000kg\r", parse_cas_buffer, std::nullopt},
      {"3 kg\r\n4 kg\r\n5", parse_command_p_buffer, frame(4, kg, true)},
      {"5", parse_command_p_buffer, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = c.parser(bytes(c.bytes));
    // PrintToString escapes the control bytes, which would otherwise be invisible in the failure
    // message.
    EXPECT_TRUE(same(got, c.want)) << testing::PrintToString(c.bytes) << " gave " << show(got);
  }
}

}  // namespace
}  // namespace kv
