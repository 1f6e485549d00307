// Registration: names from the functions' namespaces, positions relative to
// the source root, attributes in the descriptor, and the registry of this
// executable sorted by name.
#include "quelt/harness/authoring/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/authoring/registered_tests.hpp"

namespace registry_cases {
namespace inner {
// Holds the line number of the registration directly below it, which the position checks compare
// with. The two lines must stay adjacent: anything put between them makes the constant wrong.
constexpr std::size_t zeta_line = __LINE__ + 1;
QUELT_TEST(zeta) {}
}  // namespace inner
namespace {
// The unnamed namespace leaves no trace in the registered name, which is registry_cases::hidden.
QUELT_TEST(hidden) {}
namespace deeper {
constexpr std::size_t alpha_line = __LINE__ + 1;
// Sits in a named namespace within an unnamed one. Only the named part shows, giving
// registry_cases::deeper::alpha.
QUELT_TEST(alpha, quelt::ignore("no GPU"), quelt::test_kind(quelt::TestKind::Integration)) {}
}  // namespace deeper
}  // namespace
// Without a reason in parentheses the test is ignored but its message is std::nullopt, not an
// empty string.
QUELT_TEST(ignored, quelt::ignore) {}
QUELT_TEST(panics, quelt::should_panic) {}
QUELT_TEST(panics_with_text, quelt::should_panic("overflow")) {}
// Reports failure through its return value rather than by throwing, so a caller of the entry can
// read the text back.
QUELT_TEST_RESULT(returns) { return quelt::TestResult::failure("no"); }
QUELT_BENCH(measures) {}

// The forms that register more than one test or run more than a function.
std::string journal;  // what the fixtures and cases below did, in order

struct Counter {
  Counter() { journal += "set up;"; }
  ~Counter() { journal += "destroyed;"; }
  // The body raises this to 42 and journals it. A fixture reused for a second run would journal
  // 43.
  int count = 41;
};
constexpr std::size_t counter_line = __LINE__ + 1;
QUELT_TEST_F(Counter, counts, quelt::test_kind(quelt::TestKind::Unit)) {
  ++count;
  journal += "body " + std::to_string(count) + ";";
}
QUELT_TEST_F(Counter, throws) {
  journal += "body;";
  // Leaves the body early. The journal must still end in "destroyed;", which shows that the
  // fixture is destroyed on this path as well.
  throw std::runtime_error("from the body");
}

struct Hooked {
  ~Hooked() { journal += "destroyed;"; }
  // Called after the body and before the destructor. Its exception becomes the outcome of a test
  // whose body passed, and the destructor still adds its entry afterwards.
  void tear_down() {
    journal += "tear_down;";
    throw std::runtime_error("from tear_down");
  }
};
QUELT_TEST_F(Hooked, passes) { journal += "body;"; }

struct Unconstructible {
  // With no fixture the body cannot run, so the journal stays empty and the exception itself is
  // the outcome.
  Unconstructible() { throw std::runtime_error("from the constructor"); }
};
QUELT_TEST_F(Unconstructible, never_runs) { journal += "body;"; }

struct Named {
  // Supplies the last part of the test's name, so the second element registers as
  // registry_cases::table::second.b.
  std::string_view name;
  int value;
};
constexpr Named named_cases[] = {{"first", 1}, {"second.b", 2}};
constexpr std::size_t table_line = __LINE__ + 1;
QUELT_TEST_CASES(table, named_cases, quelt::should_panic("odd")) {
  // Here value is the whole Named element, hence value.value. In the two tables below it is the
  // bare int or string.
  journal += "case " + std::to_string(value.value) + ";";
}

struct Pointed {
  const char* name;
};
// Serves only the checks of case_name. No test is registered from it, so the null name never
// reaches the registry.
constexpr Pointed pointed_cases[] = {{"set"}, {nullptr}};

// An int has no name member, so these cases are named by position: numbered::0 to numbered::2.
constexpr std::array<int, 3> numbered_cases = {10, 20, 30};
QUELT_TEST_CASES(numbered, numbered_cases, quelt::ignore("later")) {
  journal += "case " + std::to_string(value) + ";";
}

// Gives a name to values that have none of their own. The body receives just the second argument,
// so "c+d=e" journals "case y;".
constexpr quelt::TestCase<std::string_view> pair_cases[] = {quelt::test_case("a-b", "x"),
                                                            quelt::test_case("c+d=e", "y")};
QUELT_TEST_CASES(pairs, pair_cases) { journal += "case " + std::string(value) + ";"; }

constexpr std::size_t typed_line = __LINE__ + 1;
// The parentheses around the list keep the comma of std::array<int, 2> from splitting the macro's
// arguments. The body is compiled once per type, with TestType standing for it.
QUELT_TEST_TYPED(typed, (std::int8_t, std::string, std::array<int, 2>)) {
  journal += "size " + std::to_string(sizeof(TestType)) + ";";
}

// A descriptor written out without a test macro. Its name is free text rather than a namespace
// path, and it is registered unchanged. It sorts last because "src" follows "registry_cases".
constexpr quelt::harness::TestDescriptor by_hand{.name = "src/lib.hpp - by hand (line 3)",
                                                 .test_kind = quelt::TestKind::Documentation};
QUELT_REGISTER_DESCRIPTOR(by_hand);
}  // namespace registry_cases

