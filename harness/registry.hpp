// Registration without a table: QUELT_TEST, QUELT_TEST_RESULT and QUELT_BENCH
// at namespace scope each place a record of the test in the executable's
// "quelt_tests" section (registration::Record, which holds offsets, not
// addresses); registered_tests() reads them into one list sorted by name
// before the run.
//
//   namespace tests {
//   QUELT_TEST(adds_small_numbers) { ... }                  // "tests::adds_small_numbers"
//   QUELT_TEST(needs_a_gpu, quelt::ignore("no GPU here")) { ... }
//   QUELT_TEST(rejects_zero, quelt::should_panic("divide by zero")) { ... }
//   QUELT_TEST_RESULT(exits_cleanly) { return quelt::TestResult::failure_with_status(3); }
//   QUELT_BENCH(sums) { bencher.iter([] { ... }); }
//   }
//
// A test's name is its function's namespace-qualified name (anonymous
// namespaces left out). Its position is the test name's: the file relative
// to QUELT_SOURCE_ROOT and without its extension, the line of the macro, and
// the columns of the name, which is taken to follow the macro's "(" directly.
//
// The functions have internal linkage, so two tests of one name in two
// translation units link; registered_tests() reports them as an error.
// Tests must live in the executable itself (or in static libraries linked
// whole): each shared object has a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/bench_body.hpp"
#include "harness/invocation.hpp"
#include "harness/test_descriptor.hpp"

// The root that test and panic positions are relative to; the CMake targets
// set it to the consuming project's source directory.
#ifndef QUELT_SOURCE_ROOT
#define QUELT_SOURCE_ROOT ""
#endif

namespace quelt {

using harness::TestKind;
using harness::TestResult;

// Test attributes, given after the test's name.
struct IgnoreAttribute {
  std::string_view message;
  bool has_message = false;
  // quelt::ignore("reason"): ignored, with the reason shown.
  constexpr IgnoreAttribute operator()(std::string_view reason) const { return {reason, true}; }
};
inline constexpr IgnoreAttribute ignore{};

struct ShouldPanicAttribute {
  std::string_view expected;
  bool has_expected = false;
  // quelt::should_panic("text"): passes when it panics with a message containing text.
  constexpr ShouldPanicAttribute operator()(std::string_view text) const { return {text, true}; }
};
inline constexpr ShouldPanicAttribute should_panic{};

struct KindAttribute {
  TestKind kind = TestKind::Unknown;
};
// quelt::test_kind(quelt::TestKind::Integration): the kind, which picks the
// time limits and the JUnit class name (default: Unknown).
constexpr KindAttribute test_kind(TestKind kind) { return {kind}; }

}  // namespace quelt

