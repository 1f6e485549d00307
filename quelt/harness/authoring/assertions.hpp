// Assertions for tests. A QUELT_ASSERT form that fails panics with the
// position of the check (the macro name's line and column) and a message
// that names what failed; the QUELT_EXPECT form of each writes the same
// report (" failed a check at" in place of " panicked at") into the test's
// output and lets the test go on, and the test fails once its body ends;
// every failed check shows. Both work on any thread that works for the test
// (quelt::spawn threads and plain std::threads that it started).
//
//   QUELT_ASSERT(cond)            "assertion failed: cond" (the expression's text)
//   QUELT_ASSERT(cond, "fmt", a)  the formatted message alone
//   QUELT_ASSERT_FALSE(cond[, "fmt", a...])
//                                 "assertion failed: !(cond)", or the message alone
//   QUELT_ASSERT_EQ(a, b)         "assertion `left == right` failed\n  left: A\n right: B"
//   QUELT_ASSERT_EQ(a, b, "fmt", x...)
//                                 "assertion `left == right` failed: MESSAGE\n  left: ..."
//   QUELT_ASSERT_NE(a, b, ...)    the same with `left != right`
//   QUELT_ASSERT_LT, _LE, _GT, _GE (a, b, ...)
//                                 the same with `left < right`, <=, >, >=
//   QUELT_ASSERT_CONTAINS(text, piece, ...), _STARTS_WITH, _ENDS_WITH
//                                 texts (std::string, std::string_view, char pointers
//                                 and arrays): "assertion `text contains piece` failed
//                                 \n  text: \"abc\"\n piece: \"x\"" (`text starts with
//                                 piece`, `text ends with piece`); a null pointer is no text
//   QUELT_ASSERT_NEAR(a, b, tolerance, ...)
//                                 |a - b| <= tolerance, or a == b (equal infinities):
//                                 "assertion `|left - right| <= tolerance` failed\n  left: 1.0
//                                 \n right: 1.5\n difference: 0.5\n tolerance: 0.1"
//   QUELT_ASSERT_NEAR(a, b, quelt::relative(r), ...)
//                                 |a - b| <= r * max(|a|, |b|), or a == b:
//                                 "assertion `|left - right| <= tolerance * max(|left|,
//                                 |right|)` failed\n  left: 100.0\n right: 110.0\n
//                                 difference: 10.0\n relative difference: 0.09090909090909091
//                                 \n relative tolerance: 0.01"
//   QUELT_ASSERT_FLOAT_EQ(a, b, ...), QUELT_ASSERT_DOUBLE_EQ(a, b, ...)
//                                 equal within 4 units in the last place as float or
//                                 double (+0 equals -0; an infinity only itself):
//                                 "assertion `left == right` (within 4 ULPs) failed\n
//                                 left: ...\n right: ...\n difference: 6e-07 (5 ULPs)"
//   QUELT_ASSERT_THROWS(statement, Type)
//                                 the statement throws a Type (or a type derived from it)
//   QUELT_ASSERT_THROWS(statement)
//                                 the statement throws an exception of any type (a
//                                 panic is not one: it is a failure)
//   QUELT_ASSERT_THROWS_WITH(statement, Type, "text")
//                                 ... whose what() contains the text
//   QUELT_ASSERT_NO_THROW(statement)
//   QUELT_ASSERT_PANICS(statement[, "text"])
//                                 the statement panics (a failed QUELT_ASSERT... too),
//                                 with a message containing the text
//     "assertion failed: `f()` throws std::invalid_argument\n  thrown: X", X being
//     `nothing`, `std::out_of_range: "what"` (a standard exception's type and
//     what()), `int` (another type), or `panic at file:line:column: "message"`;
//     `throws an exception`, `does not throw`, `panics`, `throws T containing
//     "text"` and `panics containing "text"` for the other forms. A skip (quelt::skip) passes
//     through all of them; a panic that they catch writes no report of its own.
//   QUELT_EXPECT, QUELT_EXPECT_FALSE, QUELT_EXPECT_EQ, _NE, _LT, _LE, _GT, _GE,
//   _CONTAINS, _STARTS_WITH, _ENDS_WITH, _NEAR, _FLOAT_EQ, _DOUBLE_EQ, _THROWS,
//   _THROWS_WITH, _NO_THROW, _PANICS
//                                 the same checks, recorded instead of panicking
//   QUELT_PANIC("fmt", x...)      panics with the formatted message
//   quelt::panic(message)         panics with `message` at the caller's position
//   QUELT_CONTEXT("fmt", x...)    a note for every report of a check, panic or
//                                 quelt::panic made on this thread before the end of
//                                 the enclosing scope: a line "  context: TEXT" after
//                                 the message, outermost note first
//
// A message is a format in which each "{}" takes the next argument ("{{" and
// "}}" are braces); the number of arguments is checked at compile time.
//
// Integers compare by value whatever their signedness (as std::cmp_equal
// and std::cmp_less do: QUELT_ASSERT_EQ(v.size(), 3) passes, -1 never equals
// SIZE_MAX), bool and the character types excepted. A char pointer or array
// against another one or a string compares as text, as it prints: a null
// pointer equals only another null one and orders before any text. Other
// operands compare through their own operators.
//
// A failed QUELT_ASSERT form fails its test even when code under test
// catches its panic (a catch (...) that swallows everything) and the body
// then returns; a QUELT_ASSERT_PANICS or QUELT_EXPECT_PANICS that expects
// the panic keeps it from counting.
//
// How values print: see quelt/harness/authoring/printing.hpp.
//
// The passing path is the comparison alone; the failing path is a cold
// function that is never inlined. Operands and message arguments are
// evaluated once each, whether the check passes or not. A condition with a
// top-level comma needs parentheses: QUELT_ASSERT((f<a, b>())); so does the
// statement of an exception check, and its Type needs an alias. The check
// macros are expressions: `if (ready) QUELT_ASSERT(x); else ...` works.
//
// QUELT_CONTEXT keeps a copy of each argument (decayed: a string literal is
// kept as its pointer) and formats them only when a report is written, so a
// passing loop pays for the copies alone; the note shows the values as they
// were when the scope began.
#pragma once