namespace {

using quelt::harness::TestDescriptor;
using quelt::harness::registration::relative_source_path;

TEST(Registry, SourcePathsAreRelativeToTheRootWithoutExtension) {
  struct Case {
    std::string_view file;
    std::string_view root;
    std::string_view expected;
  };
  // The rows cover the edges of the rule. The root matches whole directories only, so /src/app
  // does not match /src/application. A trailing slash on the root makes no difference. Only the
  // last extension goes, as in adder.test.cpp, and neither a dot in a directory name nor the
  // leading dot of .hidden starts one. A path equal to the root is left as it is.
  for (const Case& c : std::vector<Case>{
           {"/src/app/tests/adder.cpp", "/src/app", "tests/adder"},
           {"/src/app/tests/adder.cpp", "/src/app/", "tests/adder"},
           {"/src/app/tests/adder.test.cpp", "/src/app", "tests/adder.test"},
           {"/src/application/x.cpp", "/src/app", "/src/application/x"},  // not below the root
           {"/src/app/x.cpp", "", "/src/app/x"},
           {"relative/dir.d/file", "/src/app", "relative/dir.d/file"},  // a dot in a directory
           {"/src/app/.hidden", "/src/app", ".hidden"},
           {"/src/app", "/src/app", "/src/app"},
       }) {
    EXPECT_EQ(relative_source_path(c.file, c.root), c.expected) << c.file << " under " << c.root;
  }
}

const TestDescriptor& registered(std::string_view name) {
  // Collected on the first call and kept until the program ends without changing, so the
  // references handed out here stay valid for the callers that hold on to them.
  static const std::vector<TestDescriptor> tests = quelt::harness::registered_tests();
  const auto found = std::find_if(tests.begin(), tests.end(),
                                  [&](const TestDescriptor& test) { return test.name == name; });
  if (found == tests.end()) {
    // An unknown name ends the calling test with this text instead of dereferencing the end
    // iterator.
    throw std::runtime_error("not registered: " + std::string(name));
  }
  return *found;
}

TEST(Registry, AllTestsOfTheExecutableAreCollectedSortedByName) {
  // Holds views that are compared after the loop, so the text of the names has to outlive the
  // loop's descriptors.
  std::vector<std::string_view> names;
  for (const TestDescriptor& test : quelt::harness::registered_tests()) {
    names.push_back(test.name);
  }
  // The list is complete, so a test added to this executable needs its line here, at its sorted
  // place. The order is by character: upper case comes before lower case, which puts Counter ahead
  // of deeper, and the typed tests appear by name rather than in the order of their type list.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "registry_cases::Counter::counts",
                       "registry_cases::Counter::throws",
                       "registry_cases::Hooked::passes",
                       "registry_cases::Unconstructible::never_runs",
                       "registry_cases::deeper::alpha",
                       "registry_cases::hidden",
                       "registry_cases::ignored",
                       "registry_cases::inner::zeta",
                       "registry_cases::measures",
                       "registry_cases::numbered::0",
                       "registry_cases::numbered::1",
                       "registry_cases::numbered::2",
                       "registry_cases::pairs::a-b",
                       "registry_cases::pairs::c+d=e",
                       "registry_cases::panics",
                       "registry_cases::panics_with_text",
                       "registry_cases::returns",
                       "registry_cases::table::first",
                       "registry_cases::table::second.b",
                       "registry_cases::typed::std_array_int_2",
                       "registry_cases::typed::std_int8_t",
                       "registry_cases::typed::std_string",
                       "src/lib.hpp - by hand (line 3)"}));
}

