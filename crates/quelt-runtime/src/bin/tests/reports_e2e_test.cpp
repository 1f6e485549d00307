// End-to-end runs of fixture executables with the JSON and JUnit reports:
// standard output compared with golden files after masking only what varies
// (run times, benchmark figures, thread ids), every JSON line read back by a
// strict JSON parser, every JUnit document validated against the JUnit
// schema and read back by libxml2, and the texts they carry compared with
// what the tests printed and were named.
//
// QUELT_UPDATE_GOLDENS=1 rewrites the golden files from the current output.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

// The UTF-8 bytes of U+FFFD, the replacement character, which the expected texts below hold in
// place of ill-formed bytes.
const std::string replacement = "\xEF\xBF\xBD";

// Runs a fixture with its path as argv[0] and `args` after it. The environment is fixed here,
// because the golden files compare nearly the whole output and a setting inherited from the caller
// could change it.
ProcessResult run(const std::string& path, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = path;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  options.argv = argv;
  // These are listed without a value, so that a shuffle, backtrace or time setting of the
  // surrounding run does not reach the fixture.
  for (const char* name :
       {"QUELT_TEST_NOCAPTURE", "QUELT_TEST_SHUFFLE", "QUELT_TEST_SHUFFLE_SEED", "QUELT_BACKTRACE",
        "QUELT_TEST_TIME_UNIT", "QUELT_TEST_TIME_INTEGRATION", "QUELT_TEST_TIME_DOCTEST"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  // A leak report would add text to standard error and change the exit status, both of which the
  // tests compare exactly.
  options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  // One test at a time, so that results come in table (or shuffled) order.
  options.env.emplace_back("QUELT_TEST_THREADS", "1");
  return quelt::testing::run_process(options);
}

// Replaces what differs between runs by fixed marks: `"exec_time": 0.012` becomes `"exec_time":
// <N>`. The result is no longer valid JSON, so the parsers have to be given the unmasked output.
std::string masked(std::string text, bool times_vary) {
  text = std::regex_replace(text, std::regex(R"(' \(\d+\) panicked)"), "' (TID) panicked");
  // The raw string needs its own delimiter `re`, because the pattern itself contains `)"`, which
  // would end a plain raw string.
  text = std::regex_replace(
      text, std::regex(R"re("(exec_time|median|deviation|mib_per_second)": [0-9.]+)re"),
      "\"$1\": <N>");
  // Without `times_vary` the time attributes stay as they are and have to match the golden file.
  if (times_vary) {
    text = std::regex_replace(text, std::regex(R"( time="[0-9.]+")"), " time=\"<T>\"");
  }
  return text;
}

// Compares with the file `name` in the golden directory of the reports. The text must be masked
// before the call, as nothing is masked here.
void expect_golden(const std::string& name, const std::string& text) {
  quelt::testing::expect_golden(std::filesystem::path(QUELT_REPORTS_GOLDEN_DIR) / name, text);
}

// Splits at line feeds and requires that the text ends with one: "a\nb\n" gives "a" and "b" and
// leaves `start` at 4, the size. In "a\nb" the "b" is not returned, but `start` stays at 2 of 3
// and the check fails. An empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

// The keys a line may have, in their order, and how many of them lead every such line.
struct LineShape {
  std::vector<std::string> keys;
  std::size_t required;
};

// Chooses the shape by the type, then by the event or the second key. The position of `name`
// matters: a test's result has it second, while the lines for a started or discovered test have
// `event` there. A missing `type` or `event` makes at() throw, so the caller checks for `type`
// first.
LineShape shape_of(const nlohmann::ordered_json& line) {
  const std::string type = line.at("type");
  const std::string second = line.begin().key() == "type" ? std::next(line.begin()).key() : "";
  if (type == "bench") {
    // The throughput may be missing, so four of the five keys are required.
    return {{"type", "name", "median", "deviation", "mib_per_second"}, 4};
  }
  if (type == "suite") {
    const std::string event = line.at("event");
    if (event == "started") {
      return {{"type", "event", "test_count", "shuffle_seed"}, 3};
    }
    if (event == "discovery") {
      return {{"type", "event"}, 2};
    }
    if (event == "completed") {
      return {{"type", "event", "tests", "benchmarks", "total", "ignored"}, 6};
    }
    // Any other suite event is taken for the summary at the end of a run, in which the run time
    // may be missing.
    return {
        {"type", "event", "passed", "failed", "ignored", "measured", "filtered_out", "exec_time"},
        8};
  }
  if (second == "name") {  // a test result
    // The last four keys depend on the outcome and options. Those present must still keep this
    // order.
    return {{"type", "name", "event", "exec_time", "stdout", "message", "reason"}, 3};
  }
  if (line.at("event") == "discovered") {
    return {{"type", "event", "name", "ignore", "ignore_message", "source_path", "start_line",
             "start_col", "end_line", "end_col"},
            10};
  }
  return {{"type", "event", "name"}, 3};
}

// Reads every line back with a strict parser and checks its keys and their
// order; returns the parsed lines.
std::vector<nlohmann::ordered_json> parse_json_lines(const std::string& out) {
  // Holds the lines that parsed and have a type. A line dropped on the way has already failed the
  // test, so callers can use the rest without checking again.
  std::vector<nlohmann::ordered_json> parsed;
  for (const std::string& line : lines_of(out)) {
    SCOPED_TRACE(line);
    nlohmann::ordered_json value;
    try {
      value = nlohmann::ordered_json::parse(line);
    } catch (const nlohmann::json::exception& error) {
      ADD_FAILURE() << "not JSON: " << error.what();
      continue;
    }
    // The parser accepts any spacing, so the exact form of the braces is checked on the raw line.
    EXPECT_TRUE(line.starts_with("{ \"") && line.ends_with(" }"));
    if (!value.is_object() || !value.contains("type")) {
      ADD_FAILURE() << "not a report line";
      continue;
    }
    const LineShape shape = shape_of(value);
    // `next` is the position in the shape's keys and moves only forward, which checks order and
    // presence together. For a test result with type, name, event and stdout, it is 3 after event;
    // exec_time at 3 is then skipped, which is allowed as 3 keys are required, and stdout leaves
    // it at 5.
    std::size_t next = 0;
    for (auto member = value.begin(); member != value.end(); ++member) {
      while (next < shape.keys.size() && shape.keys[next] != member.key()) {
        EXPECT_GE(next, shape.required) << "missing key " << shape.keys[next];
        ++next;
      }
      // The search ran past the last key, so this one is either unknown to the shape or stands
      // after a key it should precede.
      if (next == shape.keys.size()) {
        ADD_FAILURE() << "unexpected or misplaced key " << member.key();
        break;
      }
      ++next;
    }
    // Catches a line that ends too early: a suite's `started` line without test_count stops at 2
    // of 3 required keys.
    EXPECT_GE(next, shape.required);
    parsed.push_back(std::move(value));
  }
  return parsed;
}

// A JUnit document read back: per test case (by classname and name), its
// failure message (if any) and its system-out text (if any).
struct JunitCase {
  std::string class_name;
  std::string name;
  // Also empty when there is a failure element without a message attribute.
  std::optional<std::string> failure_message;
  // No value means that the element is missing, which differs from an element with empty text.
  std::optional<std::string> system_out;
};

// Copies the text and leaves the original to its owner; null becomes an empty string.
std::string text_of(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// xmlGetProp returns a copy that the caller has to free, or null when the node has no such
// attribute. The value is therefore copied into a string before xmlFree, and an empty attribute
// stays distinct from a missing one.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string text = text_of(value);
  xmlFree(value);
  return text;
}

std::string element_name(const xmlNode* node) { return text_of(node->name); }

// Walks the fixed levels testsuites, testsuite and testcase and returns the cases in document
// order. Unexpected element names fail the test but do not stop the walk.
std::vector<JunitCase> read_junit(const std::string& document) {
  std::vector<JunitCase> cases;
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "report.xml",
                              nullptr, XML_PARSE_NONET);
  if (doc == nullptr) {
    ADD_FAILURE() << "libxml2 cannot read the document";
    return cases;
  }
  xmlNode* suites = xmlDocGetRootElement(doc);
  EXPECT_EQ(element_name(suites), "testsuites");
  for (xmlNode* suite = suites->children; suite != nullptr; suite = suite->next) {
    EXPECT_EQ(element_name(suite), "testsuite");
    for (xmlNode* node = suite->children; node != nullptr; node = node->next) {
      if (element_name(node) != "testcase") {
        continue;
      }
      JunitCase test_case{attribute(node, "classname").value_or(""),
                          attribute(node, "name").value_or(""), std::nullopt, std::nullopt};
      for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (element_name(child) == "failure") {
          test_case.failure_message = attribute(child, "message");
        } else if (element_name(child) == "system-out") {
          // The content joins all text and CDATA parts of the element, so output that had to be
          // split over several CDATA sections comes back as one string. It is a copy to be freed
          // here.
          xmlChar* content = xmlNodeGetContent(child);
          test_case.system_out = text_of(content);
          xmlFree(content);
        }
      }
      cases.push_back(std::move(test_case));
    }
  }
  // The nodes belong to the document, so it is freed only after their texts have been copied into
  // `cases`.
  xmlFreeDoc(doc);
  return cases;
}

