// JSON text for the machine-readable reports: the byte-wise escaping of
// text values, the plain decimal form of real numbers, and a builder for
// the one-object-per-line records of the event stream. Internal to the
// harness.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelt/harness/internal/chunked_text.hpp"

namespace quelt::harness::internal {

// `bytes` escaped for a JSON string, byte by byte: the quote, the backslash
// and the bytes 0x00-0x1F and 0x7F get escapes (\b \t \n \f \r where JSON
// has them, else \u00xx with lowercase hex); every other byte, including
// each byte of a multi-byte character, is kept. The solidus is not escaped.
// Invalid UTF-8 is kept as it is: make the text valid first.
std::string escape_json(std::string_view bytes);

// `bytes` made valid UTF-8 (U+FFFD for each invalid sequence) and escaped
// as by escape_json(), appended to `out` piece by piece.
void append_json_text(std::string_view bytes, ChunkedText& out);

// `value` as the shortest decimal that reads back as the same double, in
// plain notation (no exponent), without trailing zeros and without a
// decimal point when whole: 0.0015, 2, 0. Values that JSON cannot express
// (infinities, NaN) are written as null.
std::string real_number_text(double value);

// A duration in seconds as the reports write it: the whole seconds plus the
// remaining nanoseconds divided by 1e9.
double duration_seconds(std::chrono::nanoseconds duration) noexcept;

// One JSON object on one line: "{ ", the members joined by ", ", " }" and a
// line feed. Members appear in the order they are added; keys are fixed
// ASCII words and are written as given.
class JsonLine {
 public:
  // The line is kept whole until finish() returns it.
  JsonLine() = default;
  // The line is handed to `sink` as it grows, in pieces of ChunkedText's
  // size, and the rest at finish(), which then returns an empty text. A
  // line shorter than a piece reaches the sink in one piece.
  explicit JsonLine(TextSink sink) : sink_(std::in_place, std::move(sink)) {}

  // A text member. The bytes become valid UTF-8 first (each invalid sequence
  // turns into U+FFFD), then they are escaped.
  JsonLine& text(std::string_view key, std::string_view value);
  JsonLine& count(std::string_view key, std::uint64_t value);
  JsonLine& flag(std::string_view key, bool value);
  JsonLine& number(std::string_view key, double value);

  // The line with the members so far, closed and ended by a line feed
  // (handed to the sink when there is one).
  std::string finish();

 private:
  void begin_member(std::string_view key);
  void add(std::string_view text);

  std::optional<ChunkedText> sink_;
  std::string line_ = "{";  // the line without a sink; with one only "{" at first
  bool has_members_ = false;
};

}  // namespace quelt::harness::internal
