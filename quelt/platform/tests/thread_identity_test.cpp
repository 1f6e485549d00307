#include "quelt/platform/thread_identity.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/stack_guard.hpp"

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
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* address = nullptr;
    pthread_attr_getstack(&attr, &address, &stack_size);
    pthread_attr_destroy(&attr);
    sigaltstack(nullptr, &alternate);
  });
  ASSERT_TRUE(spawned.thread);
  spawned.thread->join();
  EXPECT_GE(stack_size, std::size_t{2 * 1024 * 1024});
  EXPECT_EQ(alternate.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(alternate.ss_size, alternate_stack_size());
  const long system_figure = sysconf(_SC_SIGSTKSZ);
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
      sigaltstack(nullptr, &seen[static_cast<std::size_t>(i)]);
      arrived.fetch_add(1);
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
  EXPECT_NE(reports.find("thread 'panics' ("), std::string::npos) << reports;
  EXPECT_NE(reports.find("\nforeign\n"), std::string::npos) << reports;
}

// The test that the calling thread works for, and the one that started it
// ("<none>" for either when there is none).
std::pair<std::string, std::string> test_marks() {
  const std::string_view working_for = current_test_name();
  const RawThreadName started_by = started_by_test_raw();
  return {working_for.empty() ? "<none>" : std::string(working_for),
          started_by.data == nullptr ? "<none>" : std::string(started_by.data, started_by.size)};
}

// A thread started while its creator works for a test works for it too and
// was started by it, through spawn_thread and through std::thread, at any
// depth; each keeps a copy that outlives the creator's scope and its bytes.
// The creator itself was started by no test.
TEST(SpawnThread, CarriesTheTestItsCreatorWorksFor) {
  std::atomic<bool> released{false};
  std::pair<std::string, std::string> creator, child, nested, plain;
  std::optional<Thread> thread;
  {
    std::string name = "tests::starts_threads";
    const CurrentTestScope scope(name);
    creator = test_marks();
    auto spawned = spawn_thread({"", 256 * 1024}, [&] {
      while (!released.load()) {
        std::this_thread::yield();
      }
      child = test_marks();
      auto inner = spawn_thread({"inner", 256 * 1024}, [&] { nested = test_marks(); });
      if (inner.thread) {
        inner.thread->join();
      }
      std::thread other([&] { plain = test_marks(); });
      other.join();
    });
    ASSERT_TRUE(spawned.thread) << spawned.error;
    thread = std::move(spawned.thread);
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(test_marks(), std::make_pair(std::string("<none>"), std::string("<none>")));
  released.store(true);
  EXPECT_FALSE(thread->join().panicked);
  const std::pair<std::string, std::string> started = {"tests::starts_threads",
                                                       "tests::starts_threads"};
  EXPECT_EQ(creator, std::make_pair(std::string("tests::starts_threads"), std::string("<none>")));
  EXPECT_EQ(child, started);
  EXPECT_EQ(nested, started);
  if (new_threads_inherit_capture) {
    EXPECT_EQ(plain, started);
  }
}

// Sizes below the system's minimum are raised to it; one that cannot be
// rounded up to whole pages starts no thread.
TEST(SpawnThread, TriesAStackSize) {
  EXPECT_EQ(try_thread_stack(0), 0);
  EXPECT_EQ(try_thread_stack(std::size_t{8} << 20), 0);
  EXPECT_EQ(try_thread_stack(std::numeric_limits<std::size_t>::max()), EINVAL);
  EXPECT_EQ(try_thread_stack(std::size_t{1} << 63), EAGAIN);  // no room for such a mapping
}

cpu_set_t own_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof mask, &mask);
  return mask;
}

// The CPU masks seen by a thread started on `cpu`, by a thread it starts
// through spawn_thread, and by one it starts as a std::thread.
std::vector<cpu_set_t> masks_seen_when_started_on(int cpu) {
  std::vector<cpu_set_t> seen;
  auto spawned = spawn_thread({"placed", 256 * 1024, cpu}, [&] {
    seen.push_back(own_cpus());
    auto nested = spawn_thread({"nested", 256 * 1024}, [&] { seen.push_back(own_cpus()); });
    if (nested.thread) {
      nested.thread->join();
    }
    std::thread plain([&] { seen.push_back(own_cpus()); });
    plain.join();
  });
  if (spawned.thread) {
    spawned.thread->join();
  }
  return seen;
}

TEST(SpawnThread, StartedOnOneCpuItsBodyAndItsThreadsMayUseEveryCpuOfTheProcess) {
  (void)starting_cpu();  // reads the process's mask, as the run loop does first
  const cpu_set_t process = own_cpus();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(static_cast<std::size_t>(cpu), &process)) {
      continue;
    }
    const std::vector<cpu_set_t> seen = masks_seen_when_started_on(cpu);
    ASSERT_EQ(seen.size(), 3U) << "cpu " << cpu;
    for (const cpu_set_t& mask : seen) {
      EXPECT_TRUE(CPU_EQUAL(&mask, &process))
          << "cpu " << cpu << ": " << CPU_COUNT(&mask) << " of " << CPU_COUNT(&process) << " CPUs";
    }
  }
  // A CPU the process may not use (or none at all) starts the thread
  // wherever the system puts it.
  int outside = 0;
  while (outside < CPU_SETSIZE - 1 && CPU_ISSET(static_cast<std::size_t>(outside), &process)) {
    ++outside;
  }
  for (const int cpu : {-1, outside, CPU_SETSIZE}) {
    const std::vector<cpu_set_t> seen = masks_seen_when_started_on(cpu);
    ASSERT_EQ(seen.size(), 3U) << "cpu " << cpu;
    EXPECT_TRUE(CPU_EQUAL(&seen[0], &process)) << "cpu " << cpu;
  }
}

// Threads that should run side by side start on CPUs of their own: a busy
// CPU is passed over for a free one of the process's mask, and with every
// CPU busy the system chooses.
TEST(SpawnThread, StartingCpusPassOverBusyOnes) {
  (void)starting_cpu();
  const cpu_set_t process = own_cpus();
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &process)) {
      cpus.push_back(cpu);
    }
  }
  if (cpus.size() < 2) {
    GTEST_SKIP() << "one CPU: no starting CPU is offered";
  }
  EXPECT_EQ(starting_cpu(cpus), std::nullopt);
  for (const int free : cpus) {
    std::vector<int> busy;
    for (const int cpu : cpus) {
      if (cpu != free) {
        busy.push_back(cpu);
      }
    }
    EXPECT_EQ(starting_cpu(busy), free);
  }
  const std::optional<int> any = starting_cpu();
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(*any), &process));
}

// In a child process restricted to one CPU (as by taskset): no starting CPU
// is offered, and a thread started on that CPU gets exactly the process's
// mask back, not every CPU of the machine. The child runs afresh, so that
// its first starting_cpu() reads the restricted mask.
TEST(SpawnThreadDeathTest, ARestrictedProcessKeepsItsMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const cpu_set_t machine = own_cpus();
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(static_cast<std::size_t>(first), &machine)) {
    ++first;
  }
  ASSERT_LT(first, CPU_SETSIZE);
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(first), &one);
        bool ok = sched_setaffinity(0, sizeof one, &one) == 0;
        ok = ok && !starting_cpu();
        for (const cpu_set_t& mask : masks_seen_when_started_on(first)) {
          ok = ok && CPU_EQUAL(&mask, &one);
        }
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelt::platform
