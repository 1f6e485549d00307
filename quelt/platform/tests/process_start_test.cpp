#include "quelt/platform/process_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

std::vector<std::string> seen_arguments;
std::string seen_thread_name;

void record_arguments() {
  seen_arguments = process_arguments();
  seen_thread_name = std::string(current_thread_name().value_or("<none>"));
}

void panics() { panic("bad setting", {"src/main", 3, 9}); }
void throws_foreign() { throw 7; }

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
  signal(SIGPIPE, SIG_DFL);
  char* argv[] = {nullptr};
  EXPECT_EQ(runtime_start(record_arguments, 0, argv, BrokenPipeMode::Inherit), exit_success);
  EXPECT_FALSE(sigpipe_ignored());
}

TEST(RuntimeStart, EscapingFailureGivesStatus101) {
  char* argv[] = {nullptr};
  for (const HandOffEntry entry : {&panics, &throws_foreign}) {
    const CaptureScope quiet(std::make_shared<CaptureBuffer>());
    EXPECT_EQ(runtime_start(entry, 0, argv), exit_failure);
    EXPECT_NE(current_capture()->contents().find("thread 'main' ("), std::string::npos)
        << current_capture()->contents();
  }
}

}  // namespace
}  // namespace quelt::platform
