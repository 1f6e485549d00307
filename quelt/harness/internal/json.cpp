/*
 * Produces JSON text either as a whole string or piece by piece into a ChunkedText. Both ways take
 * their escapes from json_escape_of, but the string way has lossy_utf8 repair the text beforehand,
 * while append_json_text repairs it during its one scan. JsonLine opens each member with
 * begin_member, which also places the separators, and then writes the value. finish() belongs
 * last, because it closes the object and flushes the sink.
 */
#include "quelt/harness/internal/json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness::internal {

namespace {

// The escaped form of one byte of valid UTF-8 text, or an empty view when
// the byte stands for itself.
std::string_view json_escape_of(unsigned char byte, char (&scratch)[6]) noexcept {
  static constexpr char hex_digits[] = "0123456789abcdef";
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default:
      break;
  }
  if (byte < 0x20 || byte == 0x7F) {
    scratch[0] = '\\';
    scratch[1] = 'u';
    scratch[2] = '0';
    scratch[3] = '0';
    scratch[4] = hex_digits[byte >> 4];
    scratch[5] = hex_digits[byte & 0x0F];
    return std::string_view(scratch, 6);
  }
  return {};
}

}  // namespace

std::string escape_json(std::string_view bytes) {
  std::string escaped;
  escaped.reserve(bytes.size());
  char scratch[6];
  for (const char c : bytes) {
    const std::string_view escape = json_escape_of(static_cast<unsigned char>(c), scratch);
    if (escape.empty()) {
      escaped += c;
    } else {
      // The view may point into scratch, so it is copied before the next call overwrites it.
      escaped += escape;
    }
  }
  return escaped;
}

void append_json_text(std::string_view bytes, ChunkedText& out) {
  // Runs of bytes that stand for themselves are handed on whole.
  char scratch[6];
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x80) {
      const Utf8Step step = decode_utf8_step(bytes, at);
      if (!step.valid) {
        // The run before the bad sequence goes out first to keep the order, and the next run
        // starts behind the sequence. Valid sequences simply stay part of the run.
        out.append(bytes.substr(run_start, at - run_start));
        out.append("\xEF\xBF\xBD");
        run_start = at + step.length;
      }
      at += step.length;
      continue;
    }
    const std::string_view escape = json_escape_of(byte, scratch);
    if (!escape.empty()) {
      out.append(bytes.substr(run_start, at - run_start));
      out.append(escape);
      run_start = at + 1;
    } else if (at - run_start >= ChunkedText::default_chunk_size) {
      // A long run with nothing to escape is cut here, so the buffer never has to take it in one
      // go. The byte at the cut is ASCII, so no multi-byte character is split.
      out.append(bytes.substr(run_start, at - run_start));
      run_start = at;
    }
    ++at;
  }
  out.append(bytes.substr(run_start));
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
  // std::from_chars accepts a minus sign but not a plus.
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
  // One digit always stays, so zero keeps its "0".
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  if (digits == "0") {
    // Negative zero keeps its sign and comes out as "-0".
    return text + digits;
  }

  // The number of digits before the decimal point (zero or less when the
  // value is below 1).
  const long whole_digits = static_cast<long>(exponent) + 1;
  const auto digit_count = static_cast<long>(digits.size());
  if (whole_digits <= 0) {
    // 0.0015 arrives as 1.5e-03: whole_digits is -2, so two zeros go between "0." and "15".
    text += "0.";
    text.append(static_cast<std::size_t>(-whole_digits), '0');
    text += digits;
  } else if (whole_digits >= digit_count) {
    // 1500 arrives as 1.5e+03: four whole digits but only "15" at hand, so two zeros are added.
    text += digits;
    text.append(static_cast<std::size_t>(whole_digits - digit_count), '0');
  } else {
    const auto point = static_cast<std::size_t>(whole_digits);
    // 12.5 arrives as 1.25e+01: the point goes after two of the digits "125".
    text.append(digits, 0, point);
    text += '.';
    text.append(digits, point);
  }
  return text;
}

double duration_seconds(std::chrono::nanoseconds duration) noexcept {
  constexpr std::chrono::nanoseconds::rep nanos_per_second = 1'000'000'000;
  const std::chrono::nanoseconds::rep count = duration.count();
  // Converting the whole count at once could round away nanoseconds above 2^53, so the seconds are
  // split off first. Both parts carry the same sign: -1.5 s gives -1 + -0.5.
  return static_cast<double>(count / nanos_per_second) +
         static_cast<double>(count % nanos_per_second) / 1e9;
}

JsonLine& JsonLine::text(std::string_view key, std::string_view value) {
  begin_member(key);
  add("\"");
  if (sink_) {
    // This writes past add(), which is sound only because the add() calls before it have already
    // sent the opening brace.
    append_json_text(value, *sink_);
  } else {
    line_ += escape_json(lossy_utf8(value));
  }
  add("\"");
  return *this;
}

JsonLine& JsonLine::count(std::string_view key, std::uint64_t value) {
  begin_member(key);
  add(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::flag(std::string_view key, bool value) {
  begin_member(key);
  add(value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::number(std::string_view key, double value) {
  begin_member(key);
  add(real_number_text(value));
  return *this;
}

std::string JsonLine::finish() {
  // Without members this gives "{ }" and the line feed.
  add(" }\n");
  if (sink_) {
    sink_->flush();
    return {};
  }
  return line_;
}

void JsonLine::begin_member(std::string_view key) {
  // The leading blank of the first member follows the opening brace, as in "{ "key": 1 }".
  add(has_members_ ? ", \"" : " \"");
  has_members_ = true;
  add(key);
  add("\": ");
}

void JsonLine::add(std::string_view text) {
  if (sink_) {
    if (!line_.empty()) {
      sink_->append(line_);  // the opening brace
      line_.clear();
    }
    sink_->append(text);
  } else {
    line_ += text;
  }
}

}  // namespace quelt::harness::internal