TEST(Registry, DescriptorsCarryPositionAndAttributes) {
  const TestDescriptor& zeta = registered("registry_cases::inner::zeta");
  EXPECT_EQ(zeta.source_path, "quelt/harness/authoring/tests/registry_test");
  EXPECT_EQ(zeta.start_line, registry_cases::inner::zeta_line);
  // Columns count from 1 and the end is exclusive. "QUELT_TEST(" takes 11 characters, so zeta
  // starts at 12 and, being four long, ends at 16.
  EXPECT_EQ(zeta.start_col, 12U);
  EXPECT_EQ(zeta.end_line, registry_cases::inner::zeta_line);
  EXPECT_EQ(zeta.end_col, 16U);
  EXPECT_FALSE(zeta.ignore);
  // This and the next check pin the defaults of a test registered without attributes.
  EXPECT_EQ(zeta.should_panic, quelt::harness::ShouldPanic{quelt::harness::ExpectNoPanic{}});
  EXPECT_EQ(zeta.test_kind, quelt::TestKind::Unknown);

  const TestDescriptor& alpha = registered("registry_cases::deeper::alpha");
  EXPECT_EQ(alpha.start_line, registry_cases::deeper::alpha_line);
  EXPECT_EQ(alpha.start_col, 12U);
  EXPECT_EQ(alpha.end_col, 17U);
  EXPECT_TRUE(alpha.ignore);
  EXPECT_EQ(alpha.ignore_message, "no GPU");
  EXPECT_EQ(alpha.test_kind, quelt::TestKind::Integration);

  const TestDescriptor& ignored = registered("registry_cases::ignored");
  EXPECT_TRUE(ignored.ignore);
  EXPECT_EQ(ignored.ignore_message, std::nullopt);

  EXPECT_EQ(registered("registry_cases::panics").should_panic,
            quelt::harness::ShouldPanic{quelt::harness::ExpectPanic{}});
  EXPECT_EQ(registered("registry_cases::panics_with_text").should_panic,
            quelt::harness::ShouldPanic{quelt::harness::ExpectPanicContaining{"overflow"}});
}

TEST(Registry, EntriesRunTheRegisteredFunctions) {
  // std::get throws if the variant holds anything else, so this also checks that a plain test is
  // stored as a TestEntry and not as a CaseEntry.
  const auto& returns =
      std::get<quelt::harness::TestEntry>(registered("registry_cases::returns").run);
  EXPECT_EQ(returns().failure_text(), "no");
  const TestDescriptor& measures = registered("registry_cases::measures");
  EXPECT_TRUE(measures.is_benchmark());
  // One more than for QUELT_TEST, because "QUELT_BENCH(" is one character longer.
  EXPECT_EQ(measures.start_col, 13U);
  const auto& zeta =
      std::get<quelt::harness::TestEntry>(registered("registry_cases::inner::zeta").run);
  EXPECT_TRUE(zeta().succeeded());
}

