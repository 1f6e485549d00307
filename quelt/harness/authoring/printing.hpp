// How checks print values: the text of one value, appended to a string.
// bool as true/false; integers in decimal (signed and unsigned char too);
// floating-point numbers in their shortest exact form, with ".0" when they
// have no fraction (nan, inf, -inf); char and strings (std::string,
// string_view, char pointers, and the char8_t ones as their UTF-8 bytes)
// quoted, with \t, \n, \r, \0, \\, \', \" and \u{XX} for other control
// characters; a null string pointer and nullptr as "nullptr"; std::byte as
// 0x1f; other pointers in hex.
//
// A type of the user's own prints through a function found by
// argument-dependent lookup, which needs no <ostream>:
//
//   void quelt_print(std::string& out, const Money& money);  // appends the text
//
// else through an operator<< for std::ostream; an enum without one as its
// underlying number. The standard library's types are recognised by their
// members, so this header includes none of their headers (<iosfwd> declares
// the std::ostream and std::string that the two customisations name):
//
//   std::filesystem::path          "dir/a.txt" (quoted, as a string)
//   std::chrono::duration          5ms, -2us, 3s, 2min, 1h, 0.25s; 2[3/7]s for another period
//   std::optional (has_value())    the value, or nullopt
//   std::variant (index())         the value of the alternative it holds
//   std::pair, std::tuple          (1, "a")
//   maps (key_type, mapped_type)   {"a": 1, "b": 2}
//   sets (key_type)                {1, 3}
//   other ranges                   [1, 2, 3]
//
// Anything else prints as "<unprintable T>" with T the type's name. In a
// message, "{}" prints strings and chars without quotes or escapes.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <typeinfo>

#include "quelt/harness/authoring/basics.hpp"