#include "quelt/harness/authoring/basics.hpp"
#include "quelt/harness/authoring/invocation.hpp"
#include "quelt/harness/authoring/printing.hpp"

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
  U32 line;
  U32 column;
};

// The number of "{}" in `format`, or -1 when a brace is unmatched.
consteval int placeholder_count(TextView format) {
  int count = 0;
  for (Size i = 0; i < format.size(); ++i) {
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
  TextView text;
  template <class S>
    requires requires(const S& format) { TextView(format); }
  consteval MessageFormat(const S& format) : text(format) {  // NOLINT: implicit by design
    if (placeholder_count(text) != static_cast<int>(sizeof...(Args))) {
      the_message_format_does_not_match_its_arguments();
    }
  }
};

// The message: `format` with each "{}" replaced by the next argument's
// text (strings and chars as they are).
void format_into(Out& out, TextView format, const Argument* arguments, Size count);

// The reports of failed checks, written by the library. `fatal` tells a
// QUELT_ASSERT form (the call does not return) from a QUELT_EXPECT one; a
// message is `format` with `count` arguments (none: no message).
[[gnu::cold]] void condition_failed(bool fatal, const char* file, const char* root, U32 line,
                                    U32 column, TextView expression);
[[gnu::cold]] void fail_condition(bool fatal, const Site& site, TextView format,
                                  const Argument* arguments, Size count);
// `operands` holds left, right, then the message's arguments.
[[gnu::cold]] void fail_binary(bool fatal, const Site& site, TextView operation, TextView format,
                               const Argument* operands, Size count);
[[gnu::cold]] void fail_near(bool fatal, const Site& site, TextView format,
                             const Argument* arguments, Size count, double left, double right,
                             double tolerance);
[[gnu::cold]] void fail_near(bool fatal, const Site& site, TextView format,
                             const Argument* arguments, Size count, float left, float right,
                             float tolerance);
[[gnu::cold]] void fail_near(bool fatal, const Site& site, TextView format,
                             const Argument* arguments, Size count, long double left,
                             long double right, long double tolerance);
// `operands` holds the text, the piece, then the message's arguments.
[[gnu::cold]] void fail_text(bool fatal, const Site& site, TextView operation, TextView format,
                             const Argument* operands, Size count);
[[gnu::cold]] void fail_relative(bool fatal, const Site& site, TextView format,
                                 const Argument* arguments, Size count, double left, double right,
                                 double tolerance);
[[gnu::cold]] void fail_relative(bool fatal, const Site& site, TextView format,
                                 const Argument* arguments, Size count, float left, float right,
                                 float tolerance);
[[gnu::cold]] void fail_relative(bool fatal, const Site& site, TextView format,
                                 const Argument* arguments, Size count, long double left,
                                 long double right, long double tolerance);
[[gnu::cold]] void fail_ulp_equal(bool fatal, const Site& site, TextView format,
                                  const Argument* arguments, Size count, double left,
                                  double right);
[[gnu::cold]] void fail_ulp_equal(bool fatal, const Site& site, TextView format,
                                  const Argument* arguments, Size count, float left, float right);
[[noreturn]] void panic_formatted(const Site& site, TextView format, const Argument* arguments,
                                  Size count);

// Integers that compare by value whatever their signedness (as
// std::cmp_equal and std::cmp_less take them): not bool, not a character.
template <class T>
concept ValueInteger = b::IntegerKind<T>::integer && !b::IntegerKind<T>::character &&
                       !b::same<T, bool>;

template <class L, class R>
using UnsignedOf = typename b::MakeUnsigned<b::CommonT<L, R>>::type;

template <class L, class R>
[[nodiscard]] constexpr bool equal_values(const L& left, const R& right) {
  if constexpr (ValueInteger<L> && ValueInteger<R>) {
    if constexpr (b::is_signed<L> == b::is_signed<R>) {
      return left == right;
    } else {
      using Unsigned = UnsignedOf<L, R>;
      if constexpr (b::is_signed<L>) {
        return left >= 0 && static_cast<Unsigned>(left) == static_cast<Unsigned>(right);
      } else {
        return right >= 0 && static_cast<Unsigned>(left) == static_cast<Unsigned>(right);
      }
    }
  } else {
    return left == right;
  }
}

template <class L, class R>
[[nodiscard]] constexpr bool less_values(const L& left, const R& right) {
  if constexpr (ValueInteger<L> && ValueInteger<R>) {
    if constexpr (b::is_signed<L> == b::is_signed<R>) {
      using Common = b::CommonT<L, R>;
      return static_cast<Common>(left) < static_cast<Common>(right);
    } else {
      using Unsigned = UnsignedOf<L, R>;
      if constexpr (b::is_signed<L>) {
        return left < 0 || static_cast<Unsigned>(left) < static_cast<Unsigned>(right);
      } else {
        return right >= 0 && static_cast<Unsigned>(left) < static_cast<Unsigned>(right);
      }
    }
  } else {
    return left < right;
  }
}

// Texts as the checks compare them: char pointers (null is no text), char
// arrays (up to their first NUL, as they print), and strings of char.
template <class T>
concept CharText = (b::is_pointer<T> && b::same<b::PointeeT<T>, char>) ||
                   b::same<typename ArrayElement<T>::type, char>;
template <class T>
concept Text = CharText<T> || StringLike<T>;
// A comparison in which a char pointer or array meets another text.
template <class L, class R>
concept TextOperands = (CharText<L> && Text<R>) || (Text<L> && CharText<R>);

struct ComparedText {
  TextView text;
  bool null;
};

template <Text T>
[[nodiscard]] constexpr ComparedText compared_text(const T& value) {
  if constexpr (b::is_array<T>) {
    // Never past the array's end, though its text has no NUL.
    Size size = 0;
    while (size < sizeof(T) && value[size] != '\0') {
      ++size;
    }
    return {TextView(value, size), false};
  } else if constexpr (CharText<T>) {
    const char* const text = value;
    return {TextView(text), text == nullptr};
  } else {
    return {TextView(value.data(), static_cast<Size>(value.size())), false};
  }
}

// Null equals null alone.
[[nodiscard]] constexpr bool equal_texts(const ComparedText& left, const ComparedText& right) {
  if (left.null || right.null) {
    return left.null == right.null;
  }
  return left.text == right.text;
}

// Byte by byte as unsigned char, a prefix first; null before any text.
[[nodiscard]] constexpr bool less_texts(const ComparedText& left, const ComparedText& right) {
  if (left.null || right.null) {
    return left.null && !right.null;
  }
  const Size common = left.text.size() < right.text.size() ? left.text.size() : right.text.size();
  for (Size i = 0; i < common; ++i) {
    const auto l = static_cast<unsigned char>(left.text[i]);
    const auto r = static_cast<unsigned char>(right.text[i]);
    if (l != r) {
      return l < r;
    }
  }
  return left.text.size() < right.text.size();
}

// The comparisons of the binary checks, with the operator their reports
// name. Integers compare by value, C strings as text; other types through
// their operators.
struct Equal {
  static constexpr const char* text = "==";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return equal_texts(compared_text(left), compared_text(right));
    } else {
      return equal_values(left, right);
    }
  }
};
struct NotEqual {
  static constexpr const char* text = "!=";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return !equal_texts(compared_text(left), compared_text(right));
    } else if constexpr (ValueInteger<L> && ValueInteger<R>) {
      return !equal_values(left, right);
    } else {
      return left != right;
    }
  }
};
struct Less {
  static constexpr const char* text = "<";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return less_texts(compared_text(left), compared_text(right));
    } else {
      return less_values(left, right);
    }
  }
};
struct LessEqual {
  static constexpr const char* text = "<=";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return !less_texts(compared_text(right), compared_text(left));
    } else if constexpr (ValueInteger<L> && ValueInteger<R>) {
      return !less_values(right, left);
    } else {
      return left <= right;
    }
  }
};
struct Greater {
  static constexpr const char* text = ">";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return less_texts(compared_text(right), compared_text(left));
    } else if constexpr (ValueInteger<L> && ValueInteger<R>) {
      return less_values(right, left);
    } else {
      return left > right;
    }
  }
};
struct GreaterEqual {
  static constexpr const char* text = ">=";
  template <class L, class R>
  static constexpr bool holds(const L& left, const R& right) {
    if constexpr (TextOperands<L, R>) {
      return !less_texts(compared_text(left), compared_text(right));
    } else if constexpr (ValueInteger<L> && ValueInteger<R>) {
      return !less_values(left, right);
    } else {
      return left >= right;
    }
  }
};

