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
// members, so this header includes none of their headers:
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

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace quelt::harness::assertions {

// Appends the text of one value to `out`: quoted and escaped (`debug`) or
// as is (a message's argument).
void print_bool(std::string& out, bool value);
void print_char(std::string& out, char value, bool debug);
void print_string(std::string& out, std::string_view value, bool debug);
void print_signed(std::string& out, long long value);
void print_unsigned(std::string& out, unsigned long long value);
void print_float(std::string& out, float value);
void print_double(std::string& out, double value);
void print_pointer(std::string& out, const void* value);
void print_byte(std::string& out, std::byte value);
void print_streamed(std::string& out, const void* object,
                    void (*stream)(std::ostream&, const void*));
void print_unprintable(std::string& out, const std::type_info& type);

void print_duration_unit(std::string& out, long long numerator, long long denominator);

template <class T>
concept Streamable = requires(std::ostream& stream, const T& value) {
  stream << value;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Utf8StringLike = std::is_convertible_v<const T&, std::u8string_view>;

template <class T>
concept Range = std::is_array_v<T> || requires(const T& range) {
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
} && std::is_arithmetic_v<typename T::rep>;

template <class T>
concept OptionalLike = !Range<T> && requires(const T& optional) {
  typename T::value_type;
  { optional.has_value() } -> std::same_as<bool>;
  *optional;
  optional.value();
};

template <class T>
concept VariantLike = requires(const T& variant) {
  { variant.index() } -> std::same_as<std::size_t>;
  { variant.valueless_by_exception() } -> std::same_as<bool>;
};

template <class T>
concept TupleLike = !Range<T> && requires {
  std::tuple_size<T>::value;
};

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
void print_value(std::string& out, const T& value, bool debug);

template <class T, std::size_t... I>
void print_tuple(std::string& out, const T& value, std::index_sequence<I...> /*unused*/) {
  out += '(';
  ((out += (I == 0 ? "" : ", "), print_value(out, get<I>(value), true)), ...);
  out += ')';
}

template <class T>
void print_value(std::string& out, const T& value, bool debug) {
  if constexpr (UserPrintable<T>) {
    quelt_print(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    print_bool(out, value);
  } else if constexpr (std::is_same_v<T, char>) {
    print_char(out, value, debug);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "nullptr";
  } else if constexpr (std::is_pointer_v<T> &&
                       (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char> ||
                        std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char8_t>)) {
    if (value == nullptr) {
      out += "nullptr";
    } else {
      print_value(out, std::basic_string_view<std::remove_cv_t<std::remove_pointer_t<T>>>(value),
                  debug);
    }
  } else if constexpr (StringLike<T>) {
    print_string(out, std::string_view(value), debug);
  } else if constexpr (Utf8StringLike<T>) {
    const std::u8string_view text(value);
    print_string(out, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                 debug);
  } else if constexpr (std::is_same_v<T, std::byte>) {
    print_byte(out, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    print_signed(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    print_unsigned(out, value);
  } else if constexpr (std::is_same_v<T, float>) {
    print_float(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    print_double(out, static_cast<double>(value));
  } else if constexpr (PathLike<T>) {
    print_string(out, value.string(), debug);
  } else if constexpr (DurationLike<T>) {
    print_value(out, value.count(), debug);
    print_duration_unit(out, static_cast<long long>(T::period::num),
                        static_cast<long long>(T::period::den));
  } else if constexpr (Streamable<T>) {
    print_streamed(out, &value, [](std::ostream& stream, const void* object) {
      stream << *static_cast<const T*>(object);
    });
  } else if constexpr (std::is_enum_v<T>) {
    print_value(out, static_cast<std::underlying_type_t<T>>(value), debug);
  } else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    print_pointer(out, static_cast<const void*>(value));
  } else if constexpr (OptionalLike<T>) {
    if (value.has_value()) {
      print_value(out, *value, true);
    } else {
      out += "nullopt";
    }
  } else if constexpr (VariantLike<T>) {
    if (value.valueless_by_exception()) {
      out += "valueless";
    } else {
      visit([&out](const auto& alternative) { print_value(out, alternative, true); }, value);
    }
  } else if constexpr (TupleLike<T>) {
    print_tuple(out, value, std::make_index_sequence<std::tuple_size<T>::value>{});
  } else if constexpr (MapLike<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      print_value(out, key, true);
      out += ": ";
      print_value(out, mapped, true);
    }
    out += '}';
  } else if constexpr (Range<T>) {
    out += SetLike<T> ? '{' : '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      print_value(out, element, true);
    }
    out += SetLike<T> ? '}' : ']';
  } else {
    print_unprintable(out, typeid(T));
  }
}

}  // namespace quelt::harness::assertions