namespace quelt::harness {

// The hand-off entry of a test executable whose tests are registered: runs
// registered_tests() (harness/registered_tests.hpp) as harness_entry runs a
// table.
void run_registered_tests();

namespace registration {

// The position of a file as reports print it: relative to `root` (when the
// file lies below it) and without its extension. (Written with plain loops
// and builtins: it runs at compile time once per test.)
constexpr std::string_view relative_source_path(std::string_view file, std::string_view root) {
  std::size_t root_size = root.size();
  while (root_size > 0 && root[root_size - 1] == '/') {
    --root_size;
  }
  std::size_t start = 0;
  if (root_size > 0 && file.size() > root_size && file[root_size] == '/' &&
      __builtin_memcmp(file.data(), root.data(), root_size) == 0) {
    start = root_size + 1;
  }
  std::size_t end = file.size();
  for (std::size_t i = file.size(); i > start; --i) {
    const char c = file[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      if (i - 1 > start && file[i - 2] != '/') {  // not a leading dot: ".hidden" stays
        end = i - 1;
      }
      break;
    }
  }
  return file.substr(start, end - start);
}

// The name of the function F as the compiler spells it in this function's
// signature: "... [with auto F = tests::f; ..." (g++) or "... [F = &tests::f]"
// (clang++), with anonymous namespaces as "{anonymous}" or
// "(anonymous namespace)".
template <auto F>
consteval std::string_view signature() {
  return __PRETTY_FUNCTION__;
}

void signature_probe();
// Where the function's name starts in every signature<F>(): the text before
// it does not depend on F.
inline constexpr std::size_t entity_offset = signature<&signature_probe>().find("F = ") + 4;

// The spelled name of F, and whether it has anonymous scopes.
struct SpelledName {
  std::string_view text;
  bool has_anonymous_scope = false;
};

consteval SpelledName spelled_name(std::string_view signature) {
  const char* const text = signature.data();
  std::size_t start = entity_offset;
  if (text[start] == '&') {
    ++start;
  }
  bool anonymous = false;
  std::size_t end = start;
  for (char c = text[end]; c != ';' && c != ']' && c != '\0'; c = text[++end]) {
    anonymous = anonymous || c == '{' || c == '(';
  }
  return {{text + start, end - start}, anonymous};
}

inline constexpr std::string_view anonymous_scopes[] = {"{anonymous}::", "(anonymous namespace)::"};

// Copies `entity` without its anonymous scopes to `out` (when not null);
// returns the length of the result.
constexpr std::size_t qualified_name(std::string_view entity, char* out) {
  std::size_t length = 0;
  while (!entity.empty()) {
    bool skipped = false;
    for (std::string_view scope : anonymous_scopes) {
      if (entity.starts_with(scope)) {
        entity.remove_prefix(scope.size());
        skipped = true;
      }
    }
    if (!skipped) {
      if (out != nullptr) {
        out[length] = entity.front();
      }
      ++length;
      entity.remove_prefix(1);
    }
  }
  return length;
}

template <std::size_t Length>
struct NameStorage {
  char text[Length + 1] = {};
  [[nodiscard]] constexpr std::string_view view() const { return {text, Length}; }
};

template <auto F>
consteval auto without_anonymous_scopes() {
  constexpr std::string_view entity = spelled_name(signature<F>()).text;
  NameStorage<qualified_name(entity, nullptr)> name;
  qualified_name(entity, name.text);
  return name;
}

template <auto F>
inline constexpr auto name_storage = without_anonymous_scopes<F>();

// The namespace-qualified name of the function F: a view of the compiler's
// text, or of a copy without anonymous scopes.
template <auto F>
consteval std::string_view name_of() {
  constexpr SpelledName name = spelled_name(signature<F>());
  if constexpr (name.has_anonymous_scope) {
    return name_storage<F>.view();
  } else {
    return name.text;
  }
}

// What the attributes of one test ask for.
struct Requests {
  bool ignore = false;
  bool has_ignore_message = false;
  std::string_view ignore_message;
  bool should_panic = false;
  bool has_expected_text = false;
  std::string_view expected_text;
  TestKind kind = TestKind::Unknown;
};

constexpr void apply(Requests& requests, IgnoreAttribute ignore) {
  requests.ignore = true;
  requests.has_ignore_message = ignore.has_message;
  requests.ignore_message = ignore.message;
}
constexpr void apply(Requests& requests, ShouldPanicAttribute should_panic) {
  requests.should_panic = true;
  requests.has_expected_text = should_panic.has_expected;
  requests.expected_text = should_panic.expected;
}
constexpr void apply(Requests& requests, KindAttribute kind) { requests.kind = kind.kind; }

template <class... Attributes>
consteval Requests requests_of(Attributes... attributes) {
  Requests requests;
  (apply(requests, attributes), ...);
  return requests;
}

// The registration section holds one record per registered test, written
// by the registering macros in assembly so that it holds no address: every
// reference is an offset from the referring field itself, fixed when the
// executable is linked. A table of any size is then loaded as it lies in the
// file, with nothing for the loader to fix up, and read only where it is
// used. The macros write the words in this order.
struct Record {
  std::int32_t entry;  // the test's entry function (or, for a descriptor record, the descriptor)
  std::int32_t texts;  // the name, then the ignore message, then the expected panic text
  std::int32_t path;   // the source path's first byte
  std::uint32_t name_size;
  std::uint32_t ignore_message_size;
  std::uint32_t expected_text_size;
  std::uint32_t path_size;
  std::uint32_t line;
  std::uint32_t column;       // the name's first column
  std::uint32_t name_length;  // the length of the name token: the end column is column + length
  std::uint32_t flags;        // RecordFlag bits, and the test kind from kind_shift on
};

enum RecordFlag : std::uint32_t {
  record_ignore = 1U << 0,
  record_ignore_message = 1U << 1,
  record_should_panic = 1U << 2,
  record_expected_text = 1U << 3,
  record_benchmark = 1U << 4,   // the entry is a BenchEntry, not a TestEntry
  record_descriptor = 1U << 5,  // `entry` refers to a TestDescriptor written by hand
};
inline constexpr std::uint32_t record_kind_shift = 8;

consteval std::uint32_t record_flags(const Requests& requests, bool benchmark) {
  return (requests.ignore ? record_ignore : 0U) |
         (requests.has_ignore_message ? record_ignore_message : 0U) |
         (requests.should_panic ? record_should_panic : 0U) |
         (requests.has_expected_text ? record_expected_text : 0U) |
         (benchmark ? record_benchmark : 0U) |
         (static_cast<std::uint32_t>(requests.kind) << record_kind_shift);
}

// The texts of one test in one constant: its name, its ignore message and
// its expected panic text, one after another.
template <std::size_t Size>
struct Texts {
  char bytes[Size + 1] = {};
};

template <std::size_t Size>
consteval Texts<Size> pack_texts(std::string_view name, const Requests& requests) {
  Texts<Size> texts;
  std::size_t at = 0;
  for (std::string_view part : {name, requests.ignore_message, requests.expected_text}) {
    for (char c : part) {
      texts.bytes[at++] = c;
    }
  }
  return texts;
}

// Where the source path of `file` starts in it, and its length (see
// relative_source_path).
consteval std::uint32_t path_start(std::string_view file, std::string_view root) {
  return static_cast<std::uint32_t>(relative_source_path(file, root).data() - file.data());
}
consteval std::uint32_t path_size(std::string_view file, std::string_view root) {
  return static_cast<std::uint32_t>(relative_source_path(file, root).size());
}

}  // namespace registration
}  // namespace quelt::harness

