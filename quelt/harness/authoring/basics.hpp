// What the public header builds on in place of the standard library's
// <string_view>, <type_traits>, <utility> and <cstdint>: sizes, a constant
// view of text, and the few type tests the checks and printers ask. A test
// file compiles only what it includes itself; these are the header's own,
// kept small so that including quelt/test.hpp costs next to nothing.
#pragma once

// Every header a test file may include comes here first: under an older
// standard, one line that says so (as quelt/test.hpp does) instead of pages
// of errors.
#if __cplusplus < 202002L
#include "quelt needs C++20 - compile with -std=c++20 or later"
#endif

#include <cstddef>

namespace quelt::harness {

using Size = decltype(sizeof 0);
using U32 = __UINT32_TYPE__;
using U64 = __UINT64_TYPE__;
using I32 = __INT32_TYPE__;

namespace basics {

template <class T>
struct Identity {
  using type = T;
};
// A parameter that takes no part in deduction.
template <class T>
using NoDeduce = typename Identity<T>::type;

template <class A, class B>
inline constexpr bool same = __is_same(A, B);

template <class T>
struct RemoveCv {
  using type = T;
};
template <class T>
struct RemoveCv<const T> {
  using type = T;
};
template <class T>
struct RemoveCv<volatile T> {
  using type = T;
};
template <class T>
struct RemoveCv<const volatile T> {
  using type = T;
};
template <class T>
using RemoveCvT = typename RemoveCv<T>::type;

template <class T>
struct RemoveReference {
  using type = T;
};
template <class T>
struct RemoveReference<T&> {
  using type = T;
};
template <class T>
struct RemoveReference<T&&> {
  using type = T;
};
template <class T>
using RemoveCvRefT = RemoveCvT<typename RemoveReference<T>::type>;
template <class T>
using RemoveReferenceT = typename RemoveReference<T>::type;

template <class T>
inline constexpr bool is_pointer = false;
template <class T>
inline constexpr bool is_pointer<T*> = true;
template <class T>
inline constexpr bool is_pointer<T* const> = true;
template <class T>
inline constexpr bool is_pointer<T* volatile> = true;
template <class T>
inline constexpr bool is_pointer<T* const volatile> = true;

template <class T>
struct RemovePointer {
  using type = T;
};
template <class T>
struct RemovePointer<T*> {
  using type = T;
};
template <class T>
using PointeeT = RemoveCvT<typename RemovePointer<RemoveCvT<T>>::type>;

template <class T>
inline constexpr bool is_array = false;
template <class T, Size N>
inline constexpr bool is_array<T[N]> = true;
template <class T>
inline constexpr bool is_array<T[]> = true;

// A function type (not a pointer to one): the one kind of type that a
// const-qualified alias leaves unqualified, references aside.
template <class T>
inline constexpr bool is_function = !__is_class(T) && !__is_union(T) &&
                                    __is_same(const T, T) && !__is_same(T&, T);

template <class T>
inline constexpr bool is_void = same<RemoveCvT<T>, void>;

template <class T>
struct IntegerKind {
  static constexpr bool integer = false;
  static constexpr bool character = false;
};
#define QUELT_INTEGER_KIND_(type, is_character) \
  template <>                                   \
  struct IntegerKind<type> {                    \
    static constexpr bool integer = true;       \
    static constexpr bool character = is_character; \
  }
QUELT_INTEGER_KIND_(bool, false);
QUELT_INTEGER_KIND_(char, true);
QUELT_INTEGER_KIND_(wchar_t, true);
QUELT_INTEGER_KIND_(char8_t, true);
QUELT_INTEGER_KIND_(char16_t, true);
QUELT_INTEGER_KIND_(char32_t, true);
QUELT_INTEGER_KIND_(signed char, false);
QUELT_INTEGER_KIND_(unsigned char, false);
QUELT_INTEGER_KIND_(short, false);
QUELT_INTEGER_KIND_(unsigned short, false);
QUELT_INTEGER_KIND_(int, false);
QUELT_INTEGER_KIND_(unsigned, false);
QUELT_INTEGER_KIND_(long, false);
QUELT_INTEGER_KIND_(unsigned long, false);
QUELT_INTEGER_KIND_(long long, false);
QUELT_INTEGER_KIND_(unsigned long long, false);
#undef QUELT_INTEGER_KIND_

template <class T>
inline constexpr bool is_integral = IntegerKind<RemoveCvT<T>>::integer;

template <class T>
inline constexpr bool is_floating_point =
    same<RemoveCvT<T>, float> || same<RemoveCvT<T>, double> || same<RemoveCvT<T>, long double>;

template <class T>
inline constexpr bool is_arithmetic = is_integral<T> || is_floating_point<T>;

template <class T>
inline constexpr bool is_signed = false;
template <class T>
  requires is_arithmetic<T>
inline constexpr bool is_signed<T> = T(-1) < T(0);

template <class T>
inline constexpr bool is_scalar = is_arithmetic<T> || is_pointer<T> || __is_enum(T) ||
                                  same<RemoveCvT<T>, decltype(nullptr)>;

template <class T>
struct MakeUnsigned;
#define QUELT_MAKE_UNSIGNED_(from, to) \
  template <>                          \
  struct MakeUnsigned<from> {          \
    using type = to;                   \
  }
QUELT_MAKE_UNSIGNED_(signed char, unsigned char);
QUELT_MAKE_UNSIGNED_(unsigned char, unsigned char);
QUELT_MAKE_UNSIGNED_(short, unsigned short);
QUELT_MAKE_UNSIGNED_(unsigned short, unsigned short);
QUELT_MAKE_UNSIGNED_(int, unsigned);
QUELT_MAKE_UNSIGNED_(unsigned, unsigned);
QUELT_MAKE_UNSIGNED_(long, unsigned long);
QUELT_MAKE_UNSIGNED_(unsigned long, unsigned long);
QUELT_MAKE_UNSIGNED_(long long, unsigned long long);
QUELT_MAKE_UNSIGNED_(unsigned long long, unsigned long long);
#undef QUELT_MAKE_UNSIGNED_

// The type two arithmetic operands convert to (the usual arithmetic
// conversions, as std::common_type gives them).
template <class L, class R>
using CommonT = decltype(true ? RemoveCvT<L>() : RemoveCvT<R>());

template <class T>
T&& declval() noexcept;

template <bool Condition, class Then, class Else>
struct Conditional {
  using type = Then;
};
template <class Then, class Else>
struct Conditional<false, Then, Else> {
  using type = Else;
};
template <bool Condition, class Then, class Else>
using ConditionalT = typename Conditional<Condition, Then, Else>::type;

}  // namespace basics

// A constant view of text (a pointer and a length), as the header's
// constant evaluations and the library's calls take it.
class TextView {
 public:
  constexpr TextView() noexcept = default;
  constexpr TextView(const char* text, Size size) noexcept : data_(text), size_(size) {}
  // From a C string (nullptr reads as empty).
  constexpr TextView(const char* text) noexcept  // NOLINT(google-explicit-constructor)
      : data_(text), size_(text == nullptr ? 0 : __builtin_strlen(text)) {}
  // From any text with data() and size() of char (std::string, string_view).
  template <class S>
    requires requires(const S& text) {
      static_cast<const char*>(text.data());
      text.size();
    }
  constexpr TextView(const S& text) noexcept  // NOLINT(google-explicit-constructor)
      : data_(text.data()), size_(static_cast<Size>(text.size())) {}

