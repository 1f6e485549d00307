// Assertions for tests: each failure panics with the position of the
// assertion (or of quelt::panic's call) and a message that names what failed.
//
//   QUELT_ASSERT(cond)            "assertion failed: cond" (the expression's text)
//   QUELT_ASSERT(cond, "fmt", a)  the formatted message alone
//   QUELT_ASSERT_EQ(a, b)         "assertion `left == right` failed\n  left: A\n right: B"
//   QUELT_ASSERT_EQ(a, b, "fmt", x...)
//                                 "assertion `left == right` failed: MESSAGE\n  left: ..."
//   QUELT_ASSERT_NE(a, b, ...)    the same with `left != right`
//   QUELT_PANIC("fmt", x...)      panics with the formatted message
//   quelt::panic(message)         panics with `message` at the caller's position
//
// A message is a format in which each "{}" takes the next argument ("{{" and
// "}}" are braces); the number of arguments is checked at compile time.
//
// How values print: see harness/printing.hpp.
//
// The passing path is the comparison alone; the failing path is a cold
// function that is never inlined. Operands and message arguments are
// evaluated once each, whether the check passes or not. A condition with a
// top-level comma needs parentheses: QUELT_ASSERT((f<a, b>())). The macros
// are expressions: `if (ready) QUELT_ASSERT(x); else ...` works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "harness/invocation.hpp"
#include "harness/printing.hpp"

// The root that panic positions are relative to.
#ifndef QUELT_SOURCE_ROOT
#define QUELT_SOURCE_ROOT ""
#endif

namespace quelt::harness::assertions {

// Where a check is written: the file as the compiler named it, the root
// that is cut off its front, the line and the column.
struct Site {
  const char* file;
  const char* root;
  std::uint32_t line;
  std::uint32_t column;
};

// The number of "{}" in `format`, or -1 when a brace is unmatched.
consteval int placeholder_count(std::string_view format) {
  int count = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{') {
      if (i + 1 < format.size() && format[i + 1] == '{') {
        ++i;
      } else if (i + 1 < format.size() && format[i + 1] == '}') {
        ++i;
        ++count;
      } else {
        return -1;
      }
    } else if (format[i] == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        ++i;
      } else {
        return -1;
      }
    }
  }
  return count;
}

// Not constexpr: a call in a constant evaluation is the compile-time error.
void the_message_format_does_not_match_its_arguments();

// A message format checked against the types of its arguments.
template <class... Args>
struct MessageFormat {
  std::string_view text;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval MessageFormat(const S& format) : text(format) {  // NOLINT: implicit by design
    if (placeholder_count(text) != static_cast<int>(sizeof...(Args))) {
      the_message_format_does_not_match_its_arguments();
    }
  }
};

// Appends the text of `format` up to its next placeholder (and moves past
// it); true when a placeholder was found.
bool next_literal(std::string& out, std::string_view& format);

template <class... Args>
std::string format_message(std::string_view format, const Args&... args) {
  std::string out;
  ((next_literal(out, format), print_value(out, args, false)), ...);
  next_literal(out, format);
  return out;
}

[[noreturn]] void fail(const Site& site, std::string message);
// The failure of a check that does not end its test (QUELT_EXPECT...): the
// report is written where a panic's would go, and the test goes on; it
// fails when its body has ended.
void record_failure(const Site& site, std::string message);
[[noreturn]] void fail_binary(const Site& site, std::string_view operation,
                              std::string_view message, const std::string& left,
                              const std::string& right);

// The failing paths. They take the site's parts one by one and scalar
// operands by value, so that the passing path keeps nothing in memory for
// them: the arguments are set up only before the call.
template <class T>
using ColdArgument = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

template <class... Args>
[[noreturn, gnu::cold, gnu::noinline]] void condition_failed(
    const char* file, const char* root, std::uint32_t line, std::uint32_t column,
    [[maybe_unused]] std::string_view expression,
    std::type_identity_t<MessageFormat<Args...>> format, ColdArgument<Args>... args) {
  fail({file, root, line, column}, format_message(format.text, args...));
}

[[noreturn, gnu::cold]] void condition_failed(const char* file, const char* root,
                                              std::uint32_t line, std::uint32_t column,
                                              std::string_view expression);

template <class L, class R, class... Args>
[[noreturn, gnu::cold, gnu::noinline]] void binary_failed(
    const char* file, const char* root, std::uint32_t line, std::uint32_t column,
    std::string_view operation, ColdArgument<L> left, ColdArgument<R> right,
    std::type_identity_t<MessageFormat<Args...>> format, ColdArgument<Args>... args) {
  std::string left_text;
  std::string right_text;
  print_value(left_text, left, true);
  print_value(right_text, right, true);
  fail_binary({file, root, line, column}, operation, format_message(format.text, args...),
              left_text, right_text);
}

template <class L, class R>
[[noreturn, gnu::cold, gnu::noinline]] void binary_failed(const char* file, const char* root,
                                                          std::uint32_t line, std::uint32_t column,
                                                          std::string_view operation,
                                                          ColdArgument<L> left,
                                                          ColdArgument<R> right) {
  std::string left_text;
  std::string right_text;
  print_value(left_text, left, true);
  print_value(right_text, right, true);
  fail_binary({file, root, line, column}, operation, {}, left_text, right_text);
}

