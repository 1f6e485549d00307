// The JUnit XML document.
#include <stdexcept>
#include <string>
#include <utility>

#include "quelt/harness/internal/chunked_text.hpp"
#include "quelt/harness/internal/json.hpp"
#include "quelt/harness/internal/xml.hpp"
#include "quelt/harness/reports/machine_report.hpp"

namespace quelt::harness {
namespace {

// Returns a view into `text`, not a copy, so the argument has to outlive the result.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here; going on would call substr with npos as its start, which
  // throws std::out_of_range.
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(blanks);
  // For "  ab " first is 2 and last is 3, so two characters are kept.
  return text.substr(first, last - first + 1);
}

std::string seconds_text(Duration duration) {
  return internal::real_number_text(internal::duration_seconds(duration));
}

}  // namespace

// Splits a test name into the class name and test name of its testcase element. Where a name has
// no separator, the whole name is the test name and a fixed word stands in as the class, so
// neither part is lost.
JunitCaseNames junit_case_names(std::string_view name, TestKind kind) {
  switch (kind) {
    case TestKind::Unit: {
      // Segments are found from the left, so "a:::b" is "a" and ":b".
      std::size_t last_separator = std::string_view::npos;
      // Each search resumes after both colons, so matches never overlap: "a::b::c" matches at 1
      // and 4 and gives "a::b" and "c". A plain rfind would split "a:::b" at 2 instead of 1 and
      // leave "a:" as the class.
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
      // Searching from the right keeps a separator inside the path: "x - y.rs - f" becomes "x -
      // y.rs" and "f".
      const std::size_t at = name.rfind(separator);
      if (at == std::string_view::npos) {
        return {"documentation", std::string(name)};
      }
      return {std::string(trim_white_space(name.substr(0, at))),
              std::string(trim_white_space(name.substr(at + separator.size())))};
    }
    // Leaves the switch for the shared return below. With no default label, a compiler can warn
    // when a new kind is not handled.
    case TestKind::Unknown:
      break;
  }
  return {"unknown", std::string(name)};
}

JunitFormatter::JunitFormatter(std::unique_ptr<OutputTarget> out, JunitOptions options)
    : out_(std::move(out)), options_(options) {
  // Tests the member, because the parameter has already been moved from and is null in every case.
  if (!out_) {
    throw std::invalid_argument("JunitFormatter needs an output target");
  }
}

// The declaration goes out at once, while the rest waits for the end of the run. The count is not
// needed here, since the totals are taken from the tally.
void JunitFormatter::run_started(std::size_t /*test_count*/,
                                 std::optional<std::uint64_t> /*shuffle_seed*/) {
  out_->write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
}

void JunitFormatter::test_started(const TestDescriptor& /*test*/) {}

void JunitFormatter::test_running_long(const TestDescriptor& /*test*/) {}

// Only records the result: the testsuite tag carries totals and precedes the cases, so nothing can
// be written yet. The captured output is not copied; the entry remembers where the tally will hold
// it. This must therefore be called before the result is added to `tally`.
void JunitFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                   const std::optional<Duration>& run_time,
                                   std::string_view /*captured_output*/, const RunTally& tally) {
  Entry entry{junit_case_names(test.name, test.test_kind), outcome,
              run_time.value_or(Duration::zero()), std::string(test.name)};
  // The tally is about to count this result at the end of its list.
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      entry.output_in = OutputIn::Successes;
      // The size before the append is the index after it: with two successes already listed, this
      // one will be at index 2.
      entry.output_index = tally.successes.size();
      break;
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
      entry.output_in = OutputIn::Failures;
      entry.output_index = tally.failures.size();
      break;
    case TestOutcome::Kind::Ignored:
    case TestOutcome::Kind::Benchmarked:
    case TestOutcome::Kind::TimeLimitExceeded:
      break;  // their output is never written
  }
  entries_.push_back(std::move(entry));
}

// Finds an entry's output in the tally through the list and index noted by test_finished. The
// result refers to text held by `tally` and is valid only as long as that text is.
std::string_view JunitFormatter::captured_output(const Entry& entry, const RunTally& tally) const {
  if (entry.output_in == OutputIn::Nowhere) {
    return {};
  }
  const std::vector<TallyEntry>& list =
      entry.output_in == OutputIn::Successes ? tally.successes : tally.failures;
  // The range check must come first, as it guards the indexing after it. The name check catches a
  // list that was not filled in the expected order; the case then gets no output instead of
  // another test's.
  if (entry.output_index >= list.size() ||
      list[entry.output_index].descriptor.name != entry.test_name) {
    return {};
  }
  std::string_view output = list[entry.output_index].output;
  // The tally glues the failure message to the output as a note.
  if (entry.outcome.kind == TestOutcome::Kind::FailedWithMessage) {
    // The message is already written as the failure's attribute, so it is cut here to avoid
    // repeating it. With message "boom", "x\nnote: boom" becomes "x\n", and a lone "note: boom"
    // becomes empty, which drops the system-out element.
    const std::string note = "note: " + entry.outcome.message;
    if (output.ends_with(note)) {
      output.remove_suffix(note.size());
    }
  }
  return output;
}

// The empty signal name marks a complete run, for which write_document takes the test count from
// the tally's total.
bool JunitFormatter::run_finished(const RunTally& tally) {
  write_document(tally, {}, {});
  return tally.failed == 0;
}

