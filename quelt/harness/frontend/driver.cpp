#include "quelt/harness/frontend/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/run/execution.hpp"
#include "quelt/harness/internal/io_error.hpp"
#include "quelt/harness/internal/utf8.hpp"
#include "quelt/harness/reports/machine_report.hpp"
#include "quelt/harness/frontend/options.hpp"
#include "quelt/harness/reports/report_files.hpp"
#include "quelt/harness/frontend/selection.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/out_of_memory.hpp"
#include "quelt/platform/process_start.hpp"
#include "quelt/platform/stop_signals.hpp"

namespace quelt::harness {
namespace {

void write_error_line(const std::string& text) {
  (void)platform::write_all(STDERR_FILENO, "error: " + text + "\n");
}

// Ends the process on an error of the front end: the error line, status 101.
[[noreturn]] void fail(const std::string& text) {
  write_error_line(text);
  platform::exit_process(platform::exit_failure);
}

// Where a report goes: standard output, through the terminal's description
// for the console forms.
std::unique_ptr<OutputTarget> report_target(const RunSettings& settings) {
  if (settings.format == ReportFormat::Pretty || settings.format == ReportFormat::Terse) {
    return console_output_target(platform::terminfo_environment_from_process());
  }
  return std::make_unique<StdoutTarget>();
}

// The formatter of a run or a listing, writing to `out`. A listing in the
// JUnit format uses the pretty form.
std::unique_ptr<ReportFormatter> make_formatter(const RunSettings& settings, ConsoleOptions console,
                                                std::unique_ptr<OutputTarget> out) {
  switch (settings.format) {
    case ReportFormat::Pretty:
      return std::make_unique<PrettyFormatter>(std::move(out), std::move(console));
    case ReportFormat::Terse:
      return std::make_unique<TerseFormatter>(std::move(out), std::move(console));
    case ReportFormat::Json:
      return std::make_unique<JsonFormatter>(
          std::move(out), JsonOptions{.show_output = settings.show_output,
                                      .list_test_kind = settings.list_test_kind});
    case ReportFormat::Junit:
      // Listings in this format are pretty by design.
      if (settings.list) {
        return std::make_unique<PrettyFormatter>(std::move(out), std::move(console));
      }
      return std::make_unique<JunitFormatter>(std::move(out),
                                              JunitOptions{.show_output = settings.show_output});
  }
  return std::make_unique<PrettyFormatter>(std::move(out), std::move(console));
}

// Whether coloured pieces of the console report are coloured: by default
// when the report goes to a terminal, tests' output is captured and NO_COLOR
// does not ask for plain output.
bool uses_colour(const RunSettings& settings) {
  switch (settings.color) {
    case ColorMode::Auto:
      return !settings.no_capture && !settings.no_color && ::isatty(STDOUT_FILENO) == 1;
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
  }
  return false;
}

// The run as the arguments ask, over the registered tests, which are read
// where they lie: only what is selected is copied.
void run_front_end(std::span<const std::string> arguments,
                   std::span<const TestDescriptor* const> tests) {
  ParseOutcome outcome = parse_arguments(arguments);
  if (std::holds_alternative<HelpShown>(outcome)) {
    return;
  }
  if (const auto* error = std::get_if<ArgumentError>(&outcome)) {
    fail(error->text);
  }
  const RunSettings& settings = std::get<RunSettings>(outcome);

  // The runner's files: the shard status file says that shards are
  // understood; the marker stays unless the process reaches its normal end.
  std::optional<PrematureExitMarker> marker;
  try {
    if (settings.shard_status_file) {
      touch_file(*settings.shard_status_file, "the shard status file",
                 variables::shard_status_file);
    }
    if (settings.premature_exit_file) {
      marker.emplace(*settings.premature_exit_file, variables::premature_exit_file);
    }
  } catch (const RunnerFileError& error) {
    fail(error.action() + ": " + internal::describe_io_error(error));
  }
  // After the last byte of every report, the marker goes.
  const auto reached_normal_end = [&marker] {
    platform::flush_standard_streams();
    if (marker) {
      marker->remove();
    }
  };

  if (settings.list) {
    // A listing is written in large pieces: it is made all at once, and a
    // write per line would cost more than the listing itself.
    auto buffered = std::make_unique<BufferedTarget>(report_target(settings));
    BufferedTarget& listing = *buffered;
    const std::unique_ptr<ReportFormatter> formatter =
        make_formatter(settings, ConsoleOptions{}, std::move(buffered));
    try {
      list_tests(settings, tests, *formatter);
      listing.flush();
    } catch (const LogFileError& error) {
      // What was listed before the log failed still goes out first.
      try {
        listing.flush();
      } catch (const std::system_error&) {
      }
      write_error_line(error.action() + ": " + internal::describe_io_error(error));
      platform::exit_process(platform::exit_failure);
    } catch (const std::system_error& error) {
      fail("io error when listing tests: " + internal::describe_io_error(error));
    }
    reached_normal_end();
    return;
  }

  // Benchmarks that are measured pad their names to the longest of them.
  std::size_t name_width = 0;
  for (const TestDescriptor* test : tests) {
    if (test->is_benchmark()) {
      name_width = std::max(name_width, test->name.size());
    }
  }
  std::vector<TestDescriptor> selected = select_tests(settings, tests);
  const std::size_t filtered_out = tests.size() - selected.size();
  if (!settings.run_benchmarks) {
    selected = benchmarks_as_tests(std::move(selected));
  }
  if (const std::optional<std::string> refused = refused_test_stack_size(settings, selected)) {
    fail(*refused);
  }
  const std::unique_ptr<ReportFormatter> formatter =
      make_formatter(settings,
                     ConsoleOptions{.use_colour = uses_colour(settings),
                                    .multithreaded = thread_count_for_report(settings) > 1,
                                    .show_output = settings.show_output,
                                    .time_settings = settings.time_settings,
                                    .name_width = name_width},
                     report_target(settings));

  // The JUnit copy for the runner, beside the report that --format chose.
  AtomicReportFile* xml_file = nullptr;
  std::unique_ptr<ReportFormatter> xml_report;
  if (settings.xml_output_file) {
    try {
      auto file =
          std::make_unique<AtomicReportFile>(*settings.xml_output_file, variables::xml_output_file);
      xml_file = file.get();
      xml_report = std::make_unique<JunitFormatter>(
          std::move(file), JunitOptions{.show_output = settings.show_output});
    } catch (const RunnerFileError& error) {
      fail(error.action() + ": " + internal::describe_io_error(error));
    }
  }
  std::optional<TeeFormatter> both;
  ReportFormatter* report = formatter.get();
  if (xml_report) {
    report = &both.emplace(*formatter, *xml_report);
  }

  // A run stopped early has whole reports; the process ends as the stop
  // asked (by the signal, or with status 101 after a test's exit call),
  // with the premature-exit marker left in place.
  const InterruptedRunEnd end_interrupted = [xml_file](const RunInterrupted& interrupted) {
    if (xml_file != nullptr) {
      try {
        xml_file->commit();
      } catch (const RunnerFileError& error) {
        write_error_line(error.action() + ": " + internal::describe_io_error(error));
      }
    }
    end_interrupted_process(interrupted);
  };
  bool succeeded = false;
  std::optional<std::string> error_text;
  try {
    if (settings.logfile) {
      LogFile log(*settings.logfile);
      LoggingFormatter logging(*report, log);
      succeeded = run_tests(settings, selected, filtered_out, logging, {}, end_interrupted);
    } else {
      succeeded = run_tests(settings, selected, filtered_out, *report, {}, end_interrupted);
    }
    if (xml_file != nullptr) {
      xml_file->commit();
    }
  } catch (const RunInterrupted& interrupted) {
    end_interrupted(interrupted);
  } catch (const LogFileError& error) {
    error_text = error.action() + ": " + internal::describe_io_error(error);
  } catch (const RunnerFileError& error) {
    error_text = error.action() + ": " + internal::describe_io_error(error);
  } catch (const std::system_error& error) {
    error_text = "failed to write the test report: " + internal::describe_io_error(error);
  }
  if (error_text) {
    if (xml_file != nullptr) {
      xml_file->discard();
    }
    fail(*error_text);
  }
  reached_normal_end();
  if (!succeeded) {
    platform::exit_process(platform::exit_failure);
  }
}

// The process arguments, the program path first; an argument that is not
// UTF-8 ends the process with an error.
std::vector<std::string> checked_arguments() {
  std::vector<std::string> arguments = platform::process_arguments();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!internal::is_valid_utf8(arguments[i])) {
      write_error_line("argument " + std::to_string(i) +
                       " is not valid UTF-8 text and cannot be read as an option or filter");
      platform::exit_process(platform::exit_failure);
    }
  }
  return arguments;
}

}  // namespace

// A std::bad_alloc that reaches these entries is the harness's own (a test's
// is its failure): the process ends with the out-of-memory line.

void harness_main(std::span<const std::string> arguments, std::vector<TestDescriptor> tests) {
  platform::exit_on_out_of_memory([&] { run_front_end(arguments, references_to(tests)); });
}

void harness_entry(std::vector<TestDescriptor> tests) {
  platform::exit_on_out_of_memory(
      [&] { run_front_end(checked_arguments(), references_to(tests)); });
}

void harness_entry(std::span<const TestDescriptor* const> tests) {
  // The table is constant and lives as long as the process: its entries are
  // read where they lie, and only the selected ones are copied.
  platform::exit_on_out_of_memory([&] { run_front_end(checked_arguments(), tests); });
}

}  // namespace quelt::harness