[[noreturn]] void panic_at(std::string message, const Site& site);

// The passing path is inlined in optimised builds; unoptimised builds call
// it, which compiles faster.
#if defined(__OPTIMIZE__)
#define QUELT_CHECK_INLINE_ [[gnu::always_inline]]
#else
#define QUELT_CHECK_INLINE_
#endif

// A check at one site; the macros call it with their operands, and its
// passing path is inlined.
struct Check {
  Site site;

  QUELT_CHECK_INLINE_ void that(bool holds, std::string_view expression) const {
    if (!holds) [[unlikely]] {
      condition_failed(site.file, site.root, site.line, site.column, expression);
    }
  }
  template <class... Args>
  QUELT_CHECK_INLINE_ void that(bool holds, std::string_view expression,
                                std::type_identity_t<MessageFormat<Args...>> format,
                                const Args&... args) const {
    if (!holds) [[unlikely]] {
      condition_failed<Args...>(site.file, site.root, site.line, site.column, expression, format,
                                args...);
    }
  }

  template <class L, class R>
  QUELT_CHECK_INLINE_ void equal(const L& left, const R& right) const {
    if (!(left == right)) [[unlikely]] {
      binary_failed<L, R>(site.file, site.root, site.line, site.column, "==", left, right);
    }
  }
  template <class L, class R, class... Args>
  QUELT_CHECK_INLINE_ void equal(const L& left, const R& right,
                                 std::type_identity_t<MessageFormat<Args...>> format,
                                 const Args&... args) const {
    if (!(left == right)) [[unlikely]] {
      binary_failed<L, R, Args...>(site.file, site.root, site.line, site.column, "==", left, right,
                                   format, args...);
    }
  }

  template <class... Args>
  [[noreturn]] void panic(std::type_identity_t<MessageFormat<Args...>> format,
                          const Args&... args) const {
    fail(site, format_message(format.text, args...));
  }

  template <class L, class R>
  QUELT_CHECK_INLINE_ void not_equal(const L& left, const R& right) const {
    if (!(left != right)) [[unlikely]] {
      binary_failed<L, R>(site.file, site.root, site.line, site.column, "!=", left, right);
    }
  }
  template <class L, class R, class... Args>
  QUELT_CHECK_INLINE_ void not_equal(const L& left, const R& right,
                                     std::type_identity_t<MessageFormat<Args...>> format,
                                     const Args&... args) const {
    if (!(left != right)) [[unlikely]] {
      binary_failed<L, R, Args...>(site.file, site.root, site.line, site.column, "!=", left, right,
                                   format, args...);
    }
  }
};

}  // namespace quelt::harness::assertions

// The parameters that give a function its caller's position (as default
// arguments), and the Site made of them.
#if defined(__clang__)
#define QUELT_CALLER_PARAMETERS                                   \
  const char *quelt_caller_file_ = __builtin_FILE(),              \
             std::uint32_t quelt_caller_line_ = __builtin_LINE(), \
             std::uint32_t quelt_caller_column_ = __builtin_COLUMN()
#define QUELT_CALLER_SITE                                                           \
  ::quelt::harness::assertions::Site {                                              \
    quelt_caller_file_, QUELT_SOURCE_ROOT, quelt_caller_line_, quelt_caller_column_ \
  }
#else
#define QUELT_CALLER_PARAMETERS std::source_location quelt_caller_ = std::source_location::current()
#define QUELT_CALLER_SITE                                                                      \
  ::quelt::harness::assertions::Site {                                                         \
    quelt_caller_.file_name(), QUELT_SOURCE_ROOT, quelt_caller_.line(), quelt_caller_.column() \
  }
#endif

namespace quelt {

// Panics with `message` at the position of the call.
[[noreturn]] inline void panic(std::string message, QUELT_CALLER_PARAMETERS) {
  harness::assertions::panic_at(std::move(message), QUELT_CALLER_SITE);
}

}  // namespace quelt

// The site of the check macro being expanded (object-like macros only).
#define QUELT_CHECK_HERE_                                                         \
  ::quelt::harness::assertions::Check {                                           \
    ::quelt::harness::assertions::Site {                                          \
      __FILE__, QUELT_SOURCE_ROOT, QUELT_INVOCATION_LINE, QUELT_INVOCATION_COLUMN \
    }                                                                             \
  }

#define QUELT_ASSERT QUELT_CHECK_HERE_ QUELT_ASSERT_ARGUMENTS_
#define QUELT_ASSERT_ARGUMENTS_(condition, ...) \
  .that(static_cast<bool>(condition), #condition __VA_OPT__(, ) __VA_ARGS__)
#define QUELT_ASSERT_EQ QUELT_CHECK_HERE_.equal
#define QUELT_ASSERT_NE QUELT_CHECK_HERE_.not_equal
#define QUELT_PANIC QUELT_CHECK_HERE_.panic
