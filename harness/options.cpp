/*
 * Runs a table of tests and turns the result into the process's exit. harness_entry copies the
 * descriptors and passes them, with the process arguments, to harness_main, which runs them
 * through a console formatter on standard output. A successful run returns to the caller; a failed
 * run ends the process with exit_failure.
 */
#include "harness/options.hpp"

#include <unistd.h>

#include <memory>
#include <system_error>

#include "harness/console_report.hpp"
#include "harness/execution.hpp"
#include "platform/io.hpp"
#include "platform/process_start.hpp"

namespace quelt::harness {
namespace {

void write_error_line(const std::string& text) {
  (void)platform::write_all(STDERR_FILENO, "error: " + text + "\n");
}

}  // namespace

void harness_entry(std::span<const TestDescriptor* const> tests) {
  const std::vector<std::string> arguments = platform::process_arguments();
  std::vector<TestDescriptor> copies;
  copies.reserve(tests.size());
  for (const TestDescriptor* test : tests) {
    // The pointer is dereferenced unchecked, so the table must hold no null entries.
    copies.push_back(*test);
  }
  harness_main(arguments, std::move(copies));
}

void harness_main(std::span<const std::string> /*arguments*/, std::vector<TestDescriptor> tests) {
  const RunSettings settings;
  PrettyFormatter formatter(
      std::make_unique<StdoutTarget>(),
      ConsoleOptions{.multithreaded = false, .show_output = settings.show_output});
  bool succeeded = false;
  try {
    succeeded = run_tests(settings, tests, 0, formatter);
  } catch (const std::system_error& error) {
    // Standard output may be what failed, so the message goes to standard error.
    write_error_line("failed to write the test report: " + error.code().message() + " (os error " +
                     std::to_string(error.code().value()) + ")");
    platform::exit_process(platform::exit_failure);
  }
  if (!succeeded) {
    platform::exit_process(platform::exit_failure);
  }
}

}  // namespace quelt::harness
