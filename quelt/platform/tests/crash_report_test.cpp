#include "quelt/platform/crash_report.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace quelt::platform {
namespace {

// The line lists every test still noted, in the order of the places they
// hold: places freed by ended tests are taken again, a kept note stays after
// its object is gone, and notes moved around by a container stay listed
// once. More notes than one block of places holds are needed for that.
TEST(CrashReportDeathTest, NamesEveryTestStillNoted) {
  EXPECT_EXIT(
      {
        install_crash_report();
        std::vector<RunningTestNote> notes;
        for (int i = 0; i < 40; ++i) {
          notes.emplace_back("t" + std::to_string(i));
        }
        notes.erase(notes.begin() + 1, notes.begin() + 39);  // t0 and t39 remain
        const RunningTestNote longer("a name longer than any before it");
        {
          RunningTestNote kept("kept");
          kept.keep();
        }
        raise(SIGILL);
      },
      testing::KilledBySignal(SIGILL),
      "^error: test process crashed by signal SIGILL \\(Illegal instruction\\) while running: "
      "t0, a name longer than any before it, kept, t39\n$");
}

// Without a test running, the signal takes its course without a line.
TEST(CrashReportDeathTest, WritesNothingWithoutTests) {
  EXPECT_EXIT(
      {
        install_crash_report();
        { const RunningTestNote ended("ended"); }
        raise(SIGILL);
      },
      testing::KilledBySignal(SIGILL), "^$");
}

}  // namespace
}  // namespace quelt::platform
