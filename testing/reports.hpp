// Readers of the machine reports a run writes, for end-to-end tests: every
// line of a JSON stream parsed, and a JUnit document checked against the
// schema with xmllint. A test that uses them links nlohmann_json.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"

namespace quelt::testing {

// Every line of a JSON report, parsed; a line that does not parse, or an
// unfinished last line, fails the calling test.
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    if (nlohmann::json::accept(line)) {
      lines.push_back(nlohmann::json::parse(line));
    } else {
      ADD_FAILURE() << "not JSON: " << line;
    }
    start = end + 1;
  }
  EXPECT_EQ(start, out.size()) << "an unfinished last line: " << out;
  return lines;
}

// Whether `document` is valid by the JUnit schema at `schema`; a failure
// names what xmllint said.
inline ::testing::AssertionResult junit_schema_valid(const std::string& document,
                                                     const std::string& schema) {
  ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv = std::vector<std::string>{"xmllint", "--noout", "--schema", schema, "-"};
  options.stdin_data = document;
  const ProcessResult result = run_process(options);
  if (result.exited_with(0)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << result << document;
}

}  // namespace quelt::testing
