// End-to-end runs where memory runs out. A test whose own allocation fails
// fails like any other, in every report form, and the run goes on. When the
// harness itself cannot allocate, the process ends with status 101 and one
// out-of-memory line on standard error, naming the tests still running:
// made deterministic by the fixture's failing operator new, and under real
// address-space limits on ten thousand tests.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

ProcessOptions options_for(const std::string& path, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = path;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  options.argv = argv;
  for (const char* name : {"QUELT_TEST_NOCAPTURE", "QUELT_TEST_SHUFFLE", "QUELT_TEST_SHUFFLE_SEED",
                           "QUELT_BACKTRACE", "TERM"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  // An allocation larger than the address space fails with a null pointer
  // (a sanitizer's allocator would otherwise stop the process).
  options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1");
  options.env.emplace_back("TSAN_OPTIONS", "allocator_may_return_null=1");
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  // One test at a time, so that results come in table order.
  options.env.emplace_back("QUELT_TEST_THREADS", "1");
  return options;
}

ProcessResult run_fixture(const std::vector<std::string>& args) {
  return quelt::testing::run_process(options_for(QUELT_FIXTURE_ALLOCATION_FAILURES, args));
}

std::string masked(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) panicked)"), "' (TID) panicked");
  return std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>");
}

// Standard error of a run of `tests::`. A sanitizer's allocator that returns
// null for the allocation too large says so on standard error; that line
// alone is left out.
std::string test_errors(const std::string& err) {
  return std::regex_replace(
      err, std::regex(R"(==\d+==WARNING: \w+Sanitizer failed to allocate 0x[0-9a-f]+ bytes\n)"),
      "");
}

constexpr const char* fixture_source =
    "crates/quelt-runtime/src/bin/tests/fixtures/allocation_failures";

std::string panic_head(const std::string& test, int line) {
  return "\nthread '" + test + "' (TID) panicked at " + fixture_source + ":" +
         std::to_string(line) + ":12:\nstd::bad_alloc\n";
}

const std::string backtrace_note =
    "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n";

// What each failing test of `tests::` shows: its own output, then its panic.
const std::map<std::string, std::string> failure_output = {
    {"tests::allocation_too_large", panic_head("tests::allocation_too_large", 80)},
    {"tests::throws_bad_alloc", "about to run out\n" + panic_head("tests::throws_bad_alloc", 102)},
};

TEST(AllocationFailuresOfTests, FailLikeAnyOtherTestAndTheRunGoesOn) {
  const ProcessResult result = run_fixture({"tests::"});
  EXPECT_TRUE(result.exited_with(101)) << result;
  EXPECT_EQ(test_errors(result.err), "");
  EXPECT_EQ(masked(result.out),
            "\nrunning 4 tests\n"
            "test tests::allocation_too_large ... FAILED\n"
            "test tests::passes ... ok\n"
            "test tests::should_panic_on_bad_alloc - should panic ... ok\n"
            "test tests::throws_bad_alloc ... FAILED\n"
            "\nfailures:\n\n"
            "---- tests::allocation_too_large stdout ----\n" +
                failure_output.at("tests::allocation_too_large") + backtrace_note +
                "\n---- tests::throws_bad_alloc stdout ----\n" +
                failure_output.at("tests::throws_bad_alloc") +
                "\n\nfailures:\n"
                "    tests::allocation_too_large\n"
                "    tests::throws_bad_alloc\n"
                "\ntest result: FAILED. 2 passed; 2 failed; 0 ignored; 0 measured; 6 filtered "
                "out; finished in <T>\n\n");
}

TEST(AllocationFailuresOfTests, JsonLinesCarryTheFailures) {
  const ProcessResult result =
      run_fixture({"-Z", "unstable-options", "--format", "json", "tests::"});
  EXPECT_TRUE(result.exited_with(101)) << result;
  EXPECT_EQ(test_errors(result.err), "");
  std::map<std::string, nlohmann::json> results;
  nlohmann::json summary;
  std::size_t start = 0;
  for (std::size_t end = result.out.find('\n'); end != std::string::npos;
       end = result.out.find('\n', start)) {
    const std::string line = result.out.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line);
    nlohmann::json value;
    ASSERT_NO_THROW(value = nlohmann::json::parse(line));
    if (value.at("type") == "test" && value.at("event") != "started") {
      results[value.at("name")] = value;
    } else if (value.at("type") == "suite") {
      summary = value;
    }
  }
  EXPECT_EQ(start, result.out.size()) << "the output ends with a whole line";
  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results["tests::passes"].at("event"), "ok");
  EXPECT_EQ(results["tests::should_panic_on_bad_alloc"].at("event"), "ok");
  for (const auto& [name, output] : failure_output) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name].at("event"), "failed");
    // The backtrace note comes with the first report of the process only.
    const std::string expected =
        name == "tests::allocation_too_large" ? output + backtrace_note : output;
    EXPECT_EQ(masked(results[name].value("stdout", "")), expected);
  }
  EXPECT_EQ(summary.at("event"), "failed");
  EXPECT_EQ(summary.at("passed"), 2);
  EXPECT_EQ(summary.at("failed"), 2);
  EXPECT_EQ(summary.at("filtered_out"), 6);
}

void expect_schema_valid(const std::string& document) {
  ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv =
      std::vector<std::string>{"xmllint", "--noout", "--schema", QUELT_JUNIT_SCHEMA, "-"};
  options.stdin_data = document;
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.exited_with(0)) << result;
}

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value == nullptr ? "" : reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

bool named(xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && reinterpret_cast<const char*>(node->name) == name;
}