#if !defined(__ELF__)
#error "registered tests are records of an ELF section: QUELT_TEST needs an ELF target"
#endif

#define QUELT_REGISTRATION_CONCAT_(a, b) a##b
#define QUELT_REGISTRATION_CONCAT(a, b) QUELT_REGISTRATION_CONCAT_(a, b)

// The start of a registration: a constant whose type holds the position of
// the macro's name; the macro's arguments name the constant and go on with
// `next`, which names the constant (QUELT_REGISTRATION_AT_) first.
#define QUELT_REGISTRATION_START_(next)                                      \
  static constexpr ::quelt::harness::invocation::At<QUELT_INVOCATION_LINE,   \
                                                    QUELT_INVOCATION_COLUMN> \
      next

#define QUELT_REGISTRATION_AT_(name) \
  QUELT_REGISTRATION_CONCAT(quelt_test_at_, name) {}

// One record of the registration section (registration::Record, in its
// order). The function that holds the statement is never called; the
// section keeps the record whatever the linker drops.
#define QUELT_REGISTRATION_RECORD_(function, entry, texts, path, name_size, message_size,      \
                                   expected_size, path_size, line, column, name_length, flags) \
  [[gnu::used]] static void function() {                                                       \
    __asm__(                                                                                   \
        ".pushsection quelt_tests,\"aR\",@progbits\n"                                          \
        ".balign 4\n"                                                                          \
        ".long %c0 - .\n"                                                                      \
        ".long %c1 - .\n"                                                                      \
        ".long %c2 - .\n"                                                                      \
        ".long %c3, %c4, %c5, %c6, %c7, %c8, %c9, %c10\n"                                      \
        ".popsection\n" ::"i"(entry),                                                          \
        "i"(texts), "i"(path), "i"(name_size), "i"(message_size), "i"(expected_size),          \
        "i"(path_size), "i"(line), "i"(column), "i"(name_length), "i"(flags));                 \
  }                                                                                            \
  static_assert(true)