namespace quelt::harness::assertions {

namespace b = basics;

// The text being written: the library's own buffer, reached through the
// calls below only.
class Out;

void append(Out& out, const char* text, Size size);
void append(Out& out, char c);
inline void append(Out& out, TextView text) { append(out, text.data(), text.size()); }
// The buffer as a user's quelt_print takes it.
std::string& text_of(Out& out);

// Appends the text of one value to `out`: quoted and escaped (`debug`) or
// as is (a message's argument).
void print_bool(Out& out, bool value);
void print_char(Out& out, char value, bool debug);
void print_string(Out& out, TextView value, bool debug);
void print_signed(Out& out, long long value);
void print_unsigned(Out& out, unsigned long long value);
void print_float(Out& out, float value);
void print_double(Out& out, double value);
void print_pointer(Out& out, const void* value);
void print_byte(Out& out, std::byte value);
void print_streamed(Out& out, const void* object, void (*stream)(std::ostream&, const void*));
void print_unprintable(Out& out, const std::type_info& type);

void print_duration_unit(Out& out, long long numerator, long long denominator);

template <class T>
concept Streamable = requires(std::ostream& stream, const T& value) {
  stream << value;
};

template <class T>
struct ArrayElement {
  using type = void;
};
template <class T, Size N>
struct ArrayElement<T[N]> {
  using type = b::RemoveCvT<T>;
};

// Text of char: std::string, std::string_view (by their traits_type, so
// that a vector<char> stays a range), char arrays.
template <class T>
concept StringLike = (requires(const T& text) {
                       typename T::traits_type;
                       static_cast<const char*>(text.data());
                       text.size();
                     }) || b::same<typename ArrayElement<T>::type, char>;

template <class T>
concept Utf8StringLike = (requires(const T& text) {
                           typename T::traits_type;
                           static_cast<const char8_t*>(text.data());
                           text.size();
                         }) || b::same<typename ArrayElement<T>::type, char8_t>;

template <class T>
concept Range = b::is_array<T> || requires(const T& range) {
  range.begin();
  range.end();
};

// The user's own printer, found by argument-dependent lookup.
template <class T>
concept UserPrintable = requires(std::string& out, const T& value) {
  quelt_print(out, value);
};

// The standard types below are recognised by their members, so that this
// header includes none of their headers: a test that compares them has
// included those already.
template <class T>
concept PathLike = requires(const T& path) {
  path.native();
  path.string();
  path.generic_string();
  path.has_root_path();
};

template <class T>
concept DurationLike = requires(const T& duration) {
  typename T::rep;
  typename T::period;
  T::period::num;
  T::period::den;
  duration.count();
} && b::is_arithmetic<typename T::rep>;

template <class T>
concept OptionalLike = !Range<T> && requires(const T& optional) {
  typename T::value_type;
  requires b::same<decltype(optional.has_value()), bool>;
  *optional;
  optional.value();
};

template <class T>
concept VariantLike = requires(const T& variant) {
  requires b::same<decltype(variant.index()), Size>;
  requires b::same<decltype(variant.valueless_by_exception()), bool>;
};

// Pairs and tuples: a template of types whose every element `get<I>`
// (found by argument-dependent lookup) reads; std::tuple<> by its name.
template <class T>
struct TypeArguments {
  static constexpr Size count = 0;
};
template <template <class...> class Template, class... Arguments>
struct TypeArguments<Template<Arguments...>> {
  static constexpr Size count = sizeof...(Arguments);
};

template <class T, Size Count>
constexpr bool gets_each() {
  if constexpr (Count == 0) {
    return true;
  } else if constexpr (requires(const T& value) { get<Count - 1>(value); }) {
    return gets_each<T, Count - 1>();
  } else {
    return false;
  }
}

template <class T>
consteval bool is_empty_tuple() {
  return TextView(__PRETTY_FUNCTION__).find("std::tuple<>") != TextView::npos;
}

template <class T>
concept TupleLike =
    !Range<T> && ((TypeArguments<T>::count > 0 && gets_each<T, TypeArguments<T>::count>()) ||
                  (TypeArguments<T>::count == 0 && is_empty_tuple<T>()));

template <class T>
concept MapLike = Range<T> && requires(const T& map) {
  typename T::key_type;
  typename T::mapped_type;
  map.begin()->first;
  map.begin()->second;
};

template <class T>
concept SetLike = Range<T> && !MapLike<T> && requires {
  typename T::key_type;
};

template <class T>
void print_value(Out& out, const T& value, bool debug);

template <Size I, Size Count, class T>
void print_elements(Out& out, const T& value) {
  if constexpr (I < Count) {
    if constexpr (I != 0) {
      append(out, ", ", 2);
    }
    print_value(out, get<I>(value), true);
    print_elements<I + 1, Count>(out, value);
  }
}

template <class T>
void print_value(Out& out, const T& value, bool debug) {
  if constexpr (UserPrintable<T>) {
    quelt_print(text_of(out), value);
  } else if constexpr (b::same<T, bool>) {
    print_bool(out, value);
  } else if constexpr (b::same<T, char>) {
    print_char(out, value, debug);
  } else if constexpr (b::same<T, decltype(nullptr)>) {
    append(out, "nullptr", 7);
  } else if constexpr ((b::is_pointer<T> || b::is_array<T>) &&
                       (b::same<b::PointeeT<T>, char> ||
                        b::same<typename ArrayElement<T>::type, char> ||
                        b::same<b::PointeeT<T>, char8_t> ||
                        b::same<typename ArrayElement<T>::type, char8_t>)) {
    const auto* const text = reinterpret_cast<const char*>(+value);
    if (text == nullptr) {
      append(out, "nullptr", 7);
    } else {
      print_string(out, TextView(text), debug);
    }
  } else if constexpr (StringLike<T>) {
    print_string(out, TextView(value.data(), static_cast<Size>(value.size())), debug);
  } else if constexpr (Utf8StringLike<T>) {
    print_string(out,
                 TextView(reinterpret_cast<const char*>(value.data()),
                          static_cast<Size>(value.size())),
                 debug);
  } else if constexpr (b::same<T, std::byte>) {
    print_byte(out, value);
  } else if constexpr (b::is_integral<T> && b::is_signed<T>) {
    print_signed(out, value);
  } else if constexpr (b::is_integral<T>) {
    print_unsigned(out, value);
  } else if constexpr (b::same<T, float>) {
    print_float(out, value);
  } else if constexpr (b::is_floating_point<T>) {
    print_double(out, static_cast<double>(value));
  } else if constexpr (PathLike<T>) {
    const auto text = value.string();
    print_string(out, TextView(text.data(), static_cast<Size>(text.size())), debug);
  } else if constexpr (DurationLike<T>) {
    print_value(out, value.count(), debug);
    print_duration_unit(out, static_cast<long long>(T::period::num),
                        static_cast<long long>(T::period::den));
  } else if constexpr (Streamable<T>) {
    print_streamed(out, &value, [](std::ostream& stream, const void* object) {
      stream << *static_cast<const T*>(object);
    });
  } else if constexpr (__is_enum(T)) {
    print_value(out, static_cast<__underlying_type(T)>(value), debug);
  } else if constexpr (b::is_pointer<T> && !b::is_function<b::PointeeT<T>>) {
    print_pointer(out, static_cast<const void*>(value));
  } else if constexpr (OptionalLike<T>) {
    if (value.has_value()) {
      print_value(out, *value, true);
    } else {
      append(out, "nullopt", 7);
    }
  } else if constexpr (VariantLike<T>) {
    if (value.valueless_by_exception()) {
      append(out, "valueless", 9);
    } else {
      visit([&out](const auto& alternative) { print_value(out, alternative, true); }, value);
    }
  } else if constexpr (TupleLike<T>) {
    append(out, '(');
    print_elements<0, TypeArguments<T>::count>(out, value);
    append(out, ')');
  } else if constexpr (MapLike<T>) {
    append(out, '{');
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) {
        append(out, ", ", 2);
      }
      first = false;
      print_value(out, key, true);
      append(out, ": ", 2);
      print_value(out, mapped, true);
    }
    append(out, '}');
  } else if constexpr (Range<T>) {
    append(out, SetLike<T> ? '{' : '[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        append(out, ", ", 2);
      }
      first = false;
      print_value(out, element, true);
    }
    append(out, SetLike<T> ? '}' : ']');
  } else {
    print_unprintable(out, typeid(T));
  }
}

// A value handed to the library to print when a report needs it: its
// printer and its address.
using Printer = void (*)(Out& out, const void* value, bool debug);
template <class T>
void print_erased(Out& out, const void* value, bool debug) {
  print_value(out, *static_cast<const T*>(value), debug);
}
struct Argument {
  Printer print;
  const void* value;
};
template <class T>
constexpr Argument argument(const T& value) {
  return {&print_erased<T>, &value};
}

// The text of one value, as a failed check prints it (for the library and
// its tests: text_of(argument(value), true)).
std::string text_of(const Argument& value, bool debug);

}  // namespace quelt::harness::assertions
