// The scale protocols: what is sent to a scale, how its answer is framed,
// and how a frame or a text line becomes a ScaleReading.
//
//   protocol     sent before reading            answer            parsed by
//   toledo8217   clear input, "W"               STX body CR       parse_toledo_buffer
//   casPd2       clear input, ENQ, ACK?, DC1    STX body ETX      parse_cas_buffer
//   continuous   clear input                    text lines        parse_text_readings (complete false)
//   commandP     clear input, "P"               text lines        parse_text_readings (complete true)
//   printKey     nothing (the PRINT key sends)  text lines        parse_text_frame per complete line
//   hid          nothing                        HID scale report  parse_hid_report
//
// The parsers take outside bytes: they never fail loudly, and anything they
// do not understand gives no reading. The polls block for their window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scale/scale_link.h"

namespace kv {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kCr = 0x0D;
inline constexpr std::uint8_t kLf = 0x0A;
inline constexpr std::uint8_t kDc1 = 0x11;
inline constexpr std::uint8_t kToledoRequest = 'W';
inline constexpr std::uint8_t kCommandPRequest = 'P';

// A reading and whether the scale stated its stability. Without a stated
// stability the reader decides it by comparing readings.
struct PolledReading {
  ScaleReading reading;
  bool stability_given = true;
  friend bool operator==(const PolledReading&, const PolledReading&) = default;
};

// The value in a unit text, lower-cased: "g" (to kg), "kg", "lb", "lbs",
// "oz" (to lb). Any other unit, or a value that is not finite after the
// conversion, gives none.
[[nodiscard]] std::optional<ScaleReading> reading_from_unit(double value, std::string_view unit, bool stable);

// Trimmed, non-empty ASCII digits with at most one "." ("1." and ".5" are
// numbers, "." is not).
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

// One text line: an optional "ST"/"US" prefix (stable/unstable, stated), an
// optional label from a fixed list ("Net:", "N.W.", "gross weight" …), a
// signed number and a unit. The trimmed line is 1 to 64 bytes. "OL" and
// labels outside the list give none. A negative weight is always unstable,
// and says so, so that no comparison of readings makes it stable.
[[nodiscard]] std::optional<PolledReading> parse_text_frame(std::string_view line);

// Every line of the bytes that parses, in order. The piece after the last
// line break may be cut, and is dropped; with `complete` false the first
// piece may be cut too and is dropped as well (a text without a line break
// then gives nothing).
[[nodiscard]] std::vector<PolledReading> parse_text_readings(std::span<const std::uint8_t> bytes, bool complete);

using FrameParser = std::optional<ScaleReading> (*)(std::span<const std::uint8_t> body);

// The newest frame the parser accepts: the body after an STX up to the
// first terminator after it, tried from the last STX backwards; a start
// without a terminator after it is skipped.
[[nodiscard]] std::optional<ScaleReading> find_last_stx_frame(std::span<const std::uint8_t> bytes,
                                                              std::uint8_t terminator, FrameParser parser);

// A Toledo 8217 body: "?" and a status byte (0 lb, stable when bit 0x02 is
// set and bit 0x01 clear, unstable when bit 0x10 or 0x20 is set), or 4 to 6
// digits with an optional "." (thousandths without it) and "kg" or lb.
[[nodiscard]] std::optional<ScaleReading> parse_toledo_frame(std::span<const std::uint8_t> body);
// A CAS PD-II body: "S"/"U", a sign, six bytes of number, two of unit.
[[nodiscard]] std::optional<ScaleReading> parse_cas_frame(std::span<const std::uint8_t> body);
// The scale data report of the HID point-of-sale usage tables, with report
// id 3 or (exactly 5 bytes) without one: status, unit, exponent, weight.
[[nodiscard]] std::optional<ScaleReading> parse_hid_report(std::span<const std::uint8_t> report);

[[nodiscard]] std::optional<ScaleReading> parse_toledo_buffer(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<ScaleReading> parse_cas_buffer(std::span<const std::uint8_t> bytes);
// The last reading of parse_text_readings with `complete` true.
[[nodiscard]] std::optional<ScaleReading> parse_command_p_buffer(std::span<const std::uint8_t> bytes);

// What one poll of a port gave: a reading or none, or the text of a failed
// write or read on the port.
using PollResult = std::expected<std::optional<PolledReading>, std::string>;

// One poll of the scale in its protocol, with answer window T (each of the
// two windows for CAS):
// - toledo8217, commandP: clear input, send the request, read until a frame
//   or a line parses;
// - casPd2: clear input, ENQ, wait for an ACK (none: no reading), DC1, read
//   until a frame parses;
// - continuous: clear input, read until a line parses;
// - hid: the newest report the device has queued, read without waiting;
//   only when none is queued, one report waited for up to T;
// - printKey: nothing is polled (the scale sends by itself); no reading.
// Any write or read failure ends the poll with its text.
[[nodiscard]] PollResult poll_scale(ScalePort& port, ScaleProtocol protocol, Clock& clock, Duration window);

// The search's probes: a poll whose failures count as no answer.
[[nodiscard]] std::optional<ScaleReading> probe_with_command(
    ScalePort& port, std::uint8_t command, Clock& clock, Duration window,
    std::optional<ScaleReading> (*buffer_parser)(std::span<const std::uint8_t>));
[[nodiscard]] std::optional<ScaleReading> probe_cas(ScalePort& port, Clock& clock, Duration window);

}  // namespace kv