// Registers the function `name` through `entry`; `prefix_length` is the
// length of the macro's name and "(", which the test's name is taken to
// follow directly.
#define QUELT_REGISTER_FUNCTION_(name, prefix_length, entry, benchmark, ...)                       \
  static constexpr ::quelt::harness::registration::Requests QUELT_REGISTRATION_CONCAT(             \
      quelt_test_requests_, name) = ::quelt::harness::registration::requests_of(__VA_ARGS__);      \
  static constexpr auto QUELT_REGISTRATION_CONCAT(quelt_test_texts_, name) =                       \
      ::quelt::harness::registration::pack_texts<                                                  \
          ::quelt::harness::registration::name_of<&name>().size() +                                \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name).ignore_message.size() +            \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name).expected_text.size()>(             \
          ::quelt::harness::registration::name_of<&name>(),                                        \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name));                                  \
  QUELT_REGISTRATION_RECORD_(                                                                      \
      QUELT_REGISTRATION_CONCAT(quelt_test_record_, name), entry,                                  \
      QUELT_REGISTRATION_CONCAT(quelt_test_texts_, name).bytes,                                    \
      &__FILE__[::quelt::harness::registration::path_start(__FILE__, QUELT_SOURCE_ROOT)],          \
      ::quelt::harness::registration::name_of<&name>().size(),                                     \
      QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name).ignore_message.size(),                 \
      QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name).expected_text.size(),                  \
      ::quelt::harness::registration::path_size(__FILE__, QUELT_SOURCE_ROOT),                      \
      QUELT_REGISTRATION_CONCAT(quelt_test_at_, name).line,                                        \
      QUELT_REGISTRATION_CONCAT(quelt_test_at_, name).column + (prefix_length), sizeof(#name) - 1, \
      ::quelt::harness::registration::record_flags(                                                \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name), benchmark))

// Registers a descriptor written by hand (a constant TestDescriptor at
// namespace scope), for a name that no function has.
#define QUELT_REGISTER_DESCRIPTOR(descriptor)                                          \
  QUELT_REGISTRATION_RECORD_(QUELT_REGISTRATION_CONCAT(quelt_registered_, descriptor), \
                             &descriptor, "", "", 0, 0, 0, 0, 0, 0, 0,                 \
                             ::quelt::harness::registration::record_descriptor)

// A test: a function body follows. It passes by returning and fails by
// panicking (or by letting any other exception escape). Attributes:
// quelt::ignore, quelt::ignore("reason"), quelt::should_panic,
// quelt::should_panic("expected text"), quelt::test_kind(kind).
#define QUELT_TEST QUELT_REGISTRATION_START_(QUELT_TEST_NAMED_)
#define QUELT_TEST_NAMED_(name, ...)                                                           \
  QUELT_REGISTRATION_AT_(name);                                                                \
  static void name();                                                                          \
  QUELT_REGISTER_FUNCTION_(name, 11, &::quelt::harness::test_entry<name>, false, __VA_ARGS__); \
  static void name()

// A test whose body returns a quelt::TestResult: success(), failure(text) or
// failure_with_status(status).
#define QUELT_TEST_RESULT QUELT_REGISTRATION_START_(QUELT_TEST_RESULT_NAMED_)
#define QUELT_TEST_RESULT_NAMED_(name, ...)                      \
  QUELT_REGISTRATION_AT_(name);                                  \
  static ::quelt::TestResult name();                             \
  QUELT_REGISTER_FUNCTION_(name, 18, &name, false, __VA_ARGS__); \
  static ::quelt::TestResult name()

// A benchmark: the body receives `quelt::Bencher& bencher` and hands what it
// measures to bencher.iter. `--bench` measures it; a plain run runs it once.
#define QUELT_BENCH QUELT_REGISTRATION_START_(QUELT_BENCH_NAMED_)
#define QUELT_BENCH_NAMED_(name, ...)                                                            \
  QUELT_REGISTRATION_AT_(name);                                                                  \
  static void name(::quelt::Bencher& bencher);                                                   \
  static void QUELT_REGISTRATION_CONCAT(quelt_bench_entry_,                                      \
                                        name)(::quelt::harness::Bencher & bencher) {             \
    ::quelt::Bencher view(bencher);                                                              \
    name(view);                                                                                  \
  }                                                                                              \
  QUELT_REGISTER_FUNCTION_(name, 12, &QUELT_REGISTRATION_CONCAT(quelt_bench_entry_, name), true, \
                           __VA_ARGS__);                                                         \
  static void name([[maybe_unused]] ::quelt::Bencher& bencher)
