// Late output: what a thread prints after its test has ended (a detached
// thread, or one the test never joined). The test's output has been taken
// by then and its result may already be reported, so such bytes belong to
// no test: they go to standard error, one print in one piece, and never
// into a report. While the report on standard output stands in the middle
// of a line ("test a ... " waiting for its result, a row of dots), they
// wait until the line is complete, so that a terminal that shows both
// streams never shows them inside a report line.
//
// The report's writes go through write_report_piece, which notes where the
// report stands and writes what waited as soon as a line is complete. What
// is still waiting when the process ends abnormally is written by the
// fatal handlers.
#pragma once

#include <string_view>

namespace quelt::platform {

// Writes `bytes` of the report to `fd` (the report's descriptor) and then,
// when the report stands at the start of a line, the late output that
// waited for it. Returns 0 or the errno of the report's failed write.
int write_report_piece(int fd, std::string_view bytes) noexcept;

// Hands on bytes that a thread printed after its test's output was taken:
// to standard error now, or, while the report stands in the middle of a
// line, once that line is complete. When more waits than a fixed amount
// holds, everything goes out now.
void write_late_output(std::string_view bytes) noexcept;

// Whether late output waits for the report's line to end.
[[nodiscard]] bool late_output_waiting() noexcept;

// Writes the late output that waits, for handlers that end the process.
// Takes no lock. Async-signal-safe.
void write_late_output_at_abnormal_end() noexcept;

}  // namespace quelt::platform
