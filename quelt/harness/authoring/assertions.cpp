/*
 * Builds the reports of failed checks and delivers them. An entry point turns its operands and the
 * caller's format into one string and hands it to conclude, which has the context notes appended
 * and then panics or records the failure, as `fatal` says. Values are printed through the function
 * pointers in Argument, which write into an Out; the printers here that take an Out forward to
 * ones that append to a std::string. The functions that describe a caught exception must run
 * inside a handler, because they rethrow the current exception to classify it. The context notes
 * come from a thread-local chain, so a report shows those of the failing thread alone.
 */
#include "quelt/harness/authoring/assertions.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quelt/harness/authoring/registry.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"
#include "quelt/platform/failed_checks.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness::assertions {

// The text being written by the printers: a string, behind the header's
// opaque type.
class Out {
 public:
  std::string text;
};

void append(Out& out, const char* text, Size size) { out.text.append(text, size); }
void append(Out& out, char c) { out.text += c; }
// Gives access to the string itself, so the reference is good only as long as the Out lives.
std::string& text_of(Out& out) { return out.text; }

// Runs the type-erased printer on the value it was stored with. The move is spelled out because a
// member of a local is not moved by a plain return.
std::string text_of(const Argument& value, bool debug) {
  Out out;
  value.print(out, value.value, debug);
  return std::move(out.text);
}