TEST(AllocationFailuresOfTests, JunitDocumentValidatesAndCarriesTheFailures) {
  const ProcessResult result =
      run_fixture({"-Z", "unstable-options", "--format", "junit", "tests::"});
  EXPECT_TRUE(result.exited_with(101)) << result;
  EXPECT_EQ(test_errors(result.err), "");
  expect_schema_valid(result.out);

  xmlDoc* doc = xmlReadMemory(result.out.data(), static_cast<int>(result.out.size()), "report.xml",
                              nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlNode* suite = xmlDocGetRootElement(doc)->children;
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(attribute(suite, "failures"), "2");
  EXPECT_EQ(attribute(suite, "tests"), "4");
  std::map<std::string, std::string> failed;  // test name -> its system-out
  std::vector<std::string> cases;
  for (xmlNode* test_case = suite->children; test_case != nullptr; test_case = test_case->next) {
    if (!named(test_case, "testcase")) {
      continue;
    }
    const std::string name = attribute(test_case, "name");
    cases.push_back(name);
    bool has_failure = false;
    std::string system_out;
    for (xmlNode* child = test_case->children; child != nullptr; child = child->next) {
      if (named(child, "failure")) {
        has_failure = true;
      } else if (named(child, "system-out")) {
        xmlChar* content = xmlNodeGetContent(child);
        system_out = reinterpret_cast<const char*>(content);
        xmlFree(content);
      }
    }
    if (has_failure) {
      failed[name] = masked(system_out);
    }
  }
  xmlFreeDoc(doc);
  EXPECT_EQ(cases, (std::vector<std::string>{"tests::allocation_too_large", "tests::passes",
                                             "tests::should_panic_on_bad_alloc",
                                             "tests::throws_bad_alloc"}));
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed["tests::allocation_too_large"],
            failure_output.at("tests::allocation_too_large") + backtrace_note);
  EXPECT_EQ(failed["tests::throws_bad_alloc"], failure_output.at("tests::throws_bad_alloc"));
}

// Each path on which the harness itself allocates, made to fail by the
// fixture: one line, status 101, the report cut where it stood.
TEST(HarnessOutOfMemory, EndsWithOneLineNamingTheRunningTests) {
#ifdef QUELT_SANITIZER_OWNS_NEW
  GTEST_SKIP() << "the sanitizer runtime defines operator new, which the fixture cannot replace";
#endif
  struct Case {
    std::vector<std::string> tests;
    std::string err;
    std::string out;  // after the run header
  };
  const std::string line = "error: the test harness ran out of memory";
  const Case cases[] = {
      {{"oom::capture_append"},
       line + " while running: oom::capture_append\n",
       "test oom::capture_append ... "},
      {{"oom::escaped_exception_report"},
       line + " while running: oom::escaped_exception_report\n",
       "test oom::escaped_exception_report ... "},
      {{"oom::panic_while_unwinding"},
       line + " while running: oom::panic_while_unwinding\n",
       "test oom::panic_while_unwinding ... "},
      {{"oom::record_delivery"},
       line + " while running: oom::record_delivery\n",
       "test oom::record_delivery ... "},
      // What the test printed goes out before the process ends.
      {{"oom::terminate_handler"},
       line + " while running: oom::terminate_handler\n",
       "test oom::terminate_handler ... printed before the end\n"},
      // The main thread fails from the end of the test on: the run loop
      // cannot start the next test, ...
      {{"oom::run_loop", "tests::passes"}, line + "\n", "test oom::run_loop ... ok\n"},
      // ... or the summary cannot be written.
      {{"oom::run_loop"}, line + "\n", "test oom::run_loop ... ok\n\ntest result: ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tests.front() + (c.tests.size() > 1 ? " and more" : ""));
    std::vector<std::string> args{"--exact"};
    args.insert(args.end(), c.tests.begin(), c.tests.end());
    const ProcessResult result = run_fixture(args);
    EXPECT_TRUE(result.exited_with(101)) << result;
    EXPECT_EQ(result.err, c.err);
    const std::string header = c.tests.size() == 1 ? "\nrunning 1 test\n" : "\nrunning 2 tests\n";
    EXPECT_EQ(result.out, header + c.out);
  }
}

// Ten thousand trivial tests under an address-space limit, with more test
// threads and more room: the run ends normally, or with status 101 and the
// out-of-memory line alone on standard error, never by a signal.
TEST(HarnessOutOfMemory, AddressSpaceLimitsEndTheRunCleanly) {
#ifdef QUELT_SANITIZED
  GTEST_SKIP() << "a sanitizer runtime reserves far more address space than these limits allow";
#endif
  struct Case {
    const char* limit;  // bytes: as `ulimit -v` 30000, 60000 and 100000 (KiB)
    const char* threads;
  };
  const Case cases[] = {{"30720000", "2"}, {"61440000", "8"}, {"102400000", "64"}};
  const std::regex out_of_memory_line(
      "error: the test harness ran out of memory( while running: tests::t\\d{5}(, "
      "tests::t\\d{5})*)?\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit ") + c.limit + " bytes, threads " + c.threads);
    ProcessOptions options = options_for(
        "/usr/bin/prlimit",
        {std::string("--as=") + c.limit, QUELT_FIXTURE_TEN_THOUSAND, "--test-threads", c.threads});
    options.argv->at(0) = "prlimit";
    const ProcessResult result = quelt::testing::run_process(options);
    ASSERT_FALSE(result.signal.has_value()) << result;
    if (result.exited_with(0)) {
      EXPECT_EQ(result.err, "");
      EXPECT_NE(result.out.find("\ntest result: ok. 10000 passed;"), std::string::npos);
    } else {
      EXPECT_TRUE(result.exited_with(101)) << result;
      EXPECT_TRUE(std::regex_match(result.err, out_of_memory_line)) << result.err;
      EXPECT_EQ(result.out.find("test result:"), std::string::npos);
    }
  }
}

}  // namespace
