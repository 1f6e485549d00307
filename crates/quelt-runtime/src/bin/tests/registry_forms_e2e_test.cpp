// End-to-end runs of the registration forms beside QUELT_TEST: fixture
// tests (their tear-down runs after a failing body, and a failing set-up or
// tear-down fails the test), tables of cases and lists of types (each case a
// test of its own in every listing, filter, shard and report), and the
// errors of a table the registry cannot expand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

ProcessResult run(const char* path, const std::vector<std::string>& arguments,
                  const Environment& environment = {}) {
  ProcessOptions options;
  options.path = path;
  options.argv = std::vector<std::string>{"registry_forms"};
  options.argv->insert(options.argv->end(), arguments.begin(), arguments.end());
  for (const char* name :
       {"QUELT_TEST_NOCAPTURE", "QUELT_BACKTRACE", "TERM", "NO_COLOR", "QUELT_LIST_TEST_KIND",
        "QUELT_TEST_SHUFFLE", "QUELT_TEST_SHUFFLE_SEED", "TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX",
        "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE",
        "TESTBRIDGE_TEST_ONLY", "XML_OUTPUT_FILE", "QUELT_FIXTURE_CASE_NAMES"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", "1");
  options.env.insert(options.env.end(), environment.begin(), environment.end());
  return quelt::testing::run_process(options);
}

ProcessResult run_forms(const std::vector<std::string>& arguments,
                        const Environment& environment = {}) {
  return run(QUELT_FIXTURE_REGISTRY_FORMS, arguments, environment);
}

// Thread ids, times and the columns of calls (which g++ and clang++ count
// differently) vary from run to run.
std::string masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"(' \(\d+\) (panicked|failed))"),
                                       "' (TID) $1");
  out = std::regex_replace(out, std::regex(R"(registry_forms:(\d+):\d+:)"), "registry_forms:$1:C:");
  return std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
}

std::filesystem::path golden(const char* name) {
  return std::filesystem::path(QUELT_GOLDEN_DIR) / name;
}

// The names of the tests a pretty run reports, in its order.
std::vector<std::string> run_names(const std::string& out) {
  std::vector<std::string> names;
  const std::regex line(R"(^test (\S+) (- should panic )?\.\.\. )");
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      names.push_back(match[1]);
    }
  }
  return names;
}

// The names of a listing's tests, in its order.
std::vector<std::string> listed_names(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    if (text.ends_with(": test")) {
      names.push_back(text.substr(0, text.size() - 6));
    }
  }
  return names;
}

// Every form in one run: the fixtures' set-up and tear-down around each
// body in the captured output, the failing case and type by their names.
TEST(RegistryForms, ARunReportsEveryCaseAndTypeAsATest) {
  const ProcessResult result = run_forms({});
  quelt::testing::expect_golden(golden("run.txt"), masked(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(101)) << result;
}

TEST(RegistryForms, ListingsNameEveryCaseAndType) {
  ProcessResult result = run_forms({"--list"});
  quelt::testing::expect_golden(golden("list.txt"), result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(0)) << result;

  result = run_forms({"--list", "--format", "terse"});
  quelt::testing::expect_golden(golden("list_terse.txt"), result.out);
  EXPECT_TRUE(result.exited_with(0)) << result;

  // What quelt_discover_tests reads: one line per case and type, each with
  // the position of its table or list.
  result = run_forms({"-Z", "unstable-options", "--format", "json", "--list"},
                     {{"QUELT_LIST_TEST_KIND", "1"}});
  quelt::testing::expect_golden(golden("list.json"), result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(0)) << result;
}

// A filter or --exact picks single cases and types; the table's or list's
// own name is no test.
TEST(RegistryForms, FiltersPickSingleCasesAndTypes) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> tests;
  };
  for (const Case& c : std::vector<Case>{
           {{"--exact", "tests::parses::not_a_digit"}, {"tests::parses::not_a_digit"}},
           {{"--exact", "tests::fits_in_a_byte::int"}, {"tests::fits_in_a_byte::int"}},
           {{"--exact", "tests::Journal::passes"}, {"tests::Journal::passes"}},
           {{"--exact", "tests::parses"}, {}},
           {{"--exact", "tests::doubles::1", "--include-ignored"}, {"tests::doubles::1"}},
           {{"fits_in_a_byte::"},
            {"tests::fits_in_a_byte::char", "tests::fits_in_a_byte::int",
             "tests::fits_in_a_byte::unsigned_char"}},
           {{"Journal::body"}, {"tests::Journal::body_panics", "tests::Journal::body_throws"}},
           {{"parses", "--skip", "parses::empty"},
            {"tests::parses::not_a_digit", "tests::parses::one_digit"}},
       }) {
    std::vector<std::string> arguments = c.arguments;
    const ProcessResult listed = run_forms([&] {
      std::vector<std::string> with_list = arguments;
      with_list.emplace_back("--list");
      return with_list;
    }());
    EXPECT_EQ(listed_names(listed.out), c.tests) << listed;
    const ProcessResult ran = run_forms(arguments);
    EXPECT_EQ(run_names(ran.out), c.tests) << ran;
  }
}