  static constexpr Size npos = static_cast<Size>(-1);

  [[nodiscard]] constexpr const char* data() const noexcept { return data_; }
  [[nodiscard]] constexpr Size size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] constexpr const char* begin() const noexcept { return data_; }
  [[nodiscard]] constexpr const char* end() const noexcept { return data_ + size_; }
  [[nodiscard]] constexpr char operator[](Size index) const noexcept { return data_[index]; }
  [[nodiscard]] constexpr char front() const noexcept { return data_[0]; }
  [[nodiscard]] constexpr char back() const noexcept { return data_[size_ - 1]; }

  [[nodiscard]] constexpr TextView substr(Size start, Size count = npos) const noexcept {
    const Size rest = size_ - start;
    return {data_ + start, count < rest ? count : rest};
  }
  constexpr void remove_prefix(Size count) noexcept {
    data_ += count;
    size_ -= count;
  }
  [[nodiscard]] constexpr bool starts_with(TextView prefix) const noexcept {
    return size_ >= prefix.size_ && substr(0, prefix.size_) == prefix;
  }
  [[nodiscard]] constexpr Size find(TextView part, Size from = 0) const noexcept {
    for (Size at = from; at + part.size_ <= size_; ++at) {
      if (substr(at, part.size_) == part) {
        return at;
      }
    }
    return npos;
  }
  [[nodiscard]] constexpr Size rfind(TextView part) const noexcept {
    for (Size at = size_ + 1; at-- > 0;) {
      if (at + part.size_ <= size_ && substr(at, part.size_) == part) {
        return at;
      }
    }
    return npos;
  }

  friend constexpr bool operator==(TextView left, TextView right) noexcept {
    if (left.size_ != right.size_) {
      return false;
    }
    for (Size i = 0; i < left.size_; ++i) {
      if (left.data_[i] != right.data_[i]) {
        return false;
      }
    }
    return true;
  }

 private:
  const char* data_ = nullptr;
  Size size_ = 0;
};

}  // namespace quelt::harness