// The text checks, with the words their reports name; a null pointer holds
// no text and has none.
struct Contains {
  static constexpr const char* text = "contains";
  static constexpr bool holds(const ComparedText& whole, const ComparedText& piece) {
    return !whole.null && !piece.null && whole.text.find(piece.text) != TextView::npos;
  }
};
struct StartsWith {
  static constexpr const char* text = "starts with";
  static constexpr bool holds(const ComparedText& whole, const ComparedText& piece) {
    return !whole.null && !piece.null && whole.text.starts_with(piece.text);
  }
};
struct EndsWith {
  static constexpr const char* text = "ends with";
  static constexpr bool holds(const ComparedText& whole, const ComparedText& piece) {
    return !whole.null && !piece.null && whole.text.size() >= piece.text.size() &&
           whole.text.substr(whole.text.size() - piece.text.size()) == piece.text;
  }
};

}  // namespace quelt::harness::assertions

namespace quelt {

// A tolerance relative to the larger magnitude of the two values, for
// QUELT_ASSERT_NEAR(a, b, quelt::relative(1e-9)).
template <class T>
struct Relative {
  T ratio;
};

template <class T>
[[nodiscard]] constexpr Relative<T> relative(T ratio) noexcept {
  static_assert(harness::basics::is_arithmetic<T>, "quelt::relative takes a number");
  return {ratio};
}

}  // namespace quelt

