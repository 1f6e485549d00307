/*
 * Checks what a thread started by spawn_thread has from its start to its end: names, id, stacks,
 * output capture and the outcome its join reports. The bodies write what they see into locals of
 * the test, captured by reference, and the test reads them back after the join. That join orders
 * the plain writes before the reads, so an expectation on such a local must stay below it. The
 * test of simultaneous threads also needs an atomic, to keep its threads alive together.
 */
#include "platform/thread_identity.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/output_capture.hpp"
#include "platform/panic.hpp"
#include "platform/stack_guard.hpp"

namespace quelt::platform {
namespace {

std::string kernel_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SpawnThread, CarriesFullNameKernelNameAndOwnThreadId) {
  struct Case {
    std::string name;
    std::string kernel;
  };
  // Linux keeps 15 bytes of a thread name and a NUL: "tests::amp_bloc" is exactly 15. In the last
  // case 14 letters come first, so the two-byte character would need bytes 15 and 16 and is left
  // out whole.
  const Case cases[] = {
      {"short", "short"},
      {"tests::amp_block_layouts_are_bijections", "tests::amp_bloc"},
      // Cut before a two-byte character that would straddle byte 15.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    std::string seen_name;
    std::string seen_kernel;
    pid_t seen_tid = 0;
    auto spawned = spawn_thread({c.name, 256 * 1024}, [&] {
      seen_name = std::string(current_thread_name().value_or("<none>"));
      seen_kernel = kernel_name();
      seen_tid = current_thread_id();
    });
    ASSERT_TRUE(spawned.thread) << spawned.error;
    EXPECT_FALSE(spawned.thread->join().panicked);
    EXPECT_EQ(seen_name, c.name);
    EXPECT_EQ(seen_kernel, c.kernel);
    EXPECT_NE(seen_tid, current_thread_id());
    EXPECT_GT(seen_tid, 0);
  }
}

TEST(SpawnThread, GetsRequestedStackAndItsOwnAlternateSignalStack) {
  std::size_t stack_size = 0;
  stack_t alternate{};
  auto spawned = spawn_thread({"stack", 2 * 1024 * 1024}, [&] {
    pthread_attr_t attr;
    // A failing ASSERT in a lambda returns from the lambda alone; stack_size then stays 0 and the
    // size check after the join fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* address = nullptr;
    pthread_attr_getstack(&attr, &address, &stack_size);
    pthread_attr_destroy(&attr);
    // With a null first argument sigaltstack changes nothing and only reports the stack in force
    // for this thread.
    sigaltstack(nullptr, &alternate);
  });
  ASSERT_TRUE(spawned.thread);
  spawned.thread->join();
  EXPECT_GE(stack_size, std::size_t{2 * 1024 * 1024});
  EXPECT_EQ(alternate.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(alternate.ss_size, alternate_stack_size());
  const long system_figure = sysconf(_SC_SIGSTKSZ);
  // If sysconf returned -1, the cast would make it the largest size_t and the comparison would
  // fail instead of passing.
  EXPECT_GT(alternate_stack_size(), static_cast<std::size_t>(system_figure));
}

TEST(SpawnThread, ThreadsAliveTogetherHaveTheirOwnAlternateSignalStacks) {
  // Earlier threads hand their alternate stacks back for later ones to use;
  // threads that live at the same time must still never share one.
  for (int i = 0; i < 3; ++i) {
    auto spawned = spawn_thread({"earlier", 256 * 1024}, [] {});
    ASSERT_TRUE(spawned.thread);
    spawned.thread->join();
  }
  constexpr int together = 4;
  std::atomic<int> arrived{0};
  std::vector<stack_t> seen(together);
  std::vector<Thread> threads;
  for (int i = 0; i < together; ++i) {
    auto spawned = spawn_thread({"together", 256 * 1024}, [&, i] {
      // The vector has its full size before the first thread starts, so no element moves while a
      // thread writes its own.
      sigaltstack(nullptr, &seen[static_cast<std::size_t>(i)]);
      arrived.fetch_add(1);
      // No thread leaves before all four have arrived. Without this wait an early thread could end
      // and pass its alternate stack on to a later one, and equal addresses would be no error.
      while (arrived.load() < together) {
        sched_yield();
      }
    });
    ASSERT_TRUE(spawned.thread);
    threads.push_back(std::move(*spawned.thread));
  }
  for (Thread& thread : threads) {
    EXPECT_FALSE(thread.join().panicked);
  }
  for (int i = 0; i < together; ++i) {
    const stack_t& mine = seen[static_cast<std::size_t>(i)];
    EXPECT_EQ(mine.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(mine.ss_size, alternate_stack_size());
    for (int j = 0; j < i; ++j) {
      EXPECT_NE(mine.ss_sp, seen[static_cast<std::size_t>(j)].ss_sp) << i << " and " << j;
    }
  }
}

// Records, when the calling thread ends, what its thread-local destructors
// still see of the thread.
struct SeenAtThreadExit {
  std::string* name = nullptr;
  bool* captured = nullptr;
  // Runs after the body has returned and writes through both pointers unconditionally, so the body
  // must have set them.
  ~SeenAtThreadExit() {
    *name = std::string(current_thread_name().value_or("<none>"));
    *captured = current_capture() != nullptr;
  }
};

TEST(SpawnThread, ThreadLocalDestructorsStillSeeTheNameAndTheCapture) {
  auto buffer = std::make_shared<CaptureBuffer>();
  const CaptureScope capture(buffer);
  std::string name_at_exit;
  bool captured_at_exit = false;
  auto spawned = spawn_thread({"tests::keeps_its_name_to_the_end", 256 * 1024}, [&] {
    // Constructed when the spawned thread reaches this line, so its destructor runs on that thread
    // as it ends.
    thread_local SeenAtThreadExit seen;
    seen.name = &name_at_exit;
    seen.captured = &captured_at_exit;
  });
  ASSERT_TRUE(spawned.thread);
  EXPECT_FALSE(spawned.thread->join().panicked);
  EXPECT_EQ(name_at_exit, "tests::keeps_its_name_to_the_end");
  EXPECT_TRUE(captured_at_exit);
}

TEST(SpawnThread, TakesOverTheCallersCapture) {
  auto buffer = std::make_shared<CaptureBuffer>();
  const CaptureScope capture(buffer);
  auto spawned = spawn_thread({"child", 256 * 1024}, [] {
    ASSERT_TRUE(current_capture());
    current_capture()->append("from the child");
  });
  ASSERT_TRUE(spawned.thread);
  spawned.thread->join();
  EXPECT_EQ(buffer->contents(), "from the child");
}

TEST(SpawnThread, JoinTellsWhetherTheBodyPanicked) {
  auto buffer = std::make_shared<CaptureBuffer>();
  const CaptureScope capture(buffer);
  auto panicking = spawn_thread({"panics", 256 * 1024}, [] { panic("late", {"src/x", 1, 1}); });
  auto throwing = spawn_thread({"throws", 256 * 1024}, [] { throw std::runtime_error("foreign"); });
  ASSERT_TRUE(panicking.thread);
  ASSERT_TRUE(throwing.thread);
  EXPECT_TRUE(panicking.thread->join().panicked);
  EXPECT_TRUE(throwing.thread->join().panicked);
  // Both reports land in the capture the threads took over.
  const std::string reports = buffer->contents();
  // The two threads may report in either order, so each report is searched for on its own.
  EXPECT_NE(reports.find("thread 'panics' ("), std::string::npos) << reports;
  EXPECT_NE(reports.find("\nforeign\n"), std::string::npos) << reports;
}

}  // namespace
}  // namespace quelt::platform
