// JSON text for the machine-readable reports: the byte-wise escaping of
// text values, the plain decimal form of real numbers, and a builder for
// the one-object-per-line records of the event stream. Internal to the
// harness.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::harness::internal {

// `bytes` escaped for a JSON string, byte by byte: the quote, the backslash
// and the bytes 0x00-0x1F and 0x7F get escapes (\b \t \n \f \r where JSON
// has them, else \u00xx with lowercase hex); every other byte, including
// each byte of a multi-byte character, is kept. The solidus is not escaped.
// Invalid UTF-8 is kept as it is: make the text valid first.
std::string escape_json(std::string_view bytes);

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
  // A text member. The bytes become valid UTF-8 first (each invalid sequence
  // turns into U+FFFD), then they are escaped.
  JsonLine& text(std::string_view key, std::string_view value);
  JsonLine& count(std::string_view key, std::uint64_t value);
  JsonLine& flag(std::string_view key, bool value);
  JsonLine& number(std::string_view key, double value);

  // The line with the members so far, closed and ended by a line feed.
  [[nodiscard]] std::string finish() const;

 private:
  void begin_member(std::string_view key);

  std::string line_ = "{";
  bool has_members_ = false;
};

}  // namespace quelt::harness::internal