namespace quelt::harness::assertions {

template <class T>
inline constexpr bool is_relative = false;
template <class T>
inline constexpr bool is_relative<Relative<T>> = true;

// The type a tolerance computes in: a relative one's ratio's.
template <class T>
struct ToleranceValue {
  using type = T;
};
template <class T>
struct ToleranceValue<Relative<T>> {
  using type = T;
};

// The floating-point type that a tolerance check computes in.
template <class L, class R, class T>
using FloatingOf =
    b::ConditionalT<b::is_floating_point<b::CommonT<b::CommonT<L, R>, T>>,
                    b::CommonT<b::CommonT<L, R>, T>, double>;

// |left - right| <= tolerance, or the two equal (infinities of one sign);
// a NaN is near nothing.
template <class F>
[[nodiscard]] constexpr bool near_values(F left, F right, F tolerance) {
  if (left == right) {
    return true;
  }
  const F difference = left > right ? left - right : right - left;
  return difference <= tolerance;
}

// The distance in units in the last place between two finite numbers of
// one type (0 between +0 and -0), as GoogleTest's FLOAT_EQ counts it.
template <class F>
[[nodiscard]] constexpr auto ulp_distance(F left, F right) {
  using Bits = b::ConditionalT<sizeof(F) == 4, U32, U64>;
  constexpr Bits sign = Bits{1} << (sizeof(Bits) * 8 - 1);
  const auto biased = [](F value) {
    const Bits bits = __builtin_bit_cast(Bits, value);
    return (bits & sign) != 0 ? static_cast<Bits>(~bits + 1) : static_cast<Bits>(sign | bits);
  };
  const Bits a = biased(left);
  const Bits b = biased(right);
  return a >= b ? static_cast<Bits>(a - b) : static_cast<Bits>(b - a);
}

// |left - right| <= tolerance * max(|left|, |right|), or the two equal; a
// NaN is near nothing, an infinity only itself.
template <class F>
[[nodiscard]] constexpr bool relatively_near(F left, F right, F tolerance) {
  if (left == right) {
    return true;
  }
  if (!__builtin_isfinite(left) || !__builtin_isfinite(right)) {
    return false;
  }
  const F difference = left > right ? left - right : right - left;
  const F left_size = left < 0 ? -left : left;
  const F right_size = right < 0 ? -right : right;
  return difference <= tolerance * (left_size > right_size ? left_size : right_size);
}

inline constexpr unsigned max_ulps = 4;

// Equal within 4 ULPs; a NaN equals nothing, an infinity only itself.
template <class F>
[[nodiscard]] constexpr bool ulp_equal(F left, F right) {
  if (left == right) {
    return true;
  }
  if (!__builtin_isfinite(left) || !__builtin_isfinite(right)) {
    return false;
  }
  return ulp_distance(left, right) <= max_ulps;
}

// The failing paths. They take the site's parts one by one and scalar
// operands by value, so that the passing path keeps nothing in memory for
// them: the arguments are set up only before the call. Each hands the
// library its operands with their printers, so that only the printers of
// the types a check uses are made, and only the library writes reports.
template <class T>
using ColdArgument = b::ConditionalT<b::is_scalar<T>, T, const T&>;

template <class... Args>
[[gnu::cold, gnu::noinline]] void condition_failed(
    bool fatal, const char* file, const char* root, U32 line, U32 column,
    [[maybe_unused]] TextView expression, b::NoDeduce<MessageFormat<Args...>> format,
    ColdArgument<Args>... args) {
  const Argument arguments[] = {argument<Args>(args)..., Argument{}};
  fail_condition(fatal, {file, root, line, column}, format.text, arguments, sizeof...(Args));
}

template <class L, class R, class... Args>
[[gnu::cold, gnu::noinline]] void binary_failed(bool fatal, const char* file, const char* root,
                                                U32 line, U32 column, const char* operation,
                                                ColdArgument<L> left, ColdArgument<R> right,
                                                b::NoDeduce<MessageFormat<Args...>> format,
                                                ColdArgument<Args>... args) {
  const Argument operands[] = {argument<L>(left), argument<R>(right), argument<Args>(args)...};
  fail_binary(fatal, {file, root, line, column}, operation, format.text, operands,
              sizeof...(Args));
}

// Without a message: the passing path sets up nothing for the format.
template <class L, class R>
[[gnu::cold, gnu::noinline]] void binary_failed(bool fatal, const char* file, const char* root,
                                                U32 line, U32 column, const char* operation,
                                                ColdArgument<L> left, ColdArgument<R> right) {
  const Argument operands[] = {argument<L>(left), argument<R>(right)};
  fail_binary(fatal, {file, root, line, column}, operation, {}, operands, 0);
}

template <class F, class... Args>
[[gnu::cold, gnu::noinline]] void near_failed(bool fatal, const char* file, const char* root,
                                              U32 line, U32 column, F left, F right, F tolerance,
                                              b::NoDeduce<MessageFormat<Args...>> format,
                                              ColdArgument<Args>... args) {
  const Argument arguments[] = {argument<Args>(args)..., Argument{}};
  fail_near(fatal, {file, root, line, column}, format.text, arguments, sizeof...(Args), left,
            right, tolerance);
}

template <class F>
[[gnu::cold, gnu::noinline]] void near_failed(bool fatal, const char* file, const char* root,
                                              U32 line, U32 column, F left, F right,
                                              F tolerance) {
  fail_near(fatal, {file, root, line, column}, {}, nullptr, 0, left, right, tolerance);
}

template <class T, class P, class... Args>
[[gnu::cold, gnu::noinline]] void text_failed(bool fatal, const char* file, const char* root,
                                              U32 line, U32 column, const char* operation,
                                              ColdArgument<T> text, ColdArgument<P> piece,
                                              b::NoDeduce<MessageFormat<Args...>> format,
                                              ColdArgument<Args>... args) {
  const Argument operands[] = {argument<T>(text), argument<P>(piece), argument<Args>(args)...};
  fail_text(fatal, {file, root, line, column}, operation, format.text, operands, sizeof...(Args));
}

template <class T, class P>
[[gnu::cold, gnu::noinline]] void text_failed(bool fatal, const char* file, const char* root,
                                              U32 line, U32 column, const char* operation,
                                              ColdArgument<T> text, ColdArgument<P> piece) {
  const Argument operands[] = {argument<T>(text), argument<P>(piece)};
  fail_text(fatal, {file, root, line, column}, operation, {}, operands, 0);
}

template <class F, class... Args>
[[gnu::cold, gnu::noinline]] void relative_failed(bool fatal, const char* file, const char* root,
                                                  U32 line, U32 column, F left, F right,
                                                  F tolerance,
                                                  b::NoDeduce<MessageFormat<Args...>> format,
                                                  ColdArgument<Args>... args) {
  const Argument arguments[] = {argument<Args>(args)..., Argument{}};
  fail_relative(fatal, {file, root, line, column}, format.text, arguments, sizeof...(Args), left,
                right, tolerance);
}

template <class F>
[[gnu::cold, gnu::noinline]] void relative_failed(bool fatal, const char* file, const char* root,
                                                  U32 line, U32 column, F left, F right,
                                                  F tolerance) {
  fail_relative(fatal, {file, root, line, column}, {}, nullptr, 0, left, right, tolerance);
}

template <class F>
[[gnu::cold, gnu::noinline]] void ulp_equal_failed(bool fatal, const char* file, const char* root,
                                                   U32 line, U32 column, F left, F right) {
  fail_ulp_equal(fatal, {file, root, line, column}, {}, nullptr, 0, left, right);
}

template <class F, class... Args>
[[gnu::cold, gnu::noinline]] void ulp_equal_failed(bool fatal, const char* file, const char* root,
                                                   U32 line, U32 column, F left, F right,
                                                   b::NoDeduce<MessageFormat<Args...>> format,
                                                   ColdArgument<Args>... args) {
  const Argument arguments[] = {argument<Args>(args)..., Argument{}};
  fail_ulp_equal(fatal, {file, root, line, column}, format.text, arguments, sizeof...(Args), left,
                 right);
}

// What a statement that a throwing check ran did. The exception checks
// classify what they caught out of line: a skip (quelt::skip) is thrown on
// at once, untouched.
enum class Expected { Type, TypeWithText, AnyType, NoThrow, Panic, PanicWithText };
struct ThrowExpectation {
  Expected kind;
  TextView statement;
  TextView type;  // the expected exception type's spelling
  TextView text;  // the text the message must contain
};
[[gnu::cold]] void nothing_thrown(bool fatal, const Site& site,
                                  const ThrowExpectation& expectation);
// Called in a handler: reports the exception being handled as the wrong one.
[[gnu::cold]] void other_thrown(bool fatal, const Site& site, const ThrowExpectation& expectation);
// Called in a handler: reports the exception being handled when it is a
// panic (a failure, not an exception of the code under test).
void check_caught_exception(bool fatal, const Site& site, const ThrowExpectation& expectation);
// Called in a handler: whether the exception being handled is a panic that
// the expectation accepts; reports it otherwise. An accepted panic takes
// back the fatal checks that failed on this thread since the count was
// `fatal_before` (failed_fatal_checks()): the panic was theirs, and it was
// expected.
void check_caught_panic(bool fatal, const Site& site, const ThrowExpectation& expectation,
                        unsigned fatal_before);
// The fatal checks that have failed on the calling thread so far.
[[nodiscard]] unsigned failed_fatal_checks() noexcept;
[[nodiscard]] bool message_contains(const char* message, TextView text) noexcept;

// Panics raised while a throwing check runs its statement write no report
// of their own: the check reports what it caught, when it fails.
class QuietPanics {
 public:
  QuietPanics() noexcept;
  ~QuietPanics();
  QuietPanics(const QuietPanics&) = delete;
  QuietPanics& operator=(const QuietPanics&) = delete;
};

[[noreturn]] void panic_at(TextView message, const Site& site);
[[noreturn]] void panic_handed_over(std::string&& message, const Site& site);

// The passing path is inlined in optimised builds; unoptimised builds call
// it, which compiles faster.
#if defined(__OPTIMIZE__)
#define QUELT_CHECK_INLINE_ [[gnu::always_inline]]
#else
#define QUELT_CHECK_INLINE_
#endif

// A check at one site; the macros call it with their operands, and its
// passing path is inlined. `Fatal`: a QUELT_ASSERT form, whose failure ends
// the test; otherwise a QUELT_EXPECT form, whose failure is recorded.
template <bool Fatal>
struct Checker {
  Site site;

