/*
 * Turns the raw bytes of a scale into readings, and drives one request-and-answer round on a port
 * for each protocol. Bytes pass through layers: a buffer parser finds the newest whole frame or
 * line, a frame parser checks its layout, and most unit texts end in reading_from_unit, which
 * brings weights to kilograms or pounds. The polls put port traffic around these parsers and run
 * them again on the growing collection until one accepts. "No reading" and "the port failed" stay
 * apart: the first is an empty optional, the second an unexpected text. No state is kept between
 * calls.
 */
#include "scale/protocols.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace kv {
namespace {

// The view borrows the bytes, so it must not outlive the buffer behind the span.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// These four helpers look at ASCII only. Unlike the <cctype> functions they ignore the locale and
// are defined for negative char values, which occur when a scale sends bytes above 0x7F.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Trims the code points for which `drop` holds at both ends. A byte that
// does not decode counts as a kept character.
template <class Drop>
std::string_view trim_if(std::string_view text, Drop drop) {
  // `start` begins past the end and `end` at zero, so a text in which everything is dropped leaves
  // start >= end and gives an empty view. For " 5 kg " the first kept character sets start to 1
  // and the last one sets end to 5, giving "5 kg".
  std::size_t start = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto cp = next_code_point(text, i);
    // Step over a single undecodable byte, so that the loop moves on whatever the decoder did with
    // `i`.
    if (!cp) i = at + 1;
    if (!cp || !drop(*cp)) {
      start = std::min(start, at);
      end = i;
    }
  }
  if (start >= end) return {};
  return text.substr(start, end - start);
}

std::string_view trim_space(std::string_view text) { return trim_if(text, is_unicode_space); }

// Entries must be lower-case and without a closing ":" or "=", because label_accepted brings the
// label to that form before it looks here.
constexpr std::string_view kLabels[] = {"nw",    "gw",     "wt",         "net",          "n.w.",        "g.w.",
                                        "gross", "weight", "net weight", "total weight", "gross weight"};

bool label_accepted(std::string_view label) {
  // A label without letters or digits is mere punctuation or spacing, and an empty one also
  // passes, so a bare "1.250 kg" needs no label.
  if (std::ranges::none_of(label, [](char c) { return is_letter(c) || is_digit(c); })) return true;
  std::string_view s = trim_space(label);
  while (!s.empty() && (s.back() == ':' || s.back() == '=')) s.remove_suffix(1);
  // The second trim handles a space before the colon: "Net : " becomes "Net :", then "Net ", then
  // "net".
  const std::string l = ascii_lower(trim_space(s));
  return std::ranges::find(kLabels, l) != std::end(kLabels);
}

// The newest reading among frames parsed from the bytes, with its stated
// stability; shared by the frame protocols' buffers.
std::optional<PolledReading> stated(std::optional<ScaleReading> r) {
  if (!r) return std::nullopt;
  return PolledReading{*r, true};
}

// Clear input, send the command (if any), then read until `parse` accepts
// the collection; the result is `parse` of the whole collection.
template <class Parse>
PollResult exchange(ScalePort& port, std::optional<std::uint8_t> command, Clock& clock, Duration window,
                    Parse parse) {
  // Bytes left from before the request must go, or an old answer would be taken for the new one.
  port.clear_input();
  if (command) {
    const std::uint8_t byte = *command;
    if (auto sent = port.write_all(std::span(&byte, 1)); !sent) return std::unexpected(std::move(sent.error()));
  }
  // The predicate sees everything collected so far, so an answer that arrives in several reads is
  // still recognised once its last part is in.
  WindowRead got = window_read(port, clock, window,
                               [&](std::span<const std::uint8_t> b) { return parse(b).has_value(); });
  if (got.error) return std::unexpected(std::move(*got.error));
  // When the window closes without an accepted answer this gives an empty optional, which callers
  // treat as silence and not as an error.
  return parse(got.bytes);
}

