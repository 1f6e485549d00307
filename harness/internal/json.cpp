/*
 * Builds JSON text by appending to strings, one member or one byte at a time. The JsonLine methods
 * each open a member through begin_member, which owns the comma rule, then append the value in its
 * JSON form and return the object for chaining. Text passes through UTF-8 repair and then
 * escaping, while real numbers are converted to scientific digits and laid out again without an
 * exponent.
 */
#include "harness/internal/json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "harness/internal/utf8.hpp"

namespace quelt::harness::internal {

std::string escape_json(std::string_view bytes) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(bytes.size());
  for (const char c : bytes) {
    // As unsigned, bytes from 0x80 up stay above the control range; a negative char would pass the
    // test below 0x20 and index hex_digits out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case 0x08:
        escaped += "\\b";
        break;
      case 0x09:
        escaped += "\\t";
        break;
      case 0x0A:
        escaped += "\\n";
        break;
      case 0x0C:
        escaped += "\\f";
        break;
      case 0x0D:
        escaped += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escaped += "\\u00";
          escaped += hex_digits[byte >> 4];
          escaped += hex_digits[byte & 0x0F];
        } else {
          escaped += c;
        }
        break;
    }
  }
  return escaped;
}

std::string real_number_text(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  // The shortest round-trip digits in scientific form, "[-]d[.ddd]e[+-]xx",
  // then laid out again in plain notation.
  char buffer[64];
  const std::to_chars_result converted =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (converted.ec != std::errc()) {
    return "null";  // cannot happen: 64 bytes hold any double's shortest form
  }
  const std::string_view scientific(buffer, static_cast<std::size_t>(converted.ptr - buffer));
  const std::size_t exponent_at = scientific.find('e');
  if (exponent_at == std::string_view::npos) {
    return "null";
  }
  std::string_view mantissa = scientific.substr(0, exponent_at);
  std::string_view exponent_text = scientific.substr(exponent_at + 1);
  // std::from_chars accepts a leading minus but not a plus, so "+03" has to become "03" first.
  if (!exponent_text.empty() && exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  int exponent = 0;
  const std::from_chars_result parsed =
      std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (parsed.ec != std::errc()) {
    return "null";
  }

  std::string text;
  if (!mantissa.empty() && mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  // Zero ends here; negative zero keeps the sign taken above and is written as -0.
  if (digits == "0") {
    return text + digits;
  }

  // The number of digits before the decimal point (zero or less when the
  // value is below 1).
  const long whole_digits = static_cast<long>(exponent) + 1;
  const auto digit_count = static_cast<long>(digits.size());
  // The three layouts by example: 0.0015 is 1.5e-03, so whole_digits is -2 and two zeros go
  // between "0." and "15". 1500 is 1.5e+03, so whole_digits is 4 and two zeros follow "15". 12.5
  // is 1.25e+01, so whole_digits is 2 and the point splits "125" after "12".
  if (whole_digits <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-whole_digits), '0');
    text += digits;
  } else if (whole_digits >= digit_count) {
    text += digits;
    text.append(static_cast<std::size_t>(whole_digits - digit_count), '0');
  } else {
    const auto point = static_cast<std::size_t>(whole_digits);
    text.append(digits, 0, point);
    text += '.';
    text.append(digits, point);
  }
  return text;
}

double duration_seconds(std::chrono::nanoseconds duration) noexcept {
  constexpr std::chrono::nanoseconds::rep nanos_per_second = 1'000'000'000;
  const std::chrono::nanoseconds::rep count = duration.count();
  // Splitting first keeps the whole seconds exact, where a large nanosecond count may not fit a
  // double's 53-bit precision. 1500000000 ns gives 1 + 0.5. Both parts take the sign of a negative
  // duration.
  return static_cast<double>(count / nanos_per_second) +
         static_cast<double>(count % nanos_per_second) / 1e9;
}

JsonLine& JsonLine::text(std::string_view key, std::string_view value) {
  begin_member(key);
  line_ += '"';
  // Repair comes before escaping because escape_json passes invalid bytes through unchanged.
  line_ += escape_json(lossy_utf8(value));
  line_ += '"';
  return *this;
}

JsonLine& JsonLine::count(std::string_view key, std::uint64_t value) {
  begin_member(key);
  line_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::flag(std::string_view key, bool value) {
  begin_member(key);
  line_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::number(std::string_view key, double value) {
  begin_member(key);
  line_ += real_number_text(value);
  return *this;
}

// The stored line stays open, so more members can be added after a call. Without members the
// result is "{ }" and a line feed.
std::string JsonLine::finish() const { return line_ + " }\n"; }

void JsonLine::begin_member(std::string_view key) {
  // The first member follows the opening brace with a space only; later ones bring their own
  // comma, so no trailing comma needs removing.
  line_ += has_members_ ? ", \"" : " \"";
  has_members_ = true;
  line_ += key;
  line_ += "\": ";
}

}  // namespace quelt::harness::internal
