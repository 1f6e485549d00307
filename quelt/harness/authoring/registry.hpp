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
// Tests may live in the executable, in static libraries linked whole, and in
// shared libraries loaded with the executable: each module hands its own
// section to the registry as it is loaded (a library loaded later, with
// dlopen, after the tests were listed, is not run).
//
// Fixtures. QUELT_TEST_F(Fixture, name, attributes...) is a test whose body
// is a member function of a class derived from Fixture, so it uses the
// fixture's public and protected members directly. Each run gets a fresh
// object, made and destroyed on the test's own thread: the default
// constructor sets up, and tear-down (the optional member `void tear_down()`,
// then the destructor) runs after the body whether the body passed or failed
// (a panic, an exception, a failed check). A failure in the constructor or
// in tear_down() fails the test with its report. A destructor is noexcept
// unless declared otherwise: a panic there ends the process, so write checks
// that can fail in tear_down(), or declare `~Fixture() noexcept(false)`.
// When the body fails and tear-down fails too, the body's failure is the
// test's and the tear-down's report follows it in the output. `Fixture` is
// an identifier (name other types through an alias). The test is named
// "<namespace>::Fixture::name", and its position is the fixture's name, up
// to the end of "Fixture, name" as written with one blank.
//
//   struct Database { Database() { open(); } void tear_down() { close(); } Db db; };
//   QUELT_TEST_F(Database, inserts) { db.insert(1); }   // "tests::Database::inserts"
//
// Tables of cases. QUELT_TEST_CASES(name, cases, attributes...) registers
// one test per case of `cases` (an array, or a random-access range with
// begin() and size(), at namespace scope; read when the executable starts,
// so a table filled during static initialisation works). The body receives
// the case as `value`: the element itself, or the value of a
// quelt::TestCase. A case with a `name` member (quelt::test_case("name",
// value) has one) gives its test that name; any other case its index. Every
// case has the table's position and attributes.
//
//   struct Parse { TextView name; TextView input; int expected; };
//   constexpr Parse parse_cases[] = {{"empty", "", 0}, {"one_digit", "7", 7}};
//   QUELT_TEST_CASES(parses, parse_cases) {   // "tests::parses::empty", "tests::parses::one_digit"
//     QUELT_ASSERT_EQ(parse(value.input), value.expected);
//   }
//   constexpr int sizes[] = {0, 1, 64};
//   QUELT_TEST_CASES(resizes, sizes) { ... }  // "tests::resizes::0" ... "tests::resizes::2"
//
// A case name is one or more ASCII letters, digits, '_', '-', '.', '+' and
// '=' (no "::", blanks or quotes, so that the name stays one test name on
// any command line). A table without cases, a case name outside that set,
// and two cases of one name each stop the executable before anything runs:
// an "error: " line on standard error and status 101.
//
// Lists of types. QUELT_TEST_TYPED(name, (Type, ...), attributes...)
// registers one test per type (the parentheses are part of the form); in
// the body the type is `TestType`. Each
// test is named after its type as the list spells it, each run of
// characters other than letters, digits and '_' turned into one '_' (none at
// either end), so that the name holds no "::" of its own:
//
//   QUELT_TEST_TYPED(starts_empty, (std::string, std::vector<int>)) {
//     QUELT_ASSERT(TestType{}.empty());   // "tests::starts_empty::std_string",
//   }                                     // "tests::starts_empty::std_vector_int"
//
// Two types that give one name ("int" and "int*"), or a type spelled without
// a letter, digit or '_', fail to compile: name such a type through an alias.
// A type whose spelling has commas outside <>, () or [] is also best named
// through an alias.
#pragma once

#include "quelt/harness/authoring/basics.hpp"
#include "quelt/harness/authoring/bench_body.hpp"
#include "quelt/harness/authoring/invocation.hpp"
#include "quelt/harness/authoring/test_result.hpp"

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
  harness::TextView message;
  bool has_message = false;
  // quelt::ignore("reason"): ignored, with the reason shown.
  constexpr IgnoreAttribute operator()(harness::TextView reason) const { return {reason, true}; }
};
inline constexpr IgnoreAttribute ignore{};

struct ShouldPanicAttribute {
  harness::TextView expected;
  bool has_expected = false;
  // quelt::should_panic("text"): passes when it panics with a message containing text.
  constexpr ShouldPanicAttribute operator()(harness::TextView text) const { return {text, true}; }
};
inline constexpr ShouldPanicAttribute should_panic{};