// Runs a registered test's entry as a worker would; an escaping exception
// becomes its what() prefixed with "threw: ".
std::string run_entry(std::string_view name) {
  // The lookup stands outside the try block, so a misspelt name fails the calling test rather than
  // coming back as a "threw: " outcome.
  const quelt::harness::TestFunction& run = registered(name).run;
  try {
    // A case's entry is a function that takes an index, and the descriptor carries the index of
    // its own element. Only the function's result is looked at here: attributes such as ignore and
    // should_panic play no part.
    if (const auto* test_case = std::get_if<quelt::harness::CaseEntry>(&run)) {
      return test_case->run(test_case->index).succeeded() ? "passed" : "failed";
    }
    return std::get<quelt::harness::TestEntry>(run)().succeeded() ? "passed" : "failed";
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  }
}

TEST(Registry, FixtureTestsAreNamedAfterTheirNamespaceAndFixture) {
  const TestDescriptor& counts = registered("registry_cases::Counter::counts");
  EXPECT_EQ(counts.source_path, "quelt/harness/authoring/tests/registry_test");
  EXPECT_EQ(counts.start_line, registry_cases::counter_line);
  EXPECT_EQ(counts.start_col, 14U);  // the fixture's name
  EXPECT_EQ(counts.end_col, 29U);    // past "Counter, counts"
  EXPECT_EQ(counts.test_kind, quelt::TestKind::Unit);
}

// A fresh fixture per run, destroyed after the body whether it passed or
// failed; a failing constructor or tear_down() is the test's failure.
TEST(Registry, FixturesAreSetUpAndTornDownAroundEveryRun) {
  struct Case {
    std::string_view test;
    std::string_view outcome;
    std::string_view journal;
  };
  for (const Case& c : std::vector<Case>{
           {"registry_cases::Counter::counts", "passed", "set up;body 42;destroyed;"},
           {"registry_cases::Counter::throws", "threw: from the body", "set up;body;destroyed;"},
           {"registry_cases::Hooked::passes", "threw: from tear_down",
            "body;tear_down;destroyed;"},
           {"registry_cases::Unconstructible::never_runs", "threw: from the constructor", ""},
       }) {
    // The journal is shared by all the tests in this executable, so it is emptied before each run
    // whose entries are compared.
    registry_cases::journal.clear();
    EXPECT_EQ(run_entry(c.test), c.outcome) << c.test;
    EXPECT_EQ(registry_cases::journal, c.journal) << c.test;
  }
  // The second run starts from a fresh fixture again.
  registry_cases::journal.clear();
  EXPECT_EQ(run_entry("registry_cases::Counter::counts"), "passed");
  EXPECT_EQ(registry_cases::journal, "set up;body 42;destroyed;");
}

// Each case is a test with the table's position and attributes and runs the
// body on its own value.
TEST(Registry, EveryCaseOfATableIsATestOfItsOwn) {
  for (std::string_view name : {"registry_cases::table::first", "registry_cases::table::second.b"}) {
    const TestDescriptor& test = registered(name);
    EXPECT_EQ(test.start_line, registry_cases::table_line) << name;
    // "QUELT_TEST_CASES(" is 17 characters long, so the table's name spans columns 18 to 23. All
    // cases of a table share this position.
    EXPECT_EQ(test.start_col, 18U) << name;
    EXPECT_EQ(test.end_col, 23U) << name;
    EXPECT_EQ(test.should_panic,
              quelt::harness::ShouldPanic{quelt::harness::ExpectPanicContaining{"odd"}});
  }
  EXPECT_TRUE(registered("registry_cases::numbered::1").ignore);
  EXPECT_EQ(registered("registry_cases::numbered::1").ignore_message, "later");
  EXPECT_FALSE(registered("registry_cases::pairs::a-b").ignore);

  registry_cases::journal.clear();
  // Deliberately not in table order, and across three tables: each entry must pick its element by
  // its own index, not by how many ran before it. The table and numbered cases report "passed"
  // although one expects a panic and the other is ignored, as run_entry reads neither attribute.
  for (std::string_view name :
       {"registry_cases::table::second.b", "registry_cases::numbered::2",
        "registry_cases::numbered::0", "registry_cases::pairs::c+d=e"}) {
    EXPECT_EQ(run_entry(name), "passed") << name;
  }
  EXPECT_EQ(registry_cases::journal, "case 2;case 30;case 10;case y;");
}

