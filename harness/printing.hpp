// How checks print values: the text of one value, appended to a string.
// bool as true/false; integers in decimal (signed and
// unsigned char too); floating-point numbers in their shortest exact form,
// with ".0" when they have no fraction; char and strings quoted, with \t, \n,
// \r, \0, \\, \', \" and \u{XX} for other control characters; a null string
// pointer as "nullptr"; other pointers in hex; a type with an operator<< for
// std::ostream through it; a range without one as [a, b, c]; an enum
// without one as its underlying number; anything else as "<unprintable T>"
// with T the type's name. In a message, "{}" prints strings and chars
// without quotes or escapes.
#pragma once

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
void print_streamed(std::string& out, const void* object,
                    void (*stream)(std::ostream&, const void*));
void print_unprintable(std::string& out, const std::type_info& type);

template <class T>
concept Streamable = requires(std::ostream& stream, const T& value) {
  stream << value;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Range = std::is_array_v<T> || requires(const T& range) {
  range.begin();
  range.end();
};

template <class T>
void print_value(std::string& out, const T& value, bool debug) {
  if constexpr (std::is_same_v<T, bool>) {
    print_bool(out, value);
  } else if constexpr (std::is_same_v<T, char>) {
    print_char(out, value, debug);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "nullptr";
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    if (value == nullptr) {
      out += "nullptr";
    } else {
      print_string(out, value, debug);
    }
  } else if constexpr (StringLike<T>) {
    print_string(out, std::string_view(value), debug);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    print_signed(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    print_unsigned(out, value);
  } else if constexpr (std::is_same_v<T, float>) {
    print_float(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    print_double(out, static_cast<double>(value));
  } else if constexpr (Streamable<T>) {
    print_streamed(out, &value, [](std::ostream& stream, const void* object) {
      stream << *static_cast<const T*>(object);
    });
  } else if constexpr (std::is_enum_v<T>) {
    print_value(out, static_cast<std::underlying_type_t<T>>(value), debug);
  } else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    print_pointer(out, static_cast<const void*>(value));
  } else if constexpr (Range<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      print_value(out, element, true);
    }
    out += ']';
  } else {
    print_unprintable(out, typeid(T));
  }
}

}  // namespace quelt::harness::assertions