struct KindAttribute {
  TestKind kind = TestKind::Unknown;
};
// quelt::test_kind(quelt::TestKind::Integration): the kind, which picks the
// time limits and the JUnit class name (default: Unknown).
constexpr KindAttribute test_kind(TestKind kind) { return {kind}; }

// A named case of a QUELT_TEST_CASES table: the test of the case is named
// after `name`, and the body receives `value`.
template <class Value>
struct TestCase {
  harness::TextView name;
  Value value;

  // test_case("empty", "") into a TestCase<harness::TextView>, for example.
  template <class Other>
    requires requires(const Value& from) { static_cast<Other>(from); }
  constexpr operator TestCase<Other>() const {  // NOLINT(google-explicit-constructor)
    return {name, static_cast<Other>(value)};
  }
};
template <class Value>
constexpr TestCase<Value> test_case(harness::TextView name, Value value) {
  return {name, static_cast<Value&&>(value)};
}

}  // namespace quelt

namespace quelt::harness {

// The hand-off entry of a test executable whose tests are registered: runs
// registered_tests() (quelt/harness/authoring/registered_tests.hpp) as harness_entry runs a
// table.
void run_registered_tests();

namespace registration {

// The position of a file as reports print it: relative to `root` (when the
// file lies below it) and without its extension. (Written with plain loops
// and builtins: it runs at compile time once per test.)
constexpr TextView relative_source_path(TextView file, TextView root) {
  Size root_size = root.size();
  while (root_size > 0 && root[root_size - 1] == '/') {
    --root_size;
  }
  Size start = 0;
  if (root_size > 0 && file.size() > root_size && file[root_size] == '/' &&
      __builtin_memcmp(file.data(), root.data(), root_size) == 0) {
    start = root_size + 1;
  }
  Size end = file.size();
  for (Size i = file.size(); i > start; --i) {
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
consteval TextView signature() {
  return __PRETTY_FUNCTION__;
}

void signature_probe();
// Where the function's name starts in every signature<F>(): the text before
// it does not depend on F.
inline constexpr Size entity_offset = signature<&signature_probe>().find("F = ") + 4;

// The spelled name of F, and whether it has anonymous scopes.
struct SpelledName {
  TextView text;
  bool has_anonymous_scope = false;
};

consteval SpelledName spelled_name(TextView signature) {
  const char* const text = signature.data();
  Size start = entity_offset;
  if (text[start] == '&') {
    ++start;
  }
  bool anonymous = false;
  Size end = start;
  for (char c = text[end]; c != ';' && c != ']' && c != '\0'; c = text[++end]) {
    anonymous = anonymous || c == '{' || c == '(';
  }
  return {{text + start, end - start}, anonymous};
}

inline constexpr TextView anonymous_scopes[] = {"{anonymous}::", "(anonymous namespace)::"};

// Copies `entity` without its anonymous scopes to `out` (when not null);
// returns the length of the result.
constexpr Size qualified_name(TextView entity, char* out) {
  Size length = 0;
  while (!entity.empty()) {
    bool skipped = false;
    for (TextView scope : anonymous_scopes) {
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

template <Size Length>
struct NameStorage {
  char text[Length + 1] = {};
  [[nodiscard]] constexpr TextView view() const { return {text, Length}; }
};

template <auto F>
consteval auto without_anonymous_scopes() {
  constexpr TextView entity = spelled_name(signature<F>()).text;
  NameStorage<qualified_name(entity, nullptr)> name;
  qualified_name(entity, name.text);
  return name;
}

template <auto F>
inline constexpr auto name_storage = without_anonymous_scopes<F>();

// The namespace-qualified name of the function F: a view of the compiler's
// text, or of a copy without anonymous scopes.
template <auto F>
consteval TextView name_of() {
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
  TextView ignore_message;
  bool should_panic = false;
  bool has_expected_text = false;
  TextView expected_text;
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
  I32 entry;  // the test's entry function (or, for a descriptor record, the descriptor)
  I32 texts;  // the name, then the ignore message, then the expected panic text
  I32 path;   // the source path's first byte
  U32 name_size;
  U32 ignore_message_size;
  U32 expected_text_size;
  U32 path_size;
  U32 line;
  U32 column;       // the name's first column
  U32 name_length;  // the length of the name token: the end column is column + length
  U32 flags;        // RecordFlag bits, and the test kind from kind_shift on
};

enum RecordFlag : U32 {
  record_ignore = 1U << 0,
  record_ignore_message = 1U << 1,
  record_should_panic = 1U << 2,
  record_expected_text = 1U << 3,
  record_benchmark = 1U << 4,   // the entry is a BenchEntry, not a TestEntry
  record_descriptor = 1U << 5,  // `entry` refers to a TestDescriptor written by hand
  record_group = 1U << 6,       // `entry` refers to a Group: one test per case
};
inline constexpr U32 record_kind_shift = 8;

// `form` is record_benchmark, record_group or 0.
consteval U32 record_flags(const Requests& requests, U32 form) {
  return (requests.ignore ? record_ignore : 0U) |
         (requests.has_ignore_message ? record_ignore_message : 0U) |
         (requests.should_panic ? record_should_panic : 0U) |
         (requests.has_expected_text ? record_expected_text : 0U) | form |
         (static_cast<U32>(requests.kind) << record_kind_shift);
}

// The name of one case of a group: `text` when the case is `named`, else
// the case's index.
struct CaseName {
  TextView text;
  bool named = false;
};

// A group of tests under one record (QUELT_TEST_CASES, QUELT_TEST_TYPED):
// the registry asks it for its cases when the executable starts and makes
// one test of each, named "<record's name>::<case name>", with the record's
// position and attributes.
struct Group {
  Size (*size)();
  CaseName (*name)(Size index);
  TestResult (*run)(Size index);
};

// Whether a case's name can end a test name: one or more ASCII letters,
// digits, '_', '-', '.', '+' and '='. (No "::", which would read as one
// more scope; no blanks or quotes, which a command line would split.)
bool is_case_name(TextView name);

// --- Tables of cases (QUELT_TEST_CASES) -----------------------------------

// The table may be an array or any random-access range with begin() and
// size().
template <class Table>
constexpr auto cases_begin(const Table& cases) {
  if constexpr (requires { cases.begin(); }) {
    return cases.begin();
  } else {
    return cases + 0;
  }
}
template <class Table>
constexpr Size cases_size(const Table& cases) {
  if constexpr (requires { cases.size(); }) {
    return static_cast<Size>(cases.size());
  } else {
    return sizeof(cases) / sizeof(cases[0]);
  }
}

template <class Table>
constexpr decltype(auto) case_at(const Table& cases, Size index) {
  const auto first = cases_begin(cases);
  return first[static_cast<decltype(first - first)>(index)];
}

template <class Element>
struct CaseValue {
  using type = Element;
  static constexpr const Element& of(const Element& element) { return element; }
};
template <class Value>
struct CaseValue<TestCase<Value>> {
  using type = Value;
  static constexpr const Value& of(const TestCase<Value>& element) { return element.value; }
};

template <class Table>
using case_element_t = basics::RemoveCvRefT<decltype(*cases_begin(basics::declval<const Table&>()))>;
// What the body of a table's test receives: the case, or the value of a
// quelt::TestCase.
template <class Table>
using case_value_t = typename CaseValue<case_element_t<Table>>::type;

// A case with a `name` member (a quelt::TestCase included) is named after
// it; any other by its index.
template <class Element>
constexpr CaseName case_name(const Element& element) {
  if constexpr (requires { TextView(element.name); }) {
    if constexpr (basics::is_pointer<basics::RemoveCvRefT<decltype(element.name)>>) {
      if (element.name == nullptr) {
        return {{}, true};  // no name: refused as an empty one
      }
    }
    return {TextView(element.name), true};
  } else {
    return {};
  }
}

// --- Lists of types (QUELT_TEST_TYPED) ------------------------------------

// The name a type's test takes from the type as the list spells it: each
// run of characters other than letters, digits and '_' becomes one '_',
// none at either end ("std::string" -> "std_string", "unsigned long" ->
// "unsigned_long").
template <Size Count, Size Length>
struct TypeNames {
  char text[Length + 1] = {};
  U32 start[Count + 1] = {};
  U32 length[Count + 1] = {};
  Size found = 0;  // the types in the list

  [[nodiscard]] constexpr TextView operator[](Size index) const {
    return {text + start[index], length[index]};
  }
  [[nodiscard]] constexpr bool all_named() const {
    for (Size i = 0; i < Count; ++i) {
      if (length[i] == 0) {
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] constexpr bool distinct() const {
    for (Size i = 0; i < Count; ++i) {
      for (Size j = i + 1; j < Count; ++j) {
        if ((*this)[i] == (*this)[j]) {
          return false;
        }
      }
    }
    return true;
  }
};

constexpr bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `spelled` is the list as the preprocessor spells it: "(int, std::string)".
template <Size Count, Size Length>
consteval TypeNames<Count, Length> type_names(TextView spelled) {
  TypeNames<Count, Length> names;
  if (spelled.size() >= 2 && spelled.front() == '(' && spelled.back() == ')') {
    spelled = spelled.substr(1, spelled.size() - 2);
  }
  Size at = 0;
  Size depth = 0;
  bool gap = false;  // characters to join with '_' before the next name character
  names.found = 1;
  for (char c : spelled) {
    if (c == ',' && depth == 0) {
      if (names.found < Count) {
        names.start[names.found] = static_cast<U32>(at);
      }
      ++names.found;
      gap = false;
      continue;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (names.found > Count) {
      continue;
    }
    const Size index = names.found - 1;
    if (!is_name_character(c)) {
      gap = names.length[index] != 0;
      continue;
    }
    if (gap) {
      names.text[at++] = '_';
      ++names.length[index];
      gap = false;
    }
    names.text[at++] = c;
    ++names.length[index];
  }
  return names;
}

template <class... Types>
struct TypeList {
  static constexpr Size size = sizeof...(Types);

  // Runs the body of `Test` for the type at `index`.
  template <class Test>
  static TestResult run(Size index) {
    constexpr TestEntry entries[] = {&test_entry<&Test::template body<Types>>...};
    return entries[index]();
  }
};

// The parameter of the function that only gives a typed test its name.
struct TypedTestName {};

// --- Fixtures (QUELT_TEST_F) ----------------------------------------------

// Where a fixture test is, for the report of a tear-down failing after its
// body failed.
struct FixturePosition {
  TextView path;
  U32 line = 0;
  U32 column = 0;
};

// The three steps of a fixture test, on one object of the test's class.
struct FixtureSteps {
  void* (*set_up)();
  void (*body)(void* test);
  void (*tear_down)(void* test);
};

// Sets up, runs the body and tears down (also when the body failed); the
// first failure is the test's.
TestResult run_fixture(const FixtureSteps& steps, const FixturePosition& where);

template <class Test>
void* fixture_set_up() {
  return new Test();
}
template <class Test>
void fixture_body(void* test) {
  static_cast<Test*>(test)->quelt_test_body_();
}
template <class Test>
void fixture_tear_down(void* test) {
  Test* const fixture = static_cast<Test*>(test);
  if constexpr (requires { fixture->tear_down(); }) {
    try {
      fixture->tear_down();
    } catch (...) {
      delete fixture;
      throw;
    }
  }
  delete fixture;
}

template <class Test>
inline constexpr FixtureSteps fixture_steps{&fixture_set_up<Test>, &fixture_body<Test>,
                                            &fixture_tear_down<Test>};

// The namespace (with its trailing "::", or nothing) of the function F.
template <auto F>
consteval TextView scope_of() {
  constexpr TextView name = name_of<F>();
  constexpr Size end = name.rfind("::");
  return end == TextView::npos ? TextView() : name.substr(0, end + 2);
}

template <Size Length>
consteval NameStorage<Length> joined(TextView first, TextView second) {
  NameStorage<Length> name;
  Size at = 0;
  for (char c : first) {
    name.text[at++] = c;
  }
  for (char c : second) {
    name.text[at++] = c;
  }
  return name;
}

// The texts of one test in one constant: its name, its ignore message and
// its expected panic text, one after another.
template <Size Length>
struct Texts {
  char bytes[Length + 1] = {};
};

template <Size Length>
consteval Texts<Length> pack_texts(TextView name, const Requests& requests) {
  Texts<Length> texts;
  Size at = 0;
  const TextView parts[] = {name, requests.ignore_message, requests.expected_text};
  for (TextView part : parts) {
    for (char c : part) {
      texts.bytes[at++] = c;
    }
  }
  return texts;
}

// Where the source path of `file` starts in it, and its length (see
// relative_source_path).
consteval U32 path_start(TextView file, TextView root) {
  return static_cast<U32>(relative_source_path(file, root).data() - file.data());
}
consteval U32 path_size(TextView file, TextView root) {
  return static_cast<U32>(relative_source_path(file, root).size());
}

// Adds the records of one module (the executable, or a shared library) to
// those that registered_tests() reads; a module already added, or one
// without records, is passed over.
void add_module_records(const Record* begin, const Record* end) noexcept;

}  // namespace registration
}  // namespace quelt::harness

// The bounds of this module's registration section, defined by the linker
// when the module registers a test. Hidden: each module (the executable and
// every shared library) sees its own.
extern "C" {
extern const ::quelt::harness::registration::Record __start_quelt_tests[]
    __attribute__((weak, visibility("hidden")));
extern const ::quelt::harness::registration::Record __stop_quelt_tests[]
    __attribute__((weak, visibility("hidden")));
}

namespace quelt::harness::registration {

// Hands this module's section to the registry as the module is loaded. One
// object per module, made only in modules that register a test: each
// record's function refers to it. Object and constructor are hidden, so
// neither is ever taken from another module (an unoptimised build calls the
// constructor, which would otherwise bind to the executable's own copy and
// hand over the executable's section instead).
struct [[gnu::visibility("hidden")]] ModuleRegistration {
  ModuleRegistration() noexcept { add_module_records(__start_quelt_tests, __stop_quelt_tests); }
};
[[gnu::visibility("hidden")]] inline const ModuleRegistration module_registration;

}  // namespace quelt::harness::registration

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
    (void)&::quelt::harness::registration::module_registration;                                \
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
#define QUELT_REGISTER_FUNCTION_(name, prefix_length, entry, form, ...)                            \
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
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, name), form))

// Registers a descriptor written by hand (a constant TestDescriptor at
// namespace scope, from quelt/harness/authoring/test_descriptor.hpp), for a
// name that no function has.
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
  QUELT_REGISTER_FUNCTION_(name, 11, &::quelt::harness::test_entry<name>, 0U, __VA_ARGS__);    \
  static void name()

// A test whose body returns a quelt::TestResult: success(), failure(text) or
// failure_with_status(status).
#define QUELT_TEST_RESULT QUELT_REGISTRATION_START_(QUELT_TEST_RESULT_NAMED_)
#define QUELT_TEST_RESULT_NAMED_(name, ...)                      \
  QUELT_REGISTRATION_AT_(name);                                  \
  static ::quelt::TestResult name();                             \
  QUELT_REGISTER_FUNCTION_(name, 18, &name, 0U, __VA_ARGS__);    \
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
  QUELT_REGISTER_FUNCTION_(name, 12, &QUELT_REGISTRATION_CONCAT(quelt_bench_entry_, name),       \
                           ::quelt::harness::registration::record_benchmark,                     \
                           __VA_ARGS__);                                                         \
  static void name([[maybe_unused]] ::quelt::Bencher& bencher)

// Registers a test named by the constant string view `name_text` through
// `entry`, at the position of QUELT_REGISTRATION_AT_(key): the name token
// starts `prefix_length` columns after the macro's name and is
// `token_length` columns long.
#define QUELT_REGISTER_NAMED_(key, name_text, prefix_length, token_length, entry, form, ...)   \
  static constexpr ::quelt::harness::registration::Requests QUELT_REGISTRATION_CONCAT(         \
      quelt_test_requests_, key) = ::quelt::harness::registration::requests_of(__VA_ARGS__);   \
  static constexpr auto QUELT_REGISTRATION_CONCAT(quelt_test_texts_, key) =                    \
      ::quelt::harness::registration::pack_texts<                                              \
          (name_text).size() +                                                                 \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key).ignore_message.size() +         \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key).expected_text.size()>(          \
          (name_text), QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key));                  \
  QUELT_REGISTRATION_RECORD_(                                                                  \
      QUELT_REGISTRATION_CONCAT(quelt_test_record_, key), entry,                               \
      QUELT_REGISTRATION_CONCAT(quelt_test_texts_, key).bytes,                                 \
      &__FILE__[::quelt::harness::registration::path_start(__FILE__, QUELT_SOURCE_ROOT)],      \
      (name_text).size(), QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key).ignore_message.size(), \
      QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key).expected_text.size(),               \
      ::quelt::harness::registration::path_size(__FILE__, QUELT_SOURCE_ROOT),                  \
      QUELT_REGISTRATION_CONCAT(quelt_test_at_, key).line,                                     \
      QUELT_REGISTRATION_CONCAT(quelt_test_at_, key).column + (prefix_length), (token_length), \
      ::quelt::harness::registration::record_flags(                                            \
          QUELT_REGISTRATION_CONCAT(quelt_test_requests_, key), form))

