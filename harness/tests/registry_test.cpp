// Registration: names from the functions' namespaces, positions relative to
// the source root, attributes in the descriptor, and the registry of this
// executable sorted by name.
#include "harness/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "harness/registered_tests.hpp"

namespace registry_cases {
namespace inner {
// The registration stands on the line after this constant, hence the + 1. Keep the two adjacent,
// or the start_line and end_line checks fail.
constexpr std::size_t zeta_line = __LINE__ + 1;
QUELT_TEST(zeta) {}
}  // namespace inner
namespace {
// An unnamed namespace leaves no trace in the name: this one registers as registry_cases::hidden,
// and alpha below as registry_cases::deeper::alpha.
QUELT_TEST(hidden) {}
namespace deeper {
constexpr std::size_t alpha_line = __LINE__ + 1;
QUELT_TEST(alpha, quelt::ignore("no GPU"), quelt::test_kind(quelt::TestKind::Integration)) {}
}  // namespace deeper
}  // namespace
QUELT_TEST(ignored, quelt::ignore) {}
QUELT_TEST(panics, quelt::should_panic) {}
QUELT_TEST(panics_with_text, quelt::should_panic("overflow")) {}
QUELT_TEST_RESULT(returns) { return quelt::TestResult::failure("no"); }
QUELT_BENCH(measures) {}
// A descriptor built without the test macros. Its name is free text rather than a namespace path,
// and it has to turn up in the sorted list like the others.
constexpr quelt::harness::TestDescriptor by_hand{.name = "src/lib.hpp - by hand (line 3)",
                                                 .test_kind = quelt::TestKind::Documentation};
QUELT_REGISTER_DESCRIPTOR(by_hand);
}  // namespace registry_cases

namespace {

using quelt::harness::TestDescriptor;
using quelt::harness::registration::relative_source_path;

// The root counts only when it ends at a path separator: "/src/application/x.cpp" shares the
// characters of "/src/app" but is not below it, so it stays absolute. A trailing slash on the root
// makes no difference, and a path equal to the root is left whole.
TEST(Registry, SourcePathsAreRelativeToTheRootWithoutExtension) {
  struct Case {
    std::string_view file;
    std::string_view root;
    std::string_view expected;
  };
  // Only the last extension of the last component goes: "adder.test.cpp" becomes "adder.test", the
  // dot in "dir.d" is left alone, and ".hidden" keeps its name because its only dot comes first.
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
  // Static because callers hold references to the descriptors after this function returns; a local
  // vector would leave them dangling.
  static const std::vector<TestDescriptor> tests = quelt::harness::registered_tests();
  const auto found = std::find_if(tests.begin(), tests.end(),
                                  [&](const TestDescriptor& test) { return test.name == name; });
  if (found == tests.end()) {
    // An unknown name throws, which GoogleTest reports as a failure of the calling test, instead
    // of dereferencing the end iterator.
    throw std::runtime_error("not registered: " + std::string(name));
  }
  return *found;
}

TEST(Registry, AllTestsOfTheExecutableAreCollectedSortedByName) {
  std::vector<std::string_view> names;
  for (const TestDescriptor& test : quelt::harness::registered_tests()) {
    names.push_back(test.name);
  }
  // The list is complete, so a registration added to this executable has to be added here too, in
  // its sorted place. A name that is a prefix of another comes first, as with panics and
  // panics_with_text.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "registry_cases::deeper::alpha", "registry_cases::hidden",
                       "registry_cases::ignored", "registry_cases::inner::zeta",
                       "registry_cases::measures", "registry_cases::panics",
                       "registry_cases::panics_with_text", "registry_cases::returns",
                       "src/lib.hpp - by hand (line 3)"}));
}

TEST(Registry, DescriptorsCarryPositionAndAttributes) {
  const TestDescriptor& zeta = registered("registry_cases::inner::zeta");
  EXPECT_EQ(zeta.source_path, "harness/tests/registry_test");
  EXPECT_EQ(zeta.start_line, registry_cases::inner::zeta_line);
  // Columns count from 1 and the end is exclusive: "QUELT_TEST(" takes 11 characters, so the name
  // starts in column 12, and the four letters of zeta end before column 16. The five letters of
  // alpha give 17.
  EXPECT_EQ(zeta.start_col, 12U);
  EXPECT_EQ(zeta.end_line, registry_cases::inner::zeta_line);
  EXPECT_EQ(zeta.end_col, 16U);
  EXPECT_FALSE(zeta.ignore);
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
  // A bare quelt::ignore sets the flag but leaves the message unset, unlike alpha, whose reason is
  // kept.
  EXPECT_EQ(ignored.ignore_message, std::nullopt);

  EXPECT_EQ(registered("registry_cases::panics").should_panic,
            quelt::harness::ShouldPanic{quelt::harness::ExpectPanic{}});
  EXPECT_EQ(registered("registry_cases::panics_with_text").should_panic,
            quelt::harness::ShouldPanic{quelt::harness::ExpectPanicContaining{"overflow"}});
}

TEST(Registry, EntriesRunTheRegisteredFunctions) {
  const auto& returns =
      std::get<quelt::harness::TestEntry>(registered("registry_cases::returns").run);
  EXPECT_EQ(returns().failure_text(), "no");
  const TestDescriptor& measures = registered("registry_cases::measures");
  EXPECT_TRUE(measures.is_benchmark());
  // "QUELT_BENCH(" is one character longer than "QUELT_TEST(", so the name starts one column
  // later.
  EXPECT_EQ(measures.start_col, 13U);
  const auto& zeta =
      std::get<quelt::harness::TestEntry>(registered("registry_cases::inner::zeta").run);
  // The body of zeta returns nothing, yet its entry yields a result as that of returns does;
  // running to the end counts as success.
  EXPECT_TRUE(zeta().succeeded());
}

}  // namespace