// Passes the document to xmllint on standard input, the `-` argument. The exit status is 0 only if
// it is well-formed and fits the schema, so the test needs xmllint at this path.
void expect_schema_valid(const std::string& document) {
  ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv =
      std::vector<std::string>{"xmllint", "--noout", "--schema", QUELT_JUNIT_SCHEMA, "-"};
  options.stdin_data = document;
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.exited_with(0)) << result;
}

struct ReportRun {
  // The file name also selects the checks: its ending chooses the JSON or XML reader, and parts
  // such as `list`, `report_time` and `benchmarks` decide the expected standard error and the
  // masking. A new entry must follow this naming.
  const char* golden;
  const char* fixture;
  std::vector<std::string> args;
  int status;
};

const std::vector<std::string> json = {"-Z", "unstable-options", "--format", "json"};
const std::vector<std::string> junit = {"-Z", "unstable-options", "--format", "junit"};

// Takes both lists by value, so the shared `json` and `junit` arguments stay unchanged.
std::vector<std::string> with(std::vector<std::string> format, std::vector<std::string> more) {
  format.insert(format.end(), more.begin(), more.end());
  return format;
}

TEST(MachineReports, GoldenRunsParseAndValidate) {
  const ReportRun runs[] = {
      {"outcomes.json", QUELT_FIXTURE_OUTCOMES, json, 101},
      {"outcomes_show_output.json", QUELT_FIXTURE_OUTCOMES, with(json, {"--show-output"}), 101},
      {"outcomes_report_time.json", QUELT_FIXTURE_OUTCOMES, with(json, {"--report-time"}), 101},
      {"outcomes_shuffled.json", QUELT_FIXTURE_OUTCOMES, with(json, {"--shuffle-seed", "7"}), 101},
      {"outcomes_list.json", QUELT_FIXTURE_OUTCOMES, with(json, {"--list"}), 0},
      {"outcomes.xml", QUELT_FIXTURE_OUTCOMES, junit, 101},
      {"outcomes_show_output.xml", QUELT_FIXTURE_OUTCOMES, with(junit, {"--show-output"}), 101},
      {"outcomes_report_time.xml", QUELT_FIXTURE_OUTCOMES, with(junit, {"--report-time"}), 101},
      {"outcomes_shuffled.xml", QUELT_FIXTURE_OUTCOMES, with(junit, {"--shuffle-seed", "7"}), 101},
      {"outcomes_list_junit.txt", QUELT_FIXTURE_OUTCOMES, with(junit, {"--list"}), 0},
      {"texts.json", QUELT_FIXTURE_REPORT_TEXTS, json, 101},
      {"texts_show_output.json", QUELT_FIXTURE_REPORT_TEXTS, with(json, {"--show-output"}), 101},
      {"texts.xml", QUELT_FIXTURE_REPORT_TEXTS, junit, 101},
      {"texts_show_output.xml", QUELT_FIXTURE_REPORT_TEXTS, with(junit, {"--show-output"}), 101},
      {"benchmarks.json", QUELT_FIXTURE_BENCHMARKS, with(json, {"--bench"}), 0},
      {"benchmarks.xml", QUELT_FIXTURE_BENCHMARKS, with(junit, {"--bench"}), 0},
  };
  for (const ReportRun& r : runs) {
    SCOPED_TRACE(r.golden);
    const ProcessResult result = run(r.fixture, r.args);
    EXPECT_TRUE(result.exited_with(r.status)) << result;
    const std::string name = r.golden;
    // The panic after a reported success comes when capture has ended.
    const bool late_panic = name.starts_with("outcomes") && name.find("list") == std::string::npos;
    // Listings run no test body, so even those of the outcomes fixture must leave standard error
    // empty.
    EXPECT_EQ(masked(result.err, false),
              late_panic ? "\nthread 'tests::panics_after_success' (TID) panicked at "
                           "crates/quelt-runtime/src/bin/tests/fixtures/outcomes:29:7:\npanic in a "
                           "thread-local destructor\n"
                         : "");
    const bool times_vary = name.find("report_time") != std::string::npos ||
                            name.find("benchmarks") != std::string::npos;
    expect_golden(name, masked(result.out, times_vary));
    // Both readers get the unmasked output. The listing with a .txt name is compared with its
    // golden file and not parsed.
    if (name.ends_with(".json")) {
      parse_json_lines(result.out);
    } else if (name.ends_with(".xml")) {
      EXPECT_TRUE(result.out.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"));
      // The first line feed must be the last byte, so line feeds inside names and printed texts
      // have to be written in another way.
      EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
      expect_schema_valid(result.out);
      EXPECT_FALSE(read_junit(result.out).empty());
    }
  }
}

// Every byte value 0x00 to 0xFF once, in order.
std::string every_byte() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// The text a report carries for `bytes` that are ASCII or single bytes of
// 0x80 and above (each of which is invalid UTF-8 on its own): in XML the
// forbidden controls are spelt out.
std::string carried(const std::string& bytes, bool xml) {
  std::string text;
  for (const char c : bytes) {
    // A plain char may be signed, and then bytes from 0x80 up would compare as negative.
    const auto value = static_cast<unsigned char>(c);
    if (value >= 0x80) {
      text += replacement;
    } else if (xml && value < 0x20 && value != '\t' && value != '\n' && value != '\r') {
      std::ostringstream spelt;
      spelt << "\\u{" << std::hex << static_cast<int>(value) << "}";
      text += spelt.str();
    } else {
      text += c;
    }
  }
  return text;
}

// "\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82|\xFF|\xF0\x9F\x98", one
// replacement per maximal ill-formed prefix.
const std::string invalid_text = replacement + replacement + "|" + replacement + replacement +
                                 replacement + "|" + replacement + replacement + replacement +
                                 replacement + "|" + replacement + "|" + replacement + "|" +
                                 replacement;

// Holds the marks that end and begin a CDATA section, and an XML declaration, which a report must
// carry as plain text.
const std::string markup_output = "\n]]> and <?xml version=\"1.0\"?>\n\n<![CDATA[\nend]]]>\n";

TEST(MachineReports, JsonCarriesEveryTextValueAsValidUtf8) {
  const ProcessResult result = run(QUELT_FIXTURE_REPORT_TEXTS, with(json, {"--show-output"}));
  std::map<std::string, nlohmann::ordered_json> results;
  // Keeps the result lines and leaves out those for started tests, which have `event` as their
  // second key and carry the same names.
  for (const nlohmann::ordered_json& line : parse_json_lines(result.out)) {
    if (line.at("type") == "test" && line.begin().key() == "type" &&
        std::next(line.begin()).key() == "name") {
      results[line.at("name")] = line;
    }
  }
  const std::string bytes = every_byte();
  const std::string every_byte_name = "texts::every_byte " + carried(bytes, false);
  ASSERT_EQ(results.size(), 6U);
  // Checked before the lookups, since operator[] would insert an empty value for a missing name.
  ASSERT_TRUE(results.contains(every_byte_name));
  EXPECT_TRUE(results[every_byte_name].at("stdout").get<std::string>().starts_with(
      carried(bytes, false) + "\n\nthread 'texts::every_byte "));
  // The bytes are expected a second time after these words, besides the copy at the start of the
  // output.
  EXPECT_NE(results[every_byte_name].at("stdout").get<std::string>().find(
                "every byte: " + carried(bytes, false) + "\n"),
            std::string::npos);
  EXPECT_EQ(results["texts::ignored_with_bytes"].at("message"),
            "invalid " + replacement + replacement + " " + replacement +
                " and every byte: " + carried(bytes, false));
  EXPECT_EQ(results["texts::should_panic_at_odd_path"].at("message"),
            "test did not panic as expected at src/" + carried(bytes, false) + ":6:6");
  const std::string invalid_name = "texts::invalid_utf8 " + invalid_text;
  ASSERT_TRUE(results.contains(invalid_name));
  EXPECT_TRUE(results[invalid_name].at("stdout").get<std::string>().starts_with(
      "invalid: " + invalid_text + "\n"));
  // Compared as a whole, so nothing may be added to the output of this test.
  EXPECT_EQ(results["texts::name with \"quote\" and\ttab"].at("stdout"), markup_output);
  EXPECT_TRUE(results["texts::colours_and_cr"].at("stdout").get<std::string>().starts_with(
      "\x1B[31mred\x1B[0m and \x1B[1mbold\x1B[0m\r\nover\rwritten\r\n"));
}

// Reads the same fixture as the JSON test, but the names are split: `texts::invalid_utf8 ...`
// there is class `texts` and name `invalid_utf8 ...` here.
TEST(MachineReports, JunitCarriesEveryTextAsWritten) {
  const ProcessResult result = run(QUELT_FIXTURE_REPORT_TEXTS, with(junit, {"--show-output"}));
  expect_schema_valid(result.out);
  std::map<std::string, JunitCase> cases;
  for (JunitCase& test_case : read_junit(result.out)) {
    EXPECT_EQ(test_case.class_name, "texts");
    cases[test_case.name] = test_case;
  }
  const std::string bytes = every_byte();
  ASSERT_EQ(cases.size(), 5U);  // the ignored test has no test case

  const std::string every_byte_name = "every_byte " + carried(bytes, true);
  ASSERT_TRUE(cases.contains(every_byte_name));
  ASSERT_TRUE(cases[every_byte_name].system_out.has_value());
  EXPECT_TRUE(cases[every_byte_name].system_out->starts_with(carried(bytes, true) + "\n\n"));
  EXPECT_NE(cases[every_byte_name].system_out->find("every byte: " + carried(bytes, true) + "\n"),
            std::string::npos);

  // This text comes from an attribute, where an XML parser turns a literal tab or line feed into a
  // space. They match here only if the report wrote them as character references.
  EXPECT_EQ(cases["should_panic_at_odd_path"].failure_message,
            "test did not panic as expected at src/" + carried(bytes, true) + ":6:6");
  // A test without output has no system-out element at all, even with --show-output.
  EXPECT_EQ(cases["should_panic_at_odd_path"].system_out, std::nullopt);

  const std::string invalid_name = "invalid_utf8 " + invalid_text;
  ASSERT_TRUE(cases.contains(invalid_name));
  ASSERT_TRUE(cases[invalid_name].system_out.has_value());
  EXPECT_TRUE(cases[invalid_name].system_out->starts_with("invalid: " + invalid_text + "\n"));

  EXPECT_EQ(cases["name with \"quote\" and\ttab"].system_out, markup_output);
  ASSERT_TRUE(cases["colours_and_cr"].system_out.has_value());
  // The escape bytes are spelt out, but the carriage returns must survive. A parser reads a
  // literal CR LF as a single line feed, so they too have to be written as references.
  EXPECT_TRUE(cases["colours_and_cr"].system_out->starts_with(
      "\\u{1b}[31mred\\u{1b}[0m and \\u{1b}[1mbold\\u{1b}[0m\r\nover\rwritten\r\n"));
}

}  // namespace