// Runs the two-step CAS exchange: ENQ must bring an ACK before DC1 asks for the weight. Each step
// has its own window, so a poll can take up to twice `window`.
PollResult cas_poll(ScalePort& port, Clock& clock, Duration window) {
  const auto holds_ack = [](std::span<const std::uint8_t> b) { return std::ranges::find(b, kAck) != b.end(); };
  const auto ack = exchange(port, kEnq, clock, window,
                            [&](std::span<const std::uint8_t> b) -> std::optional<PolledReading> {
                              // The default reading only marks that the ACK came. It never leaves
                              // this function, because the code below replaces it with the parsed
                              // frame or with none.
                              if (holds_ack(b)) return PolledReading{};
                              return std::nullopt;
                            });
  // Passes on both a port failure and a missing ACK, so DC1 is not sent to a device that did not
  // answer.
  if (!ack || !*ack) return ack;
  const std::uint8_t dc1 = kDc1;
  if (auto sent = port.write_all(std::span(&dc1, 1)); !sent) return std::unexpected(std::move(sent.error()));
  // Input is not cleared here, since the scale may already be answering DC1. Stray bytes ahead of
  // the frame do no harm, as the parser looks for an STX.
  WindowRead got = window_read(port, clock, window,
                               [](std::span<const std::uint8_t> b) { return parse_cas_buffer(b).has_value(); });
  if (got.error) return std::unexpected(std::move(*got.error));
  return stated(parse_cas_buffer(got.bytes));
}

// A HID scale queues its reports while the device is open (the kernel keeps
// dozens), so the first report read may be seconds old. Bounded, because a
// port that is not a HID device may never run dry.
constexpr int kMaxQueuedReports = 64;
// parse_hid_report looks at no more than the first six bytes of a report, so this leaves room to
// spare.
constexpr std::size_t kHidReportBuffer = 16;

// Drains the queue without waiting and keeps the last report that parses; it waits for a fresh one
// only if the queue was empty.
PollResult hid_poll(ScalePort& port, Duration window) {
  std::array<std::uint8_t, kHidReportBuffer> buffer{};
  std::optional<ScaleReading> newest;
  bool queued = false;
  for (int i = 0; i < kMaxQueuedReports; ++i) {
    auto got = port.read_timeout(buffer, Duration::zero());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    // Set even when the report does not parse: a queue holding only unusable reports ends in no
    // reading instead of a further wait of `window`.
    queued = true;
    // std::span::first requires a count within the span, hence the min. A report that does not
    // parse leaves the earlier `newest` in place.
    if (auto r = parse_hid_report(std::span(buffer).first(std::min(*got, buffer.size())))) newest = r;
  }
  if (!queued) {
    auto got = port.read_timeout(buffer, window);
    if (!got) return std::unexpected(std::move(got.error()));
    // A timeout gives zero bytes, which parse_hid_report turns into no reading.
    newest = parse_hid_report(std::span(buffer).first(std::min(*got, buffer.size())));
  }
  return stated(newest);
}

}  // namespace

std::optional<ScaleReading> reading_from_unit(double value, std::string_view unit, bool stable) {
  // Only case is evened out. The unit must come without surrounding spaces, and an empty unit
  // matches nothing.
  const std::string u = ascii_lower(unit);
  ScaleReading r{value, ScaleUnit::Kg, stable};
  if (u == "g") {
    // Grams and ounces are converted at once, so a result is in Kg or Lb only: 500 g becomes 0.5
    // kg, and 8 oz becomes 0.5 lb.
    r.weight = value / 1000;
  } else if (u == "kg") {
  } else if (u == "lb" || u == "lbs") {
    r.unit = ScaleUnit::Lb;
  } else if (u == "oz") {
    r.weight = value * 0.0625;
    r.unit = ScaleUnit::Lb;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(r.weight)) return std::nullopt;
  return r;
}

