#include "quelt/platform/crash_report.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace quelt::platform {
namespace {

void program_handler(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {}
void our_handler(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {}

// The handler goes in only over the default disposition: one the program
// set, with or without the signal's details, or an ignored signal stays
// exactly as it was.
TEST(InstallIfDefault, ReplacesOnlyTheDefault) {
  struct Case {
    const char* what;
    struct sigaction before;
    bool replaced;
  };
  struct sigaction with_details {};
  with_details.sa_sigaction = program_handler;
  with_details.sa_flags = SA_SIGINFO | SA_RESTART;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction plain {};
  plain.sa_handler = [](int) {};
  const struct sigaction by_default {};
  const Case cases[] = {{"default", by_default, true},
                        {"program's handler", with_details, false},
                        {"ignored", ignored, false},
                        {"program's plain handler", plain, false}};
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &saved), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(sigaction(SIGUSR2, &c.before, nullptr), 0) << c.what;
    install_if_default(SIGUSR2, our_handler);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &after), 0);
    if (c.replaced) {
      EXPECT_EQ(after.sa_sigaction, our_handler) << c.what;
      EXPECT_EQ(after.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK) << c.what;
    } else if ((c.before.sa_flags & SA_SIGINFO) != 0) {
      EXPECT_EQ(after.sa_sigaction, c.before.sa_sigaction) << c.what;
      EXPECT_EQ(after.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART) << c.what;
    } else {
      EXPECT_EQ(after.sa_handler, c.before.sa_handler) << c.what;
      EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0) << c.what;
    }
  }
  sigaction(SIGUSR2, &saved, nullptr);
}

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