void JunitFormatter::run_interrupted(const RunTally& tally,
                                     std::span<const TestDescriptor> still_running,
                                     std::string_view signal_name) {
  write_document(tally, still_running, signal_name);
}

// Writes everything after the XML declaration, for complete and interrupted runs alike. It reads
// `entries_` without clearing them, so a formatter serves one run.
void JunitFormatter::write_document(const RunTally& tally,
                                    std::span<const TestDescriptor> still_running,
                                    std::string_view signal_name) {
  using internal::append_cdata_form;
  using internal::escape_xml_attribute;
  internal::ChunkedText document([this](std::string_view piece) { out_->write(piece); });
  // An interrupted run counts the test cases it holds; the tests that never
  // started are in none.
  const std::size_t tests = signal_name.empty() ? tally.total
                                                : tally.passed + tally.failed + tally.ignored +
                                                      tally.measured + still_running.size();
  document.append("<testsuites>");
  document.append(R"(<testsuite name="test" package="test" id="0" errors=")");
  // Tests cut off by an interruption are reported as errors, apart from failures; a complete run
  // passes an empty span and gets 0.
  document.append(std::to_string(still_running.size()));
  document.append(R"(" failures=")");
  document.append(std::to_string(tally.failed));
  document.append(R"(" tests=")");
  // An interrupted run with 3 passed, 1 failed, 1 ignored, 0 measured and 2 still running gives 7.
  document.append(std::to_string(tests));
  document.append(R"(" skipped=")");
  document.append(std::to_string(tally.ignored));
  document.append(R"(" >)");

  // Leaves the tag unclosed, so that the caller can end it with "/>" or add ">" and child
  // elements.
  const auto start_tag = [&](const JunitCaseNames& names, std::string_view time) {
    document.append(R"(<testcase classname=")");
    document.append(escape_xml_attribute(names.class_name));
    document.append(R"(" name=")");
    document.append(escape_xml_attribute(names.test_name));
    document.append(R"(" time=")");
    document.append(time);
    document.append(R"(")");
  };
  const auto system_out = [&](std::string_view output) {
    document.append("<system-out>");
    append_cdata_form(output, document);
    document.append("</system-out>");
  };

  for (const Entry& entry : entries_) {
    // An ignored test gets no testcase element; the skipped attribute accounts for it.
    if (entry.outcome.kind == TestOutcome::Kind::Ignored) {
      continue;
    }
    // Written without start_tag because the class name takes a prefix: "a::b" of a unit benchmark
    // appears as class "benchmark::a", name "b".
    if (entry.outcome.kind == TestOutcome::Kind::Benchmarked) {
      document.append(R"(<testcase classname="benchmark::)");
      document.append(escape_xml_attribute(entry.names.class_name));
      document.append(R"(" name=")");
      document.append(escape_xml_attribute(entry.names.test_name));
      document.append(R"(" time=")");
      document.append(internal::real_number_text(entry.outcome.bench.sum_ns));
      document.append(R"(" />)");
      continue;
    }
    start_tag(entry.names, seconds_text(entry.run_time));
    const std::string_view output = captured_output(entry, tally);
    switch (entry.outcome.kind) {
      case TestOutcome::Kind::Passed:
        // Output of a passing test needs both some text and the show_output option; otherwise the
        // element closes itself.
        if (output.empty() || !options_.show_output) {
          document.append("/>");
        } else {
          document.append(">");
          system_out(output);
          document.append("</testcase>");
        }
        break;
      case TestOutcome::Kind::Failed:
      case TestOutcome::Kind::FailedWithMessage:
        document.append(">");
        if (entry.outcome.kind == TestOutcome::Kind::Failed) {
          document.append(R"(<failure type="assert"/>)");
        } else {
          document.append(R"(<failure message=")");
          document.append(escape_xml_attribute(entry.outcome.message));
          document.append(R"(" type="assert"/>)");
        }
        // Output of a failed test is written whatever show_output says.
        if (!output.empty()) {
          system_out(output);
        }
        document.append("</testcase>");
        break;
      case TestOutcome::Kind::TimeLimitExceeded:
        document.append(R"(><failure type="timeout"/></testcase>)");
        break;
      case TestOutcome::Kind::Ignored:
      case TestOutcome::Kind::Benchmarked:
        break;  // handled above
    }
  }
  // These tests have no outcome to draw on, so their names are split here and their time is given
  // as 0.
  for (const TestDescriptor& test : still_running) {
    start_tag(junit_case_names(test.name, test.test_kind), "0");
    document.append(R"(><error message=")");
    document.append(escape_xml_attribute("the test was still running when the run was stopped by " +
                                         std::string(signal_name)));
    // Stopped by a signal ("SIGTERM") or by a test's exit call ("exit(0)").
    document.append(signal_name.starts_with("SIG") || signal_name.starts_with("signal ")
                        ? R"(" type="signal"/></testcase>)"
                        : R"(" type="exit"/></testcase>)");
  }
  document.append("<system-out/><system-err/></testsuite></testsuites>\n");
  // Has to follow the last append, so that the closing tags reach the output target too.
  document.flush();
}

// A listing produces no output in this format, not even the XML declaration, which only
// run_started writes.
void JunitFormatter::discovery_started() {}

void JunitFormatter::test_discovered(const TestDescriptor& /*test*/,
                                     std::string_view /*kind_word*/) {}

void JunitFormatter::discovery_finished(const ListCounts& /*counts*/) {}

}  // namespace quelt::harness