std::optional<double> parse_decimal(std::string_view text) {
  const std::string_view s = trim_space(text);
  if (s.empty() || s == ".") return std::nullopt;
  // This filter keeps out signs and words such as "inf" and "nan", which std::from_chars would
  // otherwise accept. Callers strip the sign first and apply it themselves.
  if (!std::ranges::all_of(s, [](char c) { return is_digit(c) || c == '.'; })) return std::nullopt;
  if (std::ranges::count(s, '.') > 1) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  // A number too large for a double sets `ec`, and characters left over move `end` short of the
  // text's end; both give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Works from left to right: status prefix, separators, label, sign, number, unit.
// "ST,GS,+001.250kg" is stated stable, its field after the last comma is "+001.250kg", and the
// result is 1.25 kg.
std::optional<PolledReading> parse_text_frame(std::string_view line) {
  const std::string_view text = trim_if(line, [](char32_t c) {
    return is_unicode_space(c) || c == U'\x02' || c == U'\x03';
  });
  if (text.empty() || text.size() > 64) return std::nullopt;

  bool stable = true;
  // Stays false for a line without a prefix; `stable` is then just a default, and the reader has
  // to compare readings.
  bool given = false;
  std::string_view field = text;
  if (text.size() >= 2) {
    const std::string prefix{upper(text[0]), upper(text[1])};
    if (prefix == "OL") return std::nullopt;
    if (prefix == "ST" || prefix == "US") {
      stable = prefix == "ST";
      given = true;
      // The last comma is used because fields such as "GS" may stand between the prefix and the
      // weight.
      if (const auto comma = text.rfind(','); comma != std::string_view::npos) {
        // A comma right after a digit separates decimals or thousands
        // ("1,250kg"): the weight after it would be wrong, not just cut.
        if (comma > 0 && is_digit(text[comma - 1])) return std::nullopt;
        field = text.substr(comma + 1);
      } else {
        field = text.substr(2);
      }
    }
  }

  while (!field.empty() && (field[0] == ',' || field[0] == ' ' || field[0] == ':')) field.remove_prefix(1);
  // The first digit or sign ends the label, so a label never contains a digit: in "Net: 1.250 kg"
  // it is "Net: ".
  std::size_t at = field.find_first_of("0123456789+-");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view label = field.substr(0, at);
  if (!label_accepted(label)) return std::nullopt;
  // Without a word before it, a point in front of the digits is the
  // number's own (".5 kg" is half a kilo, not five).
  if (is_digit(field[at]) && !label.empty() && label.back() == '.' &&
      std::ranges::none_of(label, [](char c) { return is_letter(c) || is_digit(c); })) {
    // Takes the point back into the number: for ".5 kg" the first digit is at 1 and the label is
    // ".", so `at` becomes 0. In "N.W.1.250kg" the label has letters, so its last point stays with
    // the label.
    --at;
  }

  std::string_view rest = field.substr(at);
  bool negative = false;
  if (rest.starts_with('-')) {
    negative = true;
    rest.remove_prefix(1);
  } else if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  // Allows a gap between the sign and the digits, as in "- 0.250 kg".
  rest = skip_unicode_space(rest);
  const std::size_t number_len = std::ranges::find_if(rest, [](char c) { return !is_digit(c) && c != '.'; }) -
                                 rest.begin();
  const auto value = parse_decimal(rest.substr(0, number_len));
  if (!value) return std::nullopt;
  const std::string_view after = trim_space(rest.substr(number_len));
  // The unit is the first run of letters after the number; what follows it is ignored, so "1.250
  // kg G" reads as kg. With no letters there the unit is empty and the line gives none.
  const std::size_t unit_len = std::ranges::find_if(after, [](char c) { return !is_letter(c); }) - after.begin();
  auto reading = reading_from_unit(*value, after.substr(0, unit_len), stable);
  if (!reading) return std::nullopt;
  if (negative) {
    reading->weight = -reading->weight;
    reading->stable = false;
    given = true;
  }
  return PolledReading{*reading, given};
}

std::vector<PolledReading> parse_text_readings(std::span<const std::uint8_t> bytes, bool complete) {
  // The pieces below are views into this string, so it has to live until they are parsed.
  const std::string text = decode_utf8_lossy(as_text(bytes));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last byte so that the final piece is pushed too. `pieces` therefore
  // holds at least one entry, which the pop_back below relies on.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    pieces.push_back(std::string_view(text).substr(start, i - start));
    start = i + 1;
  }
  pieces.pop_back();  // after the last line break: may still be coming
  std::span<const std::string_view> whole = pieces;
  // For "0kg\r\n1.2kg\r\n1." the pieces are "0kg", "", "1.2kg", "" and "1.". The last is already
  // gone, "0kg" goes here, and the one reading is 1.2 kg.
  if (!complete && !whole.empty()) whole = whole.subspan(1);  // may have begun before the read
  std::vector<PolledReading> readings;
  for (std::string_view piece : whole) {
    // CR LF counts as two breaks and leaves an empty piece between them.
    if (trim_space(piece).empty()) continue;
    if (auto r = parse_text_frame(piece)) readings.push_back(*r);
  }
  return readings;
}