TEST(Registry, EveryTypeOfAListIsATestOfItsOwn) {
  const TestDescriptor& test = registered("registry_cases::typed::std_string");
  EXPECT_EQ(test.start_line, registry_cases::typed_line);
  EXPECT_EQ(test.start_col, 18U);
  EXPECT_EQ(test.end_col, 23U);
  registry_cases::journal.clear();
  for (std::string_view name : {"registry_cases::typed::std_int8_t", "registry_cases::typed::std_string",
                                "registry_cases::typed::std_array_int_2"}) {
    EXPECT_EQ(run_entry(name), "passed") << name;
  }
  // Only the size of std::int8_t is written as a number. The other two vary between platforms and
  // are computed.
  EXPECT_EQ(registry_cases::journal, "size 1;size " + std::to_string(sizeof(std::string)) +
                                         ";size " + std::to_string(2 * sizeof(int)) + ";");
}

// A type's test is named after the type as the list spells it.
TEST(Registry, TypeNamesComeFromTheListsSpelling) {
  using quelt::harness::registration::type_names;
  // Commas inside angle brackets do not split the list, so the map counts as one type. Each run of
  // punctuation or spaces becomes a single underscore and none is left at the end: "std::map<int,
  // long>" turns into std_map_int_long and "const char*" into const_char.
  constexpr auto names = type_names<4, 64>("(int, std::map<int, long>, unsigned long, const char*)");
  EXPECT_EQ(names.found, 4U);
  EXPECT_EQ(names[0], "int");
  EXPECT_EQ(names[1], "std_map_int_long");
  EXPECT_EQ(names[2], "unsigned_long");
  EXPECT_EQ(names[3], "const_char");
  EXPECT_TRUE(names.all_named());
  EXPECT_TRUE(names.distinct());

  // What the macro refuses at compile time.
  EXPECT_FALSE((type_names<2, 16>("(int, int*)").distinct()));
  // The star leaves no character to build a name from.
  EXPECT_FALSE((type_names<2, 16>("(int, *)").all_named()));
  // Two and not three, because the comma within std::pair is part of the type.
  EXPECT_EQ((type_names<2, 32>("(std::pair<int, int>, long)").found), 2U);
  EXPECT_EQ((type_names<2, 32>("(a, b, c)").found), 3U);  // a list the types do not match
}

TEST(Registry, ACaseIsNamedAfterItsNameMemberOrItsIndex) {
  using quelt::harness::registration::case_name;
  EXPECT_EQ(case_name(registry_cases::named_cases[1]).text, "second.b");
  EXPECT_TRUE(case_name(registry_cases::named_cases[1]).named);
  EXPECT_EQ(case_name(registry_cases::pair_cases[0]).text, "a-b");
  // An element without a name member is reported as unnamed, which leaves its index to name it.
  EXPECT_FALSE(case_name(registry_cases::numbered_cases[0]).named);
  EXPECT_EQ(case_name(registry_cases::pointed_cases[0]).text, "set");
  // A null name is an empty one, which the registry refuses.
  EXPECT_TRUE(case_name(registry_cases::pointed_cases[1]).named);
  EXPECT_EQ(case_name(registry_cases::pointed_cases[1]).text, "");
}

TEST(Registry, CaseNamesHoldNothingThatBreaksATestName) {
  using quelt::harness::registration::is_case_name;
  // Digits alone are accepted, as cases named by their index need.
  for (std::string_view name : {"a", "empty_input", "3", "a-b.c+d=e", "UPPER_1"}) {
    EXPECT_TRUE(is_case_name(name)) << name;
  }
  // The vector's type is spelled out because a bare list mixing literals and a string_view has no
  // single element type to deduce. The last entry passes its length of 4, since a literal alone
  // would end at the null character and test just "nul".
  for (std::string_view name : std::vector<std::string_view>{"", "a::b", "a:b", "a b", "tab\t", "new\nline", "quote\"",
                                "semi;colon", "slash/ed", "caf\xc3\xa9", std::string_view("nul\0", 4)}) {
    EXPECT_FALSE(is_case_name(name)) << name;
  }
}

}  // namespace