namespace {

// Copies nothing: the result points at the same characters and must not outlive them.
std::string_view view(TextView text) { return {text.data(), text.size()}; }

// The printers of the library's own reports, straight into a string.
template <class T>
void print_value(std::string& text, const T& value, bool debug) {
  // Takes the same route as a check's own operands, so a number looks alike wherever a report
  // shows it.
  text += text_of(argument(value), debug);
}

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
  // Only the surrounding quote is escaped: a double quote inside '...' and a single quote inside
  // "..." stay as they are.
  if (c == quote) {
    out += '\\';
    out += c;
    return;
  }
  // Where char is signed, a UTF-8 byte from 0x80 up is negative; without the cast it would pass
  // for a control character and index hex_digits with a wrong value.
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
  // Large enough for what is passed here, so the error code is not looked at: a 64-bit integer
  // takes at most 20 characters and the shortest form of a double at most 24. Check this again
  // before adding a wider type.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The shortest text that reads back as `value`, with ".0" when it would
// look like an integer.
template <class T>
void append_floating(std::string& out, T value) {
  // Only the digits written now may be searched; `out` can already hold words such as "left: ",
  // whose 'e' would be taken for an exponent.
  const std::size_t start = out.size();
  append_number(out, value);
  const std::string_view text = std::string_view(out).substr(start);
  // The 'n' stands for "inf" and "nan", the 'e' for an exponent. So 1.0, written as "1", becomes
  // "1.0", while "0.5", "1e+20" and "inf" stay unchanged.
  if (text.find_first_of(".en") == std::string_view::npos) {
    out += ".0";
  }
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer that the caller owns, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // A name that cannot be demangled is shown in its mangled form.
  if (status != 0 || demangled == nullptr) {
    return type.name();
  }
  return demangled.get();
}

platform::SourcePosition position_of(const Site& site) {
  return {view(registration::relative_source_path(site.file, site.root)), site.line, site.column};
}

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

// Plain text goes into messages as it is; debug text is quoted and escaped. The loop goes by size
// and does not stop at a NUL, which shows as \0.
void print_string(std::string& out, TextView value, bool debug) {
  if (!debug) {
    out += view(value);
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
// Stays a float down to to_chars: 0.1f prints as "0.1", but widened to double it would print as
// "0.10000000149011612".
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

// Keeps the leading zero: std::byte{10} prints as "0x0a".
void print_byte(std::string& out, std::byte value) {
  const auto bits = static_cast<unsigned>(value);
  out += "0x";
  out += hex_digits[bits >> 4U];
  out += hex_digits[bits & 0xfU];
}

// Writes the suffix for a duration whose tick is numerator/denominator seconds. The table is
// matched exactly, so the ratio must come in lowest terms: {60, 1} gives "min", but {120, 2} would
// not.
void print_duration_unit(std::string& out, long long numerator, long long denominator) {
  struct Unit {
    long long numerator;
    long long denominator;
    const char* suffix;
  };
  static constexpr Unit units[] = {
      {1, 1'000'000'000'000'000'000, "as"}, {1, 1'000'000'000'000'000, "fs"},
      {1, 1'000'000'000'000, "ps"},         {1, 1'000'000'000, "ns"},
      {1, 1'000'000, "us"},                 {1, 1'000, "ms"},
      {1, 100, "cs"},                       {1, 10, "ds"},
      {1, 1, "s"},                          {10, 1, "das"},
      {100, 1, "hs"},                       {1'000, 1, "ks"},
      {1'000'000, 1, "Ms"},                 {1'000'000'000, 1, "Gs"},
      {60, 1, "min"},                       {3'600, 1, "h"},
      {86'400, 1, "d"},
  };
  for (const Unit& unit : units) {
    if (unit.numerator == numerator && unit.denominator == denominator) {
      out += unit.suffix;
      return;
    }
  }
  // A tick without a name of its own is spelled out: {1, 30} gives "[1/30]s" and {7, 1} gives
  // "[7]s".
  out += '[';
  append_number(out, numerator);
  if (denominator != 1) {
    out += '/';
    append_number(out, denominator);
  }
  out += "]s";
}

// A fresh stream for each value: format flags that an operator<< leaves behind cannot reach the
// next one.
void print_streamed(std::string& out, const void* object,
                    void (*stream)(std::ostream&, const void*)) {
  std::ostringstream text;
  stream(text, object);
  out += std::move(text).str();
}

void print_unprintable(std::string& out, const std::type_info& type) {
  out += "<unprintable ";
  out += type_name(type);
  out += '>';
}

}  // namespace

// These overloads differ from the ones above in the first parameter alone. Passing out.text, a
// std::string, selects the inner function; passing `out` would make each call itself without end.
void print_bool(Out& out, bool value) { print_bool(out.text, value); }
void print_char(Out& out, char value, bool debug) { print_char(out.text, value, debug); }
void print_string(Out& out, TextView value, bool debug) { print_string(out.text, value, debug); }
void print_signed(Out& out, long long value) { print_signed(out.text, value); }
void print_unsigned(Out& out, unsigned long long value) { print_unsigned(out.text, value); }
void print_float(Out& out, float value) { print_float(out.text, value); }
void print_double(Out& out, double value) { print_double(out.text, value); }
void print_pointer(Out& out, const void* value) { print_pointer(out.text, value); }
void print_byte(Out& out, std::byte value) { print_byte(out.text, value); }
void print_duration_unit(Out& out, long long numerator, long long denominator) {
  print_duration_unit(out.text, numerator, denominator);
}
void print_streamed(Out& out, const void* object, void (*stream)(std::ostream&, const void*)) {
  print_streamed(out.text, object, stream);
}
void print_unprintable(Out& out, const std::type_info& type) { print_unprintable(out.text, type); }

// Copies the format and puts the next argument in for each "{}". With the argument 7, "{{{}}}"
// gives "{7}": a doubled brace is consumed as a pair, then "{}" is seen, then the last pair.
void format_into(Out& out, TextView format, const Argument* arguments, Size count) {
  Size next = 0;
  for (Size i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const bool paired = i + 1 < format.size();
    if (c == '{' && paired && format[i + 1] == '}') {
      // A placeholder beyond the last argument yields nothing instead of reading past the array.
      if (next < count) {
        arguments[next].print(out, arguments[next].value, false);
        ++next;
      }
      ++i;
      continue;
    }
    out.text += c;
    if ((c == '{' || c == '}') && paired && format[i + 1] == c) {
      ++i;  // a doubled brace is one brace
    }
  }
}

// Needs no body: the header calls it from a consteval constructor, where reaching the call already
// stops the compilation.
void the_message_format_does_not_match_its_arguments() {}

namespace {

// The notes of the QUELT_CONTEXT scopes around the failure, outermost first.
void append_context(std::string& message) {
  std::vector<const ContextNote*> notes;
  // The chain runs from the innermost note outwards, so it is collected first and then walked
  // backwards.
  for (const ContextNote* note = innermost_context; note != nullptr; note = note->outer) {
    notes.push_back(note);
  }
  for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
    message += "\n  context: ";
    Out text;
    (*note)->print(text, (*note)->context);
    message += text.text;
  }
}

// The formatted message of a check, if it has one.
std::string message_of(TextView format, const Argument* arguments, Size count) {
  Out out;
  format_into(out, format, arguments, count);
  return std::move(out.text);
}

void append_message(std::string& text, std::string_view message) {
  // A format that comes out empty counts as no message and leaves no dangling colon.
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
}

template <class F>
void append_operands(std::string& text, F left, F right) {
  text += "\n  left: ";
  print_value(text, left, true);
  text += "\n right: ";
  print_value(text, right, true);
  text += "\n difference: ";
  // Subtracts the smaller from the larger, so the difference has no sign. With a NaN the
  // comparison is false and the subtraction gives NaN. This line must stay last, since ulp_report
  // continues it.
  print_value(text, left > right ? left - right : right - left, true);
}

template <class F>
std::string near_report(std::string_view message, F left, F right, F tolerance) {
  std::string text = "assertion `|left - right| <= tolerance` failed";
  append_message(text, message);
  append_operands(text, left, right);
  text += "\n tolerance: ";
  print_value(text, tolerance, true);
  return text;
}

template <class F>
std::string relative_report(std::string_view message, F left, F right, F tolerance) {
  std::string text = "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed";
  append_message(text, message);
  append_operands(text, left, right);
  const F difference = left > right ? left - right : right - left;
  const F left_size = left < 0 ? -left : left;
  const F right_size = right < 0 ? -right : right;
  // Against an infinity the difference is infinitely large; a NaN's is NaN.
  const F relative = __builtin_isinf(left) || __builtin_isinf(right)
                         ? static_cast<F>(__builtin_inf())
                         : difference / (left_size > right_size ? left_size : right_size);
  text += "\n relative difference: ";
  // An infinity against a NaN has set `relative` to infinity; the NaN difference takes precedence
  // here.
  print_value(text, __builtin_isnan(difference) ? difference : relative, true);
  text += "\n relative tolerance: ";
  print_value(text, tolerance, true);
  return text;
}

template <class F>
std::string ulp_report(std::string_view message, F left, F right) {
  // The 4 is written out and has to follow max_ulps in the header.
  std::string text = "assertion `left == right` (within 4 ULPs) failed";
  append_message(text, message);
  append_operands(text, left, right);
  // A distance between bit patterns means something for finite numbers only, so an infinity or a
  // NaN gets no count.
  if (__builtin_isfinite(left) && __builtin_isfinite(right)) {
    text += " (";
    append_number(text, ulp_distance(left, right));
    text += " ULPs)";
  }
  return text;
}

// Ends with "thrown: ", so each caller only has to append what really happened.
std::string throw_headline(const ThrowExpectation& expectation) {
  std::string text = "assertion failed: `";
  text += view(expectation.statement);
  text += '`';
  switch (expectation.kind) {
    case Expected::Type:
    case Expected::TypeWithText:
      text += " throws ";
      text += view(expectation.type);
      break;
    case Expected::AnyType:
      text += " throws an exception";
      break;
    case Expected::NoThrow:
      text += " does not throw";
      break;
    case Expected::Panic:
    case Expected::PanicWithText:
      text += " panics";
      break;
  }
  if (expectation.kind == Expected::TypeWithText || expectation.kind == Expected::PanicWithText) {
    text += " containing ";
    print_string(text, expectation.text, true);
  }
  text += "\n  thrown: ";
  return text;
}

// What the exception being handled is: a panic with its position and
// message, a standard exception's type and what(), or another type's name.
// A skip is thrown on.
struct Caught {
  std::string description;
  bool is_panic = false;
  // The raw message, kept apart because `description` holds it escaped and with a position:
  // expected text containing a quote or a newline would not be found there.
  std::string panic_message;
};

Caught describe_caught() {
  Caught caught;
  try {
    // Throws the current exception again so that the handlers below can sort it by type. With no
    // exception being handled this would end the program in std::terminate.
    throw;
  } catch (const TestSkipped&) {
    // Leaves this function and its caller too, so a skip inside a checked statement never becomes
    // a report. The handler must stay ahead of the general ones, which would swallow it.
    throw;
  } catch (const platform::Panic& panic) {
    caught.is_panic = true;
    caught.panic_message = panic.message();
    caught.description = "panic at " + platform::to_string(panic.where()) + ": ";
    print_string(caught.description, panic.message(), true);
  } catch (const std::exception& error) {
    // Asks the runtime for the type that was thrown, so a std::out_of_range is named as such and
    // not as std::exception.
    caught.description = type_name(*abi::__cxa_current_exception_type()) + ": ";
    print_string(caught.description, error.what(), true);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // The runtime has no type for an exception that does not come from C++.
    caught.description = type != nullptr ? type_name(*type) : std::string("<unknown>");
  }
  return caught;
}

}  // namespace

namespace {

[[noreturn]] void fail(const Site& site, std::string message) {
  // Must come before the panic: unwinding destroys the Context objects, and with them the notes to
  // be printed.
  append_context(message);
  platform::panic(std::move(message), position_of(site));
}

void record_failure(const Site& site, std::string message) {
  append_context(message);
  platform::report_failed_check(message, position_of(site));
}

// The meeting point of all checks. With `fatal` set it must never return, because Checker puts
// __builtin_unreachable() right after the call; fail, being noreturn, guarantees that.
void conclude(bool fatal, const Site& site, std::string message) {
  if (fatal) {
    // Counted before the panic, which code under test may catch: the test
    // fails even when it does.
    platform::count_failed_fatal_check();
    fail(site, std::move(message));
  }
  record_failure(site, std::move(message));
}

}  // namespace

void condition_failed(bool fatal, const char* file, const char* root, U32 line, U32 column,
                      TextView expression) {
  std::string message = "assertion failed: ";
  message += view(expression);
  conclude(fatal, {file, root, line, column}, std::move(message));
}

// The formatted message replaces the expression's text; nothing else is put in front of it.
void fail_condition(bool fatal, const Site& site, TextView format, const Argument* arguments,
                    Size count) {
  conclude(fatal, site, message_of(format, arguments, count));
}

void fail_binary(bool fatal, const Site& site, TextView operation, TextView format,
                 const Argument* operands, Size count) {
  std::string text = "assertion `left ";
  text += view(operation);
  text += " right` failed";
  // `count` leaves out the two operands: with one message argument it is 1, the array holds three
  // entries, and the message's begins at index 2.
  append_message(text, message_of(format, operands + 2, count));
  Out left;
  // Printed in debug form, so that the string "1" and the number 1 can be told apart in the
  // report.
  operands[0].print(left, operands[0].value, true);
  Out right;
  operands[1].print(right, operands[1].value, true);
  text += "\n  left: ";
  text += left.text;
  text += "\n right: ";
  text += right.text;
  conclude(fatal, site, std::move(text));
}

void fail_text(bool fatal, const Site& site, TextView operation, TextView format,
               const Argument* operands, Size count) {
  std::string text = "assertion `text ";
  text += view(operation);
  text += " piece` failed";
  // Same layout as in fail_binary: the text, the piece, then the message's arguments.
  append_message(text, message_of(format, operands + 2, count));
  text += "\n  text: ";
  text += text_of(operands[0], true);
  text += "\n piece: ";
  text += text_of(operands[1], true);
  conclude(fatal, site, std::move(text));
}

// One overload for each type a check can compute in, so that the report repeats the check's own
// arithmetic; converting a float to double first would show other digits and another difference.
void fail_relative(bool fatal, const Site& site, TextView format, const Argument* arguments,
                   Size count, double left, double right, double tolerance) {
  conclude(fatal, site,
           relative_report(message_of(format, arguments, count), left, right, tolerance));
}

void fail_relative(bool fatal, const Site& site, TextView format, const Argument* arguments,
                   Size count, float left, float right, float tolerance) {
  conclude(fatal, site,
           relative_report(message_of(format, arguments, count), left, right, tolerance));
}

void fail_relative(bool fatal, const Site& site, TextView format, const Argument* arguments,
                   Size count, long double left, long double right, long double tolerance) {
  conclude(fatal, site,
           relative_report(message_of(format, arguments, count), left, right, tolerance));
}

void fail_near(bool fatal, const Site& site, TextView format, const Argument* arguments,
               Size count, double left, double right, double tolerance) {
  conclude(fatal, site, near_report(message_of(format, arguments, count), left, right, tolerance));
}

void fail_near(bool fatal, const Site& site, TextView format, const Argument* arguments,
               Size count, float left, float right, float tolerance) {
  conclude(fatal, site, near_report(message_of(format, arguments, count), left, right, tolerance));
}

void fail_near(bool fatal, const Site& site, TextView format, const Argument* arguments,
               Size count, long double left, long double right, long double tolerance) {
  conclude(fatal, site, near_report(message_of(format, arguments, count), left, right, tolerance));
}

// There is no long double form, as ulp_distance works on bit patterns of 4 or 8 bytes.
void fail_ulp_equal(bool fatal, const Site& site, TextView format, const Argument* arguments,
                    Size count, double left, double right) {
  conclude(fatal, site, ulp_report(message_of(format, arguments, count), left, right));
}

void fail_ulp_equal(bool fatal, const Site& site, TextView format, const Argument* arguments,
                    Size count, float left, float right) {
  conclude(fatal, site, ulp_report(message_of(format, arguments, count), left, right));
}

// Goes to fail directly and not through conclude, so this panic is not counted as a failed fatal
// check.
void panic_formatted(const Site& site, TextView format, const Argument* arguments, Size count) {
  fail(site, message_of(format, arguments, count));
}

// Called after the statement has returned normally, outside any handler, so it must not use
// describe_caught.
void nothing_thrown(bool fatal, const Site& site, const ThrowExpectation& expectation) {
  conclude(fatal, site, throw_headline(expectation) + "nothing");
}

void other_thrown(bool fatal, const Site& site, const ThrowExpectation& expectation) {
  std::string text = throw_headline(expectation);
  text += describe_caught().description;
  conclude(fatal, site, std::move(text));
}

void check_caught_exception(bool fatal, const Site& site, const ThrowExpectation& expectation) {
  Caught caught = describe_caught();
  // Any exception that is not a panic satisfies the check. A skip does not get this far, since
  // describe_caught has thrown it on.
  if (!caught.is_panic) {
    return;
  }
  std::string text = throw_headline(expectation);
  text += caught.description;
  conclude(fatal, site, std::move(text));
}

void check_caught_panic(bool fatal, const Site& site, const ThrowExpectation& expectation,
                        unsigned fatal_before) {
  Caught caught = describe_caught();
  // Without an expected text any panic will do; otherwise the raw message must contain it. Testing
  // is_panic first keeps an ordinary exception from matching through its empty panic_message.
  if (caught.is_panic && (expectation.kind == Expected::Panic ||
                          caught.panic_message.find(view(expectation.text)) != std::string::npos)) {
    // The fatal checks that failed on this thread while the statement ran
    // made the panic that was expected.
    platform::take_back_fatal_checks(fatal_before);
    return;
  }
  // A panic with the wrong text ends up here as well, and its fatal checks stay counted.
  std::string text = throw_headline(expectation);
  text += caught.description;
  conclude(fatal, site, std::move(text));
}

// panics_with reads this before it runs the statement and hands the number to check_caught_panic,
// so both must happen on the same thread.
unsigned failed_fatal_checks() noexcept { return platform::fatal_checks_on_this_thread(); }

bool message_contains(const char* message, TextView text) noexcept {
  // The null test has to come first: a string_view must not be made from a null pointer.
  return message != nullptr && std::string_view(message).find(view(text)) != std::string_view::npos;
}

QuietPanics::QuietPanics() noexcept { platform::begin_quiet_panics(); }

// In the checks the object lives inside the try block, so unwinding runs this before the handler
// starts. A panic that the handler raises to report a failure is therefore outside the quiet
// stretch.
QuietPanics::~QuietPanics() { platform::end_quiet_panics(); }

void panic_at(TextView message, const Site& site) { fail(site, std::string(view(message))); }

// Moves the caller's string all the way into the panic; it has to grow only when context notes are
// appended.
void panic_handed_over(std::string&& message, const Site& site) { fail(site, std::move(message)); }

}  // namespace quelt::harness::assertions