// A test on a fixture: QUELT_TEST_F(Fixture, name, attributes...) and a
// body, which is a member function of a class derived from Fixture (an
// identifier: name another type through an alias).
#define QUELT_TEST_F QUELT_REGISTRATION_START_(QUELT_TEST_F_NAMED_)
#define QUELT_TEST_F_NAMED_(fixture, name, ...)                                                  \
  QUELT_TEST_F_KEYED_(fixture, name,                                                             \
                      QUELT_REGISTRATION_CONCAT(fixture, QUELT_REGISTRATION_CONCAT(_quelt_, name)), \
                      __VA_ARGS__)
#define QUELT_TEST_F_KEYED_(fixture, name, key, ...)                                             \
  QUELT_REGISTRATION_AT_(key);                                                                   \
  namespace {                                                                                    \
  struct QUELT_REGISTRATION_CONCAT(quelt_fixture_test_, key) : fixture {                         \
    void quelt_test_body_();                                                                     \
  };                                                                                             \
  }                                                                                              \
  [[maybe_unused]] static void QUELT_REGISTRATION_CONCAT(quelt_fixture_scope_, key)() {}         \
  static ::quelt::TestResult QUELT_REGISTRATION_CONCAT(quelt_fixture_entry_, key)() {            \
    return ::quelt::harness::registration::run_fixture(                                          \
        ::quelt::harness::registration::fixture_steps<QUELT_REGISTRATION_CONCAT(                 \
            quelt_fixture_test_, key)>,                                                          \
        {::quelt::harness::registration::relative_source_path(__FILE__, QUELT_SOURCE_ROOT),      \
         QUELT_REGISTRATION_CONCAT(quelt_test_at_, key).line,                                    \
         QUELT_REGISTRATION_CONCAT(quelt_test_at_, key).column + 13});                           \
  }                                                                                              \
  static constexpr auto QUELT_REGISTRATION_CONCAT(quelt_test_name_, key) =                       \
      ::quelt::harness::registration::joined<                                                    \
          ::quelt::harness::registration::scope_of<&QUELT_REGISTRATION_CONCAT(                   \
              quelt_fixture_scope_, key)>()                                                      \
              .size() +                                                                          \
          sizeof(#fixture "::" #name) - 1>(                                                      \
          ::quelt::harness::registration::scope_of<&QUELT_REGISTRATION_CONCAT(                   \
              quelt_fixture_scope_, key)>(),                                                     \
          #fixture "::" #name);                                                                  \
  QUELT_REGISTER_NAMED_(key, QUELT_REGISTRATION_CONCAT(quelt_test_name_, key).view(), 13,        \
                        sizeof(#fixture ", " #name) - 1,                                         \
                        &QUELT_REGISTRATION_CONCAT(quelt_fixture_entry_, key), 0U, __VA_ARGS__); \
  void QUELT_REGISTRATION_CONCAT(quelt_fixture_test_, key)::quelt_test_body_()

// One test per case of a table: QUELT_TEST_CASES(name, cases, attributes...)
// and a body, which receives the case as `value`.
#define QUELT_TEST_CASES QUELT_REGISTRATION_START_(QUELT_TEST_CASES_NAMED_)
#define QUELT_TEST_CASES_NAMED_(name, cases, ...)                                                 \
  QUELT_REGISTRATION_AT_(name);                                                                   \
  static void name(const ::quelt::harness::registration::case_value_t<decltype(cases)>& value);  \
  static constexpr ::quelt::harness::registration::Group QUELT_REGISTRATION_CONCAT(               \
      quelt_test_group_, name){                                                                   \
      [] { return ::quelt::harness::registration::cases_size(cases); },                           \
      [](::quelt::harness::Size index) {                                                                   \
        return ::quelt::harness::registration::case_name(                                        \
            ::quelt::harness::registration::case_at(cases, index));                               \
      },                                                                                          \
      [](::quelt::harness::Size index) {                                                                   \
        name(::quelt::harness::registration::CaseValue<                                           \
             ::quelt::harness::registration::case_element_t<decltype(cases)>>::                   \
                 of(::quelt::harness::registration::case_at(cases, index)));                      \
        return ::quelt::TestResult::success();                                                    \
      }};                                                                                         \
  QUELT_REGISTER_FUNCTION_(name, 17, &QUELT_REGISTRATION_CONCAT(quelt_test_group_, name),        \
                           ::quelt::harness::registration::record_group, __VA_ARGS__);            \
  static void name([[maybe_unused]] const ::quelt::harness::registration::case_value_t<           \
                   decltype(cases)>& value)

// One test per type of a list: QUELT_TEST_TYPED(name, (Type, ...),
// attributes...) and a body, in which the type is `TestType`.
#define QUELT_TEST_TYPED QUELT_REGISTRATION_START_(QUELT_TEST_TYPED_NAMED_)
#define QUELT_REGISTRATION_UNPARENTHESIZED_(...) __VA_ARGS__
#define QUELT_TEST_TYPED_NAMED_(name, types, ...)                                                 \
  QUELT_REGISTRATION_AT_(name);                                                                   \
  namespace {                                                                                     \
  struct QUELT_REGISTRATION_CONCAT(quelt_typed_test_, name) {                                     \
    template <class TestType>                                                                     \
    static void body();                                                                           \
  };                                                                                              \
  using QUELT_REGISTRATION_CONCAT(quelt_test_types_, name) =                                      \
      ::quelt::harness::registration::TypeList<QUELT_REGISTRATION_UNPARENTHESIZED_ types>;        \
  }                                                                                               \
  static_assert(QUELT_REGISTRATION_CONCAT(quelt_test_types_, name)::size > 0,                     \
                "QUELT_TEST_TYPED needs at least one type");                                      \
  static constexpr auto QUELT_REGISTRATION_CONCAT(quelt_test_type_names_, name) =                 \
      ::quelt::harness::registration::type_names<                                                 \
          QUELT_REGISTRATION_CONCAT(quelt_test_types_, name)::size, sizeof(#types)>(#types);      \
  static_assert(QUELT_REGISTRATION_CONCAT(quelt_test_type_names_, name).found ==                  \
                    QUELT_REGISTRATION_CONCAT(quelt_test_types_, name)::size,                     \
                "QUELT_TEST_TYPED cannot tell the types of its list apart in their spelling: "    \
                "name the types through aliases");                                                \
  static_assert(QUELT_REGISTRATION_CONCAT(quelt_test_type_names_, name).all_named(),              \
                "QUELT_TEST_TYPED: a type is spelled without a letter, digit or '_' to name its " \
                "test after: name it through an alias");                                          \
  static_assert(QUELT_REGISTRATION_CONCAT(quelt_test_type_names_, name).distinct(),               \
                "QUELT_TEST_TYPED: two types of the list give their tests one name: name one "    \
                "through an alias");                                                              \
  [[maybe_unused]] static void name(::quelt::harness::registration::TypedTestName) {}             \
  static constexpr ::quelt::harness::registration::Group QUELT_REGISTRATION_CONCAT(               \
      quelt_test_group_, name){                                                                   \
      [] { return QUELT_REGISTRATION_CONCAT(quelt_test_types_, name)::size; },                    \
      [](::quelt::harness::Size index) {                                                                   \
        return ::quelt::harness::registration::CaseName{                                          \
            QUELT_REGISTRATION_CONCAT(quelt_test_type_names_, name)[index], true};                \
      },                                                                                          \
      &QUELT_REGISTRATION_CONCAT(quelt_test_types_, name)::run<                                   \
          QUELT_REGISTRATION_CONCAT(quelt_typed_test_, name)>};                                   \
  QUELT_REGISTER_FUNCTION_(name, 17, &QUELT_REGISTRATION_CONCAT(quelt_test_group_, name),        \
                           ::quelt::harness::registration::record_group, __VA_ARGS__);            \
  template <class TestType>                                                                       \
  void QUELT_REGISTRATION_CONCAT(quelt_typed_test_, name)::body()
