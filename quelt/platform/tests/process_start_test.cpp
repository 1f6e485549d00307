/*
 * Checks what runtime_start sets up before it calls the program's entry function and which status
 * it returns afterwards. The entry functions here record the arguments and thread name they see,
 * or throw. Signal handling belongs to the process and survives from one call to the next, and the
 * closed descriptors are tried in a child process.
 */
#include "quelt/platform/process_start.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

// The entry function takes no arguments and returns nothing, so its findings travel through these
// globals.
std::vector<std::string> seen_arguments;
std::string seen_thread_name;

void record_arguments() {
  seen_arguments = process_arguments();
  seen_thread_name = std::string(current_thread_name().value_or("<none>"));
}

void panics() { panic("bad setting", {"src/main", 3, 9}); }
void throws_foreign() { throw 7; }

// A null new action makes sigaction report the current handler without changing it.
bool sigpipe_ignored() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

TEST(RuntimeStart, StoresArgumentsAndNamesTheMainThread) {
  char program[] = "/bin/quelt-gemm-e2e";
  char filter[] = "amp";
  char* argv[] = {program, filter, nullptr};
  EXPECT_EQ(runtime_start(record_arguments, 2, argv), exit_success);
  EXPECT_EQ(seen_arguments, (std::vector<std::string>{"/bin/quelt-gemm-e2e", "amp"}));
  EXPECT_EQ(seen_thread_name, "main");
  EXPECT_TRUE(sigpipe_ignored());
}

TEST(RuntimeStart, WithoutAnyArgumentThereIsNoProgramPath) {
  char* argv[] = {nullptr};
  EXPECT_EQ(runtime_start(record_arguments, 0, argv), exit_success);
  EXPECT_TRUE(seen_arguments.empty());
}

TEST(RuntimeStart, InheritModeLeavesSigpipeAlone) {
  // An earlier runtime_start in this process may have left SIGPIPE ignored, so the default is put
  // back before testing that Inherit leaves it.
  signal(SIGPIPE, SIG_DFL);
  char* argv[] = {nullptr};
  EXPECT_EQ(runtime_start(record_arguments, 0, argv, BrokenPipeMode::Inherit), exit_success);
  EXPECT_FALSE(sigpipe_ignored());
}

TEST(RuntimeStart, EscapingFailureGivesStatus101) {
  char* argv[] = {nullptr};
  for (const HandOffEntry entry : {&panics, &throws_foreign}) {
    // Gathers the failure report; current_capture hands the same buffer back for the check below.
    const CaptureScope quiet(std::make_shared<CaptureBuffer>());
    EXPECT_EQ(runtime_start(entry, 0, argv), exit_failure);
    EXPECT_NE(current_capture()->contents().find("thread 'main' ("), std::string::npos)
        << current_capture()->contents();
  }
}

// A standard descriptor that the process was started without is opened on
// /dev/null, so that no file the program opens later takes its number; the
// open ones are left as they are.
TEST(RuntimeStartDeathTest, ReopensClosedStandardDescriptors) {
  for (const int closed : {0, 1, 2}) {
    // The child keeps a duplicate of the descriptor, closes the original and lets runtime_start
    // fill the gap. Equal st_rdev values show that the new file is the null device. For descriptor
    // 1 the formulas give 2 and 0 as the others that must still be open. dup2 then puts the
    // original back, and _Exit ends the child without running exit handlers.
    EXPECT_EXIT(
        {
          const int kept = ::dup(closed);
          ::close(closed);
          char* argv[] = {nullptr};
          (void)runtime_start(record_arguments, 0, argv);
          struct stat reopened {};
          struct stat null_device {};
          const bool on_null = ::fstat(closed, &reopened) == 0 &&
                               ::stat("/dev/null", &null_device) == 0 &&
                               reopened.st_rdev == null_device.st_rdev &&
                               S_ISCHR(reopened.st_mode);
          const bool others_open = ::fcntl((closed + 1) % 3, F_GETFD) != -1 &&
                                   ::fcntl((closed + 2) % 3, F_GETFD) != -1;
          (void)::dup2(kept, closed);
          std::_Exit(on_null && others_open ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quelt::platform