// A failing case and a failing type name themselves in every report form.
TEST(RegistryForms, FailingCasesAndTypesNameThemselves) {
  ProcessResult result = run_forms({"--exact", "tests::parses::not_a_digit"});
  EXPECT_EQ(masked(result.out),
            "\nrunning 1 test\n"
            "test tests::parses::not_a_digit ... FAILED\n"
            "\nfailures:\n\n"
            "---- tests::parses::not_a_digit stdout ----\n"
            "\nthread 'tests::parses::not_a_digit' (TID) panicked at "
            "crates/quelt-runtime/src/bin/tests/fixtures/registry_forms:94:C:\n"
            "assertion `left == right` failed\n  left: 72\n right: 0\n"
            "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n"
            "\n\nfailures:\n"
            "    tests::parses::not_a_digit\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 22 filtered out; "
            "finished in <T>s\n\n");
  EXPECT_TRUE(result.exited_with(101)) << result;

  result = run_forms({"-q", "--exact", "tests::fits_in_a_byte::int"});
  EXPECT_NE(result.out.find("\n    tests::fits_in_a_byte::int\n"), std::string::npos) << result;
  EXPECT_NE(result.out.find("---- tests::fits_in_a_byte::int stdout ----\n"), std::string::npos)
      << result;

  result = run_forms({"-Z", "unstable-options", "--format", "json", "--exact",
                      "tests::fits_in_a_byte::int"});
  EXPECT_NE(result.out.find(R"({ "type": "test", "event": "started", "name": )"
                            R"("tests::fits_in_a_byte::int" })"),
            std::string::npos)
      << result;
  EXPECT_NE(result.out.find(R"({ "type": "test", "name": "tests::fits_in_a_byte::int", )"
                            R"("event": "failed", )"),
            std::string::npos)
      << result;

  result = run_forms({"-Z", "unstable-options", "--format", "junit", "parses"});
  EXPECT_NE(result.out.find(R"(<testcase classname="unknown" name="tests::parses::not_a_digit" )"),
            std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;
}

// Shuffled, the cases are the same tests; sharded, each lands in exactly one
// shard.
TEST(RegistryForms, ShufflingAndShardingTreatCasesAsTests) {
  const std::vector<std::string> all = listed_names(run_forms({"--list"}).out);
  ASSERT_EQ(all.size(), 23U);

  const ProcessResult shuffled =
      run_forms({"-Z", "unstable-options", "--shuffle-seed", "7", "--include-ignored"});
  std::vector<std::string> names = run_names(shuffled.out);
  EXPECT_NE(names, all);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, all) << shuffled;

  std::multiset<std::string> sharded;
  for (const char* index : {"0", "1", "2"}) {
    const ProcessResult shard =
        run_forms({"--list"}, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", index}});
    for (const std::string& name : listed_names(shard.out)) {
      sharded.insert(name);
    }
  }
  EXPECT_EQ(sharded, std::multiset<std::string>(all.begin(), all.end()));
}

// A table the registry cannot make tests of stops the executable before any
// test runs, also a listing.
TEST(RegistryForms, BadTablesStopBeforeAnyTestRuns) {
  const std::string at = "at crates/quelt-runtime/src/bin/tests/fixtures/case_table_errors:40:18";
  const std::string grammar =
      "which a test name cannot hold: a case name is one or more ASCII letters, digits, `_`, "
      "`-`, `.`, `+` and `=`\n";
  struct Case {
    std::optional<std::string> names;  // QUELT_FIXTURE_CASE_NAMES
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "error: `tests::table` " + at + " has no cases: its table is empty\n"},
           {"ok|a b|", "error: case 1 of `tests::table` " + at + " is named `a b`, " + grammar},
           {"a::b|", "error: case 0 of `tests::table` " + at + " is named `a::b`, " + grammar},
           {"|", "error: case 0 of `tests::table` " + at + " is named ``, " + grammar},
           {"tab\there|", "error: case 0 of `tests::table` " + at + " is named `tab\\x09here`, " +
                              grammar},
           {"caf\xc3\xa9|", "error: case 0 of `tests::table` " + at +
                                " is named `caf\\xc3\\xa9`, " + grammar},
           {"x|y|z|x|y|", "error: the test name `tests::table::x` is registered more than once: "
                          "by cases 0 and 3 of the table " + at + "\n"},
           {"plain|", ""},  // tests::table::plain is no duplicate of tests::plain
       }) {
    Environment environment;
    if (c.names) {
      environment.emplace_back("QUELT_FIXTURE_CASE_NAMES", *c.names);
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
      const ProcessResult result =
          run(QUELT_FIXTURE_CASE_TABLE_ERRORS, arguments, environment);
      EXPECT_EQ(result.err, c.err) << result;
      if (c.err.empty()) {
        EXPECT_TRUE(result.exited_with(0)) << result;
      } else {
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.exited_with(101)) << result;
      }
    }
  }
}

}  // namespace
