// The JUnit XML document.
#include <stdexcept>
#include <string>
#include <utility>

#include "harness/internal/json.hpp"
#include "harness/internal/xml.hpp"
#include "harness/machine_report.hpp"

namespace quelt::harness {
namespace {

// Text made up only of blanks gives an empty view. Otherwise the result points into the argument,
// which must outlive it.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string seconds_text(Duration duration) {
  return internal::real_number_text(internal::duration_seconds(duration));
}

}  // namespace

JunitCaseNames junit_case_names(std::string_view name, TestKind kind) {
  switch (kind) {
    case TestKind::Unit: {
      // Segments are found from the left, so "a:::b" is "a" and ":b".
      std::size_t last_separator = std::string_view::npos;
      // Resuming two characters on keeps separators from overlapping. For "a::b::c" the last one
      // found is at 4, giving class "a::b" and name "c".
      for (std::size_t at = name.find("::"); at != std::string_view::npos;
           at = name.find("::", at + 2)) {
        last_separator = at;
      }
      if (last_separator == std::string_view::npos) {
        return {"crate", std::string(name)};
      }
      return {std::string(name.substr(0, last_separator)),
              std::string(name.substr(last_separator + 2))};
    }
    case TestKind::Integration:
      return {"integration", std::string(name)};
    case TestKind::Documentation: {
      // The item part never holds " - " itself; a path may.
      constexpr std::string_view separator = " - ";
      // Searching from the right keeps a separator inside the path with the path: "x - y.md -
      // item" splits into "x - y.md" and "item".
      const std::size_t at = name.rfind(separator);
      if (at == std::string_view::npos) {
        return {"documentation", std::string(name)};
      }
      return {std::string(trim_white_space(name.substr(0, at))),
              std::string(trim_white_space(name.substr(at + separator.size())))};
    }
    case TestKind::Unknown:
      break;
  }
  return {"unknown", std::string(name)};
}

JunitFormatter::JunitFormatter(std::unique_ptr<OutputTarget> out, JunitOptions options)
    : out_(std::move(out)), options_(options) {
  // The member is checked rather than the parameter, which has already been moved from and is null
  // in either case.
  if (!out_) {
    throw std::invalid_argument("JunitFormatter needs an output target");
  }
}

void JunitFormatter::run_started(std::size_t /*test_count*/,
                                 std::optional<std::uint64_t> /*shuffle_seed*/) {
  // The declaration goes out at the start of the run; everything else is written in run_finished,
  // so this has to be called first for a well-formed document.
  out_->write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
}

// Nothing is written here, because an entry is built only once the outcome is known.
void JunitFormatter::test_started(const TestDescriptor& /*test*/) {}

void JunitFormatter::test_running_long(const TestDescriptor& /*test*/) {}

void JunitFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                   const std::optional<Duration>& run_time,
                                   std::string_view captured_output, const RunTally& /*tally*/) {
  // The suite element needs totals that are known only at the end, so results are kept until then.
  // The captured output is copied because the view may not outlive this call, and a test without a
  // measured time is recorded as zero.
  entries_.push_back(Entry{junit_case_names(test.name, test.test_kind), outcome,
                           run_time.value_or(Duration::zero()), std::string(captured_output)});
}

bool JunitFormatter::run_finished(const RunTally& tally) {
  using internal::cdata_form;
  using internal::escape_xml_attribute;
  // The counts in the suite's attributes come from the tally, not from the stored entries, while
  // the cases below follow the order in which the tests finished.
  std::string document = "<testsuites>";
  document += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
  document += std::to_string(tally.failed);
  document += R"(" tests=")";
  document += std::to_string(tally.total);
  document += R"(" skipped=")";
  document += std::to_string(tally.ignored);
  document += R"(" >)";

  for (const Entry& entry : entries_) {
    const std::string class_name = escape_xml_attribute(entry.names.class_name);
    const std::string test_name = escape_xml_attribute(entry.names.test_name);
    // An ignored test shows up only in the skipped count and gets no testcase element.
    if (entry.outcome.kind == TestOutcome::Kind::Ignored) {
      continue;
    }
    if (entry.outcome.kind == TestOutcome::Kind::Benchmarked) {
      document += R"(<testcase classname="benchmark::)" + class_name + R"(" name=")" + test_name +
                  R"(" time=")" + internal::real_number_text(entry.outcome.bench.sum_ns) +
                  R"(" />)";
      continue;
    }
    document += R"(<testcase classname=")" + class_name + R"(" name=")" + test_name +
                R"(" time=")" + seconds_text(entry.run_time) + R"(")";
    switch (entry.outcome.kind) {
      case TestOutcome::Kind::Passed:
        // For a passed test, output is included only when show_output is set and there is some;
        // otherwise the element closes itself.
        if (entry.output.empty() || !options_.show_output) {
          document += "/>";
        } else {
          document += "><system-out>" + cdata_form(entry.output) + "</system-out></testcase>";
        }
        break;
      case TestOutcome::Kind::Failed:
      case TestOutcome::Kind::FailedWithMessage:
        document += '>';
        if (entry.outcome.kind == TestOutcome::Kind::Failed) {
          document += R"(<failure type="assert"/>)";
        } else {
          // The message sits in an attribute, so its quotes and line breaks must be escaped to
          // keep the element intact.
          document += R"(<failure message=")" + escape_xml_attribute(entry.outcome.message) +
                      R"(" type="assert"/>)";
        }
        // A failed test's output is written whatever show_output says, unlike that of a passed
        // one.
        if (!entry.output.empty()) {
          document += "<system-out>" + cdata_form(entry.output) + "</system-out>";
        }
        document += "</testcase>";
        break;
      case TestOutcome::Kind::TimeLimitExceeded:
        // The type sets a time limit failure apart from the "assert" type above; neither a message
        // nor the captured output is added.
        document += R"(><failure type="timeout"/></testcase>)";
        break;
      case TestOutcome::Kind::Ignored:
      case TestOutcome::Kind::Benchmarked:
        break;  // handled above
    }
  }
  document += "<system-out/><system-err/></testsuite></testsuites>\n";
  // The body goes out in one write, so a run that ends before this call leaves just the
  // declaration from run_started.
  out_->write(document);
  // Success depends on the failed count alone; ignored tests do not affect it, and an empty run
  // succeeds.
  return tally.failed == 0;
}

// Listing tests produces no JUnit output, so the three discovery events are accepted and dropped.
void JunitFormatter::discovery_started() {}

void JunitFormatter::test_discovered(const TestDescriptor& /*test*/,
                                     std::string_view /*kind_word*/) {}

void JunitFormatter::discovery_finished(const ListCounts& /*counts*/) {}

}  // namespace quelt::harness
