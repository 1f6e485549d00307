/*
 * Turns checked values into text and delivers the messages of failed checks. The printing
 * functions append to a string the caller owns, and their debug forms add quotes and escapes so
 * that invisible characters show up in a report. A message with arguments is built in turns:
 * next_literal copies text up to a placeholder, and the caller adds a value before calling again.
 * Failures end in one of two ways: fail raises a panic, while record_failure only reports the
 * check; both give the position in the same form.
 */
#include "harness/assertions.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "harness/registry.hpp"
#include "platform/failed_checks.hpp"
#include "platform/panic.hpp"

namespace quelt::harness::assertions {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// One character of a quoted text: escapes for the quote in use, the
// backslash and control characters; everything else, UTF-8 included, as is.
void append_escaped(std::string& out, char c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the surrounding kind of quote is escaped, so an apostrophe inside a string stays as it
  // is.
  if (c == quote) {
    out += '\\';
    out += c;
    return;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    out += "\\u{";
    out += hex_digits[byte >> 4U];
    out += hex_digits[byte & 0xfU];
    out += '}';
    return;
  }
  out += c;
}

template <class T>
void append_number(std::string& out, T value) {
  // Large enough for the longest values passed here, about 20 characters for a 64-bit integer and
  // 24 for a double.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The shortest text that reads back as `value`, with ".0" when it would
// look like an integer.
template <class T>
void append_floating(std::string& out, T value) {
  // The search must see only the new digits, as `out` may already hold other text.
  const std::size_t start = out.size();
  append_number(out, value);
  const std::string_view text = std::string_view(out).substr(start);
  // 3 becomes "3.0", while "0.5", "1e+20", "nan" and "inf" each contain one of these characters
  // and stay unchanged.
  if (text.find_first_of(".en") == std::string_view::npos) {
    out += ".0";
  }
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it has to be released with free, not
  // delete.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) {
    return type.name();
  }
  return demangled.get();
}

platform::SourcePosition position_of(const Site& site) {
  return {registration::relative_source_path(site.file, site.root), site.line, site.column};
}

}  // namespace

void print_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void print_char(std::string& out, char value, bool debug) {
  if (!debug) {
    out += value;
    return;
  }
  out += '\'';
  append_escaped(out, value, '\'');
  out += '\'';
}

void print_string(std::string& out, std::string_view value, bool debug) {
  if (!debug) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    append_escaped(out, c, '"');
  }
  out += '"';
}

void print_signed(std::string& out, long long value) { append_number(out, value); }
void print_unsigned(std::string& out, unsigned long long value) { append_number(out, value); }
void print_float(std::string& out, float value) { append_floating(out, value); }
void print_double(std::string& out, double value) { append_floating(out, value); }

void print_pointer(std::string& out, const void* value) {
  if (value == nullptr) {
    out += "nullptr";
    return;
  }
  out += "0x";
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, reinterpret_cast<std::uintptr_t>(value), 16);
  out.append(buffer, result.ptr);
}

void print_streamed(std::string& out, const void* object,
                    void (*stream)(std::ostream&, const void*)) {
  // A fresh stream for each value keeps formatting flags set by one operator<< from reaching the
  // next.
  std::ostringstream text;
  stream(text, object);
  out += std::move(text).str();
}

void print_unprintable(std::string& out, const std::type_info& type) {
  out += "<unprintable ";
  out += type_name(type);
  out += '>';
}

// Returns true at a "{}", with `format` moved past it, and false once the rest is copied and
// `format` is empty. For "{} + {}" the calls add nothing, then " + ", and the third returns false.
bool next_literal(std::string& out, std::string_view& format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // Guards the look at the next character; a lone brace at the end is copied as it is.
    const bool paired = i + 1 < format.size();
    if (c == '{' && paired && format[i + 1] == '}') {
      format.remove_prefix(i + 2);
      return true;
    }
    out += c;
    if ((c == '{' || c == '}') && paired && format[i + 1] == c) {
      ++i;  // a doubled brace is one brace
    }
  }
  format = {};
  return false;
}

void the_message_format_does_not_match_its_arguments() {}

void fail(const Site& site, std::string message) {
  platform::panic(std::move(message), position_of(site));
}

void record_failure(const Site& site, std::string message) {
  platform::report_failed_check(message, position_of(site));
}

void condition_failed(const char* file, const char* root, std::uint32_t line, std::uint32_t column,
                      std::string_view expression) {
  std::string message = "assertion failed: ";
  message += expression;
  fail({file, root, line, column}, std::move(message));
}

// Builds, for example, "assertion `left == right` failed: 2 + 2 should be 5", then the two values
// on lines indented so that their colons align. An empty message leaves out the ": " too.
void fail_binary(const Site& site, std::string_view operation, std::string_view message,
                 const std::string& left, const std::string& right) {
  std::string text = "assertion `left ";
  text += operation;
  text += " right` failed";
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  text += "\n  left: ";
  text += left;
  text += "\n right: ";
  text += right;
  fail(site, std::move(text));
}

void panic_at(std::string message, const Site& site) { fail(site, std::move(message)); }

}  // namespace quelt::harness::assertions