std::optional<ScaleReading> find_last_stx_frame(std::span<const std::uint8_t> bytes, std::uint8_t terminator,
                                                FrameParser parser) {
  // The size of the buffer stands for "no terminator seen yet".
  std::size_t next_terminator = bytes.size();  // the first terminator after the position
  // Going backwards, next_terminator is always the closest terminator after i. In STX A CR STX B
  // the second STX has none behind it and is skipped; the first gets the body "A".
  for (std::size_t i = bytes.size(); i-- > 0;) {
    if (bytes[i] == terminator) {
      next_terminator = i;
      continue;
    }
    if (bytes[i] != kStx || next_terminator == bytes.size()) continue;
    if (auto r = parser(bytes.subspan(i + 1, next_terminator - i - 1))) return r;
  }
  return std::nullopt;
}

std::optional<ScaleReading> parse_toledo_frame(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  if (body[0] == '?') {
    if (body.size() < 2) return std::nullopt;
    const std::uint8_t status = body[1];
    // Any bit of 0x30 overrides the others: 0x02 is stable, while 0x12 and 0x03 are not.
    const bool stable = (status & 0x30) == 0 && (status & 0x02) != 0 && (status & 0x01) == 0;
    return ScaleReading{0, ScaleUnit::Lb, stable};
  }
  const std::string_view text = as_text(body);
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::size_t len = std::ranges::find_if(text, [](char c) { return !is_digit(c) && c != '.'; }) -
                          text.begin();
  const std::string_view number = text.substr(0, len);
  // Only digits are counted, so "01.250" has five and passes.
  const auto digits = std::ranges::count_if(number, is_digit);
  if (digits < 4 || digits > 6) return std::nullopt;
  auto value = parse_decimal(number);
  if (!value) return std::nullopt;
  // Without a point the last three digits are decimals: "01250" becomes 1.25.
  if (number.find('.') == std::string_view::npos) *value /= 1000;
  const std::string_view rest = trim_space(text.substr(len));
  // Anything other than "kg" in either case, including nothing at all, is taken as pounds.
  const bool kg = rest.size() == 2 && lower(rest[0]) == 'k' && lower(rest[1]) == 'g';
  return ScaleReading{*value, kg ? ScaleUnit::Kg : ScaleUnit::Lb, true};
}

std::optional<ScaleReading> parse_cas_frame(std::span<const std::uint8_t> body) {
  // The fields sit at fixed offsets up to byte 9, and longer bodies are accepted with the rest
  // ignored. "S-00.500kg" gives the number "00.500" and the unit "kg", so -0.5 kg, marked
  // unstable.
  if (body.size() < 10) return std::nullopt;
  if (body[0] != 'S' && body[0] != 'U') return std::nullopt;
  const bool stable = body[0] == 'S';
  const bool negative = body[1] == '-';
  const std::string_view number = as_text(body.subspan(2, 6));
  const std::string_view unit = as_text(body.subspan(8, 2));
  if (!is_valid_utf8(number) || !is_valid_utf8(unit)) return std::nullopt;
  const auto value = parse_decimal(number);
  if (!value) return std::nullopt;
  auto r = reading_from_unit(*value, unit, stable);
  if (r && negative) {
    r->weight = -r->weight;
    r->stable = false;
  }
  return r;
}