  QUELT_CHECK_INLINE_ void that(bool holds, const char* expression) const {
    if (!holds) [[unlikely]] {
      condition_failed(Fatal, site.file, site.root, site.line, site.column, expression);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }
  template <class... Args>
  QUELT_CHECK_INLINE_ void that(bool holds, const char* expression,
                                b::NoDeduce<MessageFormat<Args...>> format,
                                const Args&... args) const {
    if (!holds) [[unlikely]] {
      condition_failed<Args...>(Fatal, site.file, site.root, site.line, site.column, expression,
                                format, args...);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }

  // Each comparison has a form without a message, whose failing call takes
  // no format: the passing path then sets up nothing for it.
  template <class Operation, class L, class R>
  QUELT_CHECK_INLINE_ void compare(const L& left, const R& right) const {
    if (!Operation::holds(left, right)) [[unlikely]] {
      binary_failed<L, R>(Fatal, site.file, site.root, site.line, site.column, Operation::text,
                          left, right);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }
  template <class Operation, class L, class R, class... Args>
  QUELT_CHECK_INLINE_ void compare(const L& left, const R& right, MessageFormat<Args...> format,
                                   const Args&... args) const {
    if (!Operation::holds(left, right)) [[unlikely]] {
      binary_failed<L, R, Args...>(Fatal, site.file, site.root, site.line, site.column,
                                   Operation::text, left, right, format, args...);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }

#define QUELT_COMPARISON_(name, operation)                                                    \
  template <class L, class R>                                                                 \
  QUELT_CHECK_INLINE_ void name(const L& left, const R& right) const {                        \
    compare<operation>(left, right);                                                          \
  }                                                                                           \
  template <class L, class R, class... Args>                                                  \
  QUELT_CHECK_INLINE_ void name(const L& left, const R& right,                                \
                                b::NoDeduce<MessageFormat<Args...>> format,                   \
                                const Args&... args) const {                                  \
    compare<operation>(left, right, format, args...);                                         \
  }
  QUELT_COMPARISON_(equal, Equal)
  QUELT_COMPARISON_(not_equal, NotEqual)
  QUELT_COMPARISON_(less, Less)
  QUELT_COMPARISON_(less_equal, LessEqual)
  QUELT_COMPARISON_(greater, Greater)
  QUELT_COMPARISON_(greater_equal, GreaterEqual)
#undef QUELT_COMPARISON_

  template <class Operation, class T, class P>
  QUELT_CHECK_INLINE_ void text_check(const T& text, const P& piece) const {
    static_assert(Text<T> && Text<P>,
                  "QUELT_ASSERT_CONTAINS, _STARTS_WITH and _ENDS_WITH take texts of char");
    if (!Operation::holds(compared_text(text), compared_text(piece))) [[unlikely]] {
      text_failed<T, P>(Fatal, site.file, site.root, site.line, site.column, Operation::text, text,
                        piece);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }
  template <class Operation, class T, class P, class... Args>
  QUELT_CHECK_INLINE_ void text_check(const T& text, const P& piece, MessageFormat<Args...> format,
                                      const Args&... args) const {
    static_assert(Text<T> && Text<P>,
                  "QUELT_ASSERT_CONTAINS, _STARTS_WITH and _ENDS_WITH take texts of char");
    if (!Operation::holds(compared_text(text), compared_text(piece))) [[unlikely]] {
      text_failed<T, P, Args...>(Fatal, site.file, site.root, site.line, site.column,
                                 Operation::text, text, piece, format, args...);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }

#define QUELT_TEXT_CHECK_(name, operation)                                                    \
  template <class T, class P>                                                                 \
  QUELT_CHECK_INLINE_ void name(const T& text, const P& piece) const {                        \
    text_check<operation>(text, piece);                                                       \
  }                                                                                           \
  template <class T, class P, class... Args>                                                  \
  QUELT_CHECK_INLINE_ void name(const T& text, const P& piece,                                \
                                b::NoDeduce<MessageFormat<Args...>> format,                   \
                                const Args&... args) const {                                  \
    text_check<operation>(text, piece, format, args...);                                      \
  }
  QUELT_TEXT_CHECK_(contains, Contains)
  QUELT_TEXT_CHECK_(starts_with, StartsWith)
  QUELT_TEXT_CHECK_(ends_with, EndsWith)
#undef QUELT_TEXT_CHECK_

  template <class L, class R, class T>
  QUELT_CHECK_INLINE_ void near(const L& left, const R& right, const T& tolerance) const {
    static_assert(b::is_arithmetic<L> && b::is_arithmetic<R> &&
                      b::is_arithmetic<typename ToleranceValue<T>::type>,
                  "QUELT_ASSERT_NEAR and QUELT_EXPECT_NEAR take numbers");
    using F = FloatingOf<L, R, typename ToleranceValue<T>::type>;
    const auto l = static_cast<F>(left);
    const auto r = static_cast<F>(right);
    if constexpr (is_relative<T>) {
      const auto t = static_cast<F>(tolerance.ratio);
      if (!relatively_near(l, r, t)) [[unlikely]] {
        relative_failed<F>(Fatal, site.file, site.root, site.line, site.column, l, r, t);
        if constexpr (Fatal) {
          __builtin_unreachable();
        }
      }
    } else {
      const auto t = static_cast<F>(tolerance);
      if (!near_values(l, r, t)) [[unlikely]] {
        near_failed<F>(Fatal, site.file, site.root, site.line, site.column, l, r, t);
        if constexpr (Fatal) {
          __builtin_unreachable();
        }
      }
    }
  }
  template <class L, class R, class T, class... Args>
  QUELT_CHECK_INLINE_ void near(const L& left, const R& right, const T& tolerance,
                                b::NoDeduce<MessageFormat<Args...>> format,
                                const Args&... args) const {
    static_assert(b::is_arithmetic<L> && b::is_arithmetic<R> &&
                      b::is_arithmetic<typename ToleranceValue<T>::type>,
                  "QUELT_ASSERT_NEAR and QUELT_EXPECT_NEAR take numbers");
    using F = FloatingOf<L, R, typename ToleranceValue<T>::type>;
    const auto l = static_cast<F>(left);
    const auto r = static_cast<F>(right);
    if constexpr (is_relative<T>) {
      const auto t = static_cast<F>(tolerance.ratio);
      if (!relatively_near(l, r, t)) [[unlikely]] {
        relative_failed<F, Args...>(Fatal, site.file, site.root, site.line, site.column, l, r, t,
                                    format, args...);
        if constexpr (Fatal) {
          __builtin_unreachable();
        }
      }
    } else {
      const auto t = static_cast<F>(tolerance);
      if (!near_values(l, r, t)) [[unlikely]] {
        near_failed<F, Args...>(Fatal, site.file, site.root, site.line, site.column, l, r, t,
                                format, args...);
        if constexpr (Fatal) {
          __builtin_unreachable();
        }
      }
    }
  }

  template <class F>
  QUELT_CHECK_INLINE_ void ulp_equal(F left, F right) const {
    if (!assertions::ulp_equal(left, right)) [[unlikely]] {
      ulp_equal_failed<F>(Fatal, site.file, site.root, site.line, site.column, left, right);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }
  template <class F, class... Args>
  QUELT_CHECK_INLINE_ void ulp_equal(F left, F right, MessageFormat<Args...> format,
                                     const Args&... args) const {
    if (!assertions::ulp_equal(left, right)) [[unlikely]] {
      ulp_equal_failed<F, Args...>(Fatal, site.file, site.root, site.line, site.column, left,
                                   right, format, args...);
      if constexpr (Fatal) {
        __builtin_unreachable();
      }
    }
  }
  template <class L, class R>
  QUELT_CHECK_INLINE_ void float_equal(const L& left, const R& right) const {
    ulp_equal<float>(static_cast<float>(left), static_cast<float>(right));
  }
  template <class L, class R, class... Args>
  QUELT_CHECK_INLINE_ void float_equal(const L& left, const R& right,
                                       b::NoDeduce<MessageFormat<Args...>> format,
                                       const Args&... args) const {
    ulp_equal<float>(static_cast<float>(left), static_cast<float>(right), format, args...);
  }
  template <class L, class R>
  QUELT_CHECK_INLINE_ void double_equal(const L& left, const R& right) const {
    ulp_equal<double>(static_cast<double>(left), static_cast<double>(right));
  }
  template <class L, class R, class... Args>
  QUELT_CHECK_INLINE_ void double_equal(const L& left, const R& right,
                                        b::NoDeduce<MessageFormat<Args...>> format,
                                        const Args&... args) const {
    ulp_equal<double>(static_cast<double>(left), static_cast<double>(right), format, args...);
  }

  // The exception checks run `statement` (a lambda made by the macro).
  template <class E, class Statement>
  void throws(Statement&& statement, const char* statement_text, const char* type_text) const {
    const ThrowExpectation expectation{Expected::Type, statement_text, type_text, {}};
    try {
      const QuietPanics quiet;
      statement();
    } catch (const E&) {
      return;
    } catch (...) {
      other_thrown(Fatal, site, expectation);
      return;
    }
    nothing_thrown(Fatal, site, expectation);
  }
  template <class Statement>
  void throws_any(Statement&& statement, const char* statement_text) const {
    const ThrowExpectation expectation{Expected::AnyType, statement_text, {}, {}};
    try {
      const QuietPanics quiet;
      statement();
    } catch (...) {
      check_caught_exception(Fatal, site, expectation);
      return;
    }
    nothing_thrown(Fatal, site, expectation);
  }
  template <class E, class Statement>
  void throws_with(Statement&& statement, const char* statement_text, const char* type_text,
                   TextView text) const {
    static_assert(requires(const E& error) { error.what(); },
                  "QUELT_ASSERT_THROWS_WITH checks the what() of the exception type");
    const ThrowExpectation expectation{Expected::TypeWithText, statement_text, type_text, text};
    try {
      const QuietPanics quiet;
      statement();
    } catch (const E& error) {
      if (!message_contains(error.what(), text)) {
        other_thrown(Fatal, site, expectation);
      }
      return;
    } catch (...) {
      other_thrown(Fatal, site, expectation);
      return;
    }
    nothing_thrown(Fatal, site, expectation);
  }
  template <class Statement>
  void no_throw(Statement&& statement, const char* statement_text) const {
    try {
      const QuietPanics quiet;
      statement();
    } catch (...) {
      other_thrown(Fatal, site, {Expected::NoThrow, statement_text, {}, {}});
    }
  }
  template <class Statement>
  void panics(Statement&& statement, const char* statement_text) const {
    panics_with(statement, statement_text, {}, Expected::Panic);
  }
  template <class Statement>
  void panics(Statement&& statement, const char* statement_text, TextView text) const {
    panics_with(statement, statement_text, text, Expected::PanicWithText);
  }

  template <class... Args>
  [[noreturn]] void panic(b::NoDeduce<MessageFormat<Args...>> format, const Args&... args) const {
    const Argument arguments[] = {argument<Args>(args)..., Argument{}};
    panic_formatted(site, format.text, arguments, sizeof...(Args));
  }

 private:
  template <class Statement>
  void panics_with(Statement& statement, const char* statement_text, TextView text,
                   Expected kind) const {
    const ThrowExpectation expectation{kind, statement_text, {}, text};
    const unsigned fatal_before = failed_fatal_checks();
    try {
      const QuietPanics quiet;
      statement();
    } catch (...) {
      check_caught_panic(Fatal, site, expectation, fatal_before);
      return;
    }
    nothing_thrown(Fatal, site, expectation);
  }
};

using Check = Checker<true>;
using Expect = Checker<false>;

// The notes of QUELT_CONTEXT on the calling thread: the innermost, each
// linked to the one it was made within.
struct ContextNote {
  const ContextNote* outer;
  void (*print)(Out& out, const void* context);
  const void* context;
};

inline thread_local const ContextNote* innermost_context = nullptr;

// A scoped note for the reports of the checks that fail within its scope on
// its thread. `Print` keeps copies of the arguments and formats them only
// for a report.
template <class Print>
class [[nodiscard]] Context {
 public:
  explicit Context(Print print)
      : print_(static_cast<Print&&>(print)), note_{innermost_context, &print_note, this} {
    innermost_context = &note_;
  }
  ~Context() { innermost_context = note_.outer; }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  static void print_note(Out& out, const void* context) {
    static_cast<const Context*>(context)->print_(out);
  }

  Print print_;
  ContextNote note_;
};

template <class... Args>
[[nodiscard]] auto context_note(b::NoDeduce<MessageFormat<Args...>> format, const Args&... args) {
  return Context([text = format.text, ... values = args](Out& out) {
    const Argument arguments[] = {argument(values)..., Argument{}};
    format_into(out, text, arguments, sizeof...(Args));
  });
}

}  // namespace quelt::harness::assertions

// The parameters that give a function its caller's position (as default
// arguments), and the Site made of them.
#if defined(__clang__)
#define QUELT_CALLER_PARAMETERS                                                  \
  const char *quelt_caller_file_ = __builtin_FILE(),                             \
             ::quelt::harness::U32 quelt_caller_line_ = __builtin_LINE(),        \
             ::quelt::harness::U32 quelt_caller_column_ = __builtin_COLUMN()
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

// Panics with `message` (a C string, a std::string or any text with data()
// and size()) at the position of the call.
// A std::string handed over (std::move) is not copied: the panic keeps it,
// so that it needs no memory of its own.
template <class Message>
  requires requires(const Message& message) { harness::TextView(message); }
[[noreturn]] void panic(Message&& message, QUELT_CALLER_PARAMETERS) {
  if constexpr (harness::basics::same<Message, std::string>) {
    harness::assertions::panic_handed_over(static_cast<std::string&&>(message), QUELT_CALLER_SITE);
  } else {
    harness::assertions::panic_at(harness::TextView(message), QUELT_CALLER_SITE);
  }
}

}  // namespace quelt

// The site of the check macro being expanded (object-like macros only).
#define QUELT_CHECK_HERE_                                                         \
  ::quelt::harness::assertions::Check {                                           \
    ::quelt::harness::assertions::Site {                                          \
      __FILE__, QUELT_SOURCE_ROOT, QUELT_INVOCATION_LINE, QUELT_INVOCATION_COLUMN \
    }                                                                             \
  }

#define QUELT_EXPECT_HERE_                                                        \
  ::quelt::harness::assertions::Expect {                                          \
    ::quelt::harness::assertions::Site {                                          \
      __FILE__, QUELT_SOURCE_ROOT, QUELT_INVOCATION_LINE, QUELT_INVOCATION_COLUMN \
    }                                                                             \
  }

#define QUELT_ASSERT QUELT_CHECK_HERE_ QUELT_ASSERT_ARGUMENTS_
#define QUELT_ASSERT_ARGUMENTS_(condition, ...) \
  .that(static_cast<bool>(condition), #condition __VA_OPT__(, ) __VA_ARGS__)
#define QUELT_ASSERT_FALSE QUELT_CHECK_HERE_ QUELT_ASSERT_FALSE_ARGUMENTS_
#define QUELT_ASSERT_FALSE_ARGUMENTS_(condition, ...) \
  .that(!static_cast<bool>(condition), "!(" #condition ")" __VA_OPT__(, ) __VA_ARGS__)
#define QUELT_ASSERT_EQ QUELT_CHECK_HERE_.equal
#define QUELT_ASSERT_NE QUELT_CHECK_HERE_.not_equal
#define QUELT_ASSERT_LT QUELT_CHECK_HERE_.less
#define QUELT_ASSERT_LE QUELT_CHECK_HERE_.less_equal
#define QUELT_ASSERT_GT QUELT_CHECK_HERE_.greater
#define QUELT_ASSERT_GE QUELT_CHECK_HERE_.greater_equal
#define QUELT_ASSERT_CONTAINS QUELT_CHECK_HERE_.contains
#define QUELT_ASSERT_STARTS_WITH QUELT_CHECK_HERE_.starts_with
#define QUELT_ASSERT_ENDS_WITH QUELT_CHECK_HERE_.ends_with
#define QUELT_ASSERT_NEAR QUELT_CHECK_HERE_.near
#define QUELT_ASSERT_FLOAT_EQ QUELT_CHECK_HERE_.float_equal
#define QUELT_ASSERT_DOUBLE_EQ QUELT_CHECK_HERE_.double_equal
#define QUELT_ASSERT_THROWS QUELT_CHECK_HERE_ QUELT_THROWS_ARGUMENTS_
#define QUELT_ASSERT_THROWS_WITH QUELT_CHECK_HERE_ QUELT_THROWS_WITH_ARGUMENTS_
#define QUELT_ASSERT_NO_THROW QUELT_CHECK_HERE_ QUELT_NO_THROW_ARGUMENTS_
#define QUELT_ASSERT_PANICS QUELT_CHECK_HERE_ QUELT_PANICS_ARGUMENTS_
#define QUELT_PANIC QUELT_CHECK_HERE_.panic

#define QUELT_EXPECT QUELT_EXPECT_HERE_ QUELT_ASSERT_ARGUMENTS_
#define QUELT_EXPECT_FALSE QUELT_EXPECT_HERE_ QUELT_ASSERT_FALSE_ARGUMENTS_
#define QUELT_EXPECT_EQ QUELT_EXPECT_HERE_.equal
#define QUELT_EXPECT_NE QUELT_EXPECT_HERE_.not_equal
#define QUELT_EXPECT_LT QUELT_EXPECT_HERE_.less
#define QUELT_EXPECT_LE QUELT_EXPECT_HERE_.less_equal
#define QUELT_EXPECT_GT QUELT_EXPECT_HERE_.greater
#define QUELT_EXPECT_GE QUELT_EXPECT_HERE_.greater_equal
#define QUELT_EXPECT_CONTAINS QUELT_EXPECT_HERE_.contains
#define QUELT_EXPECT_STARTS_WITH QUELT_EXPECT_HERE_.starts_with
#define QUELT_EXPECT_ENDS_WITH QUELT_EXPECT_HERE_.ends_with
#define QUELT_EXPECT_NEAR QUELT_EXPECT_HERE_.near
#define QUELT_EXPECT_FLOAT_EQ QUELT_EXPECT_HERE_.float_equal
#define QUELT_EXPECT_DOUBLE_EQ QUELT_EXPECT_HERE_.double_equal
#define QUELT_EXPECT_THROWS QUELT_EXPECT_HERE_ QUELT_THROWS_ARGUMENTS_
#define QUELT_EXPECT_THROWS_WITH QUELT_EXPECT_HERE_ QUELT_THROWS_WITH_ARGUMENTS_
#define QUELT_EXPECT_NO_THROW QUELT_EXPECT_HERE_ QUELT_NO_THROW_ARGUMENTS_
#define QUELT_EXPECT_PANICS QUELT_EXPECT_HERE_ QUELT_PANICS_ARGUMENTS_

// The statement of an exception check runs in a lambda that captures by
// reference; a type with a top-level comma needs an alias. A throws check
// with a type takes the typed form, one without it the untyped one: the
// arguments push the form's name into place.
#define QUELT_THROWS_ARGUMENTS_(...) \
  QUELT_THROWS_FORM_(__VA_ARGS__, QUELT_THROWS_TYPED_, QUELT_THROWS_ANY_, unused)(__VA_ARGS__)
#define QUELT_THROWS_FORM_(statement, type, form, ...) form
#define QUELT_THROWS_TYPED_(statement, type) .throws<type>([&] { statement; }, #statement, #type)
#define QUELT_THROWS_ANY_(statement) .throws_any([&] { statement; }, #statement)
#define QUELT_THROWS_WITH_ARGUMENTS_(statement, type, text) \
  .throws_with<type>([&] { statement; }, #statement, #type, text)
#define QUELT_NO_THROW_ARGUMENTS_(statement) .no_throw([&] { statement; }, #statement)
#define QUELT_PANICS_ARGUMENTS_(statement, ...) \
  .panics([&] { statement; }, #statement __VA_OPT__(, ) __VA_ARGS__)

#define QUELT_CONTEXT(...)                                                  \
  const auto QUELT_CONTEXT_NAME_(quelt_context_, __COUNTER__) =             \
      ::quelt::harness::assertions::context_note(__VA_ARGS__)
#define QUELT_CONTEXT_NAME_(prefix, counter) QUELT_CONTEXT_JOIN_(prefix, counter)
#define QUELT_CONTEXT_JOIN_(prefix, counter) prefix##counter
