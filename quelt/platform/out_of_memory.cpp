#include "quelt/platform/out_of_memory.hpp"

#include <time.h>
#include <unistd.h>

#include "quelt/platform/crash_report.hpp"
#include "quelt/platform/process_start.hpp"
#include "quelt/platform/stdout_diversion.hpp"

namespace quelt::platform {

void report_out_of_memory() noexcept {
  if (claim_fatal_report()) {
    // Another thread's fatal report (an out-of-memory line, a crash line or a
    // stack overflow) is being written, and that thread ends the process
    // next. Should it not, this one still ends it, without a second line.
    for (int waited = 0; waited < 200; ++waited) {
      const timespec pause{0, 10'000'000};  // 10 ms
      nanosleep(&pause, nullptr);
    }
    _exit(exit_failure);
  }
  HeldReport::write_at_abnormal_end();
  write_line_naming_running_tests({"error: the test harness ran out of memory"});
  _exit(exit_failure);
}

}  // namespace quelt::platform