std::optional<ScaleReading> parse_hid_report(std::span<const std::uint8_t> report) {
  if (report.size() < 5) return std::nullopt;
  // Exactly five bytes are the bare fields; with more, the first must be the report id 3, and
  // dropping it lines both forms up.
  if (report.size() > 5) {
    if (report[0] != 3) return std::nullopt;
    report = report.subspan(1);
  }
  const std::uint8_t status = report[0];
  const std::uint8_t unit_code = report[1];
  const auto exponent = static_cast<std::int8_t>(report[2]);
  // The weight comes low byte first. Bytes 4, 12, 0xFE, 0xE8, 0x03 mean status 4, lb and exponent
  // -2, with raw 1000: a stable 10 lb.
  const auto raw = static_cast<std::uint16_t>(report[3] | (report[4] << 8));
  // Dividing by a power of ten keeps 1234e-3 at exactly 1.234.
  const double scale = std::pow(10.0, std::abs(exponent));
  const double value = exponent < 0 ? raw / scale : raw * scale;
  std::string_view unit;
  switch (unit_code) {
    case 2: unit = "g"; break;
    case 3: unit = "kg"; break;
    case 11: unit = "oz"; break;
    case 12: unit = "lb"; break;
    default: return std::nullopt;
  }
  switch (status) {
    // This status gives a stable zero whatever the weight bytes hold.
    case 2: return reading_from_unit(0, unit, true);
    case 3: return reading_from_unit(value, unit, false);
    case 4: return reading_from_unit(value, unit, true);
    case 5: return reading_from_unit(-value, unit, false);
    default: return std::nullopt;
  }
}

std::optional<ScaleReading> parse_toledo_buffer(std::span<const std::uint8_t> bytes) {
  return find_last_stx_frame(bytes, kCr, parse_toledo_frame);
}

std::optional<ScaleReading> parse_cas_buffer(std::span<const std::uint8_t> bytes) {
  return find_last_stx_frame(bytes, kEtx, parse_cas_frame);
}

std::optional<ScaleReading> parse_command_p_buffer(std::span<const std::uint8_t> bytes) {
  // The answer starts after the input was cleared, so its first line counts as whole; dropping it
  // would lose a one-line answer.
  const auto readings = parse_text_readings(bytes, true);
  if (readings.empty()) return std::nullopt;
  return readings.back().reading;
}

PollResult poll_scale(ScalePort& port, ScaleProtocol protocol, Clock& clock, Duration window) {
  const auto last_text = [](bool complete) {
    // `complete` is captured by value because the returned parser outlives the outer lambda's
    // parameter.
    return [complete](std::span<const std::uint8_t> b) -> std::optional<PolledReading> {
      auto readings = parse_text_readings(b, complete);
      if (readings.empty()) return std::nullopt;
      return readings.back();
    };
  };
  switch (protocol) {
    case ScaleProtocol::Toledo8217:
      return exchange(port, kToledoRequest, clock, window,
                      [](std::span<const std::uint8_t> b) { return stated(parse_toledo_buffer(b)); });
    case ScaleProtocol::CasPd2: return cas_poll(port, clock, window);
    // Clearing the input can cut into a line the scale is sending, so the first piece is not
    // trusted.
    case ScaleProtocol::Continuous: return exchange(port, std::nullopt, clock, window, last_text(false));
    case ScaleProtocol::CommandP: return exchange(port, kCommandPRequest, clock, window, last_text(true));
    case ScaleProtocol::Hid: return hid_poll(port, window);
    case ScaleProtocol::PrintKey: break;
  }
  return std::nullopt;
}

std::optional<ScaleReading> probe_with_command(
    ScalePort& port, std::uint8_t command, Clock& clock, Duration window,
    std::optional<ScaleReading> (*buffer_parser)(std::span<const std::uint8_t>)) {
  const auto got = exchange(port, command, clock, window, [buffer_parser](std::span<const std::uint8_t> b) {
    // The wrapper only fits the parser to exchange; the stability flag is dropped again below.
    return stated(buffer_parser(b));
  });
  if (!got || !*got) return std::nullopt;
  return (*got)->reading;
}

std::optional<ScaleReading> probe_cas(ScalePort& port, Clock& clock, Duration window) {
  const auto got = cas_poll(port, clock, window);
  if (!got || !*got) return std::nullopt;
  return (*got)->reading;
}

}  // namespace kv
