#include "quelt/platform/stack_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "quelt/platform/crash_report.hpp"
#include "quelt/platform/fatal_cleanup.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/stdout_diversion.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

// The calling thread's guard range [low, high); empty when unknown. Plain
// thread-locals, so the signal handler reads them without any initialiser.
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t guard_low = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t guard_high = 0;

std::size_t page_size() noexcept {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void write_raw(std::string_view text) noexcept { (void)write_all(STDERR_FILENO, text); }

void stack_overflow_handler(int signal_number, siginfo_t* info, void* /*context*/) {
  HeldReport::write_at_abnormal_end();
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (guard_low <= address && address < guard_high) {
    // The abort below adds no crash line of its own.
    (void)claim_fatal_report();
    write_raw("\nthread '");
    const RawThreadName name = current_thread_name_raw();
    if (name.data != nullptr) {
      write_raw(std::string_view(name.data, name.size));
    } else {
      write_raw("<unnamed>");
    }
    write_raw("' (");
    char digits[24];
    std::size_t length = 0;
    auto tid = static_cast<unsigned long>(current_thread_id());
    do {
      digits[sizeof digits - 1 - length++] = static_cast<char>('0' + tid % 10);
      tid /= 10;
    } while (tid != 0 && length < sizeof digits);
    write_raw(std::string_view(digits + sizeof digits - length, length));
    write_raw(") has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
    if (const RawThreadName test = started_by_test_raw(); test.data != nullptr) {
      write_raw("note: the thread was started by test ");
      write_raw(std::string_view(test.data, test.size));
      write_raw("\n");
    }
    // Here too: the abort's own handler may not be ours.
    remove_noted_files();
    std::abort();
  }
  // Not a stack overflow: name the running tests, then let the signal take
  // its ordinary course.
  report_fatal_signal(signal_number);
  remove_noted_files();
  end_by_signal(signal_number);
}

// Records the guard range of the calling thread, which is not the main
// thread, from its stack attributes.
void record_guard_range() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return;
  }
  void* stack_address = nullptr;
  std::size_t stack_size = 0;
  std::size_t guard_size = 0;
  if (pthread_attr_getstack(&attr, &stack_address, &stack_size) == 0 &&
      pthread_attr_getguardsize(&attr, &guard_size) == 0) {
    const auto low_end = reinterpret_cast<std::uintptr_t>(stack_address);
    // Older C libraries counted the guard inside the reported stack, newer
    // ones below it; the range covers both.
    const std::size_t guard = std::max(guard_size, page_size());
    guard_low = low_end > guard ? low_end - guard : 0;
    guard_high = low_end + guard;
  }
  pthread_attr_destroy(&attr);
}

// The main thread's stack ends at the top of its mapping and may grow down
// to the stack size limit below that top. The C library finds both in
// /proc/self/maps, which the kernel writes out in full on every read; the
// top is known without it: the kernel puts the executable's file name
// (AT_EXECFN) right at the top of the stack, so the page boundary above the
// name's end is the top when nothing is mapped right there. 0 when that does
// not hold (a program started through the dynamic loader, or an emulator
// that lays out the stack its own way) or the limit is above 128 MiB.
//
// The C library also keeps the low end above the mapping below the stack.
// At exec the kernel leaves at least the limit, and never less than 128 MiB,
// free below the top; a limit raised after exec may reach beyond that gap,
// so a larger one is left to the C library.
std::uintptr_t main_stack_low_end_from_limit() noexcept {
  constexpr rlim_t always_free_below_top = rlim_t{128} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur > always_free_below_top) {
    return 0;
  }
  const auto* file_name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (file_name == nullptr) {
    return 0;
  }
  const std::size_t page = page_size();
  const auto name_end = reinterpret_cast<std::uintptr_t>(file_name) + std::strlen(file_name) + 1;
  const std::uintptr_t top = (name_end + page - 1) / page * page;
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(&limit);
  const std::uintptr_t size = limit.rlim_cur / page * page;
  if (top <= here || top - here >= size || size > top) {
    return 0;
  }
  // The page above the top must be unmapped: mincore fails with ENOMEM for
  // an address outside every mapping. Were it mapped, the name would not sit
  // at the top of the stack mapping (or another mapping would adjoin it).
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(top), page, &resident) == 0 || errno != ENOMEM) {
    return 0;
  }
  return top - size;
}

// The main thread's low end as the C library reports it.
std::uintptr_t main_stack_low_end_from_attributes() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return 0;
  }
  void* stack_address = nullptr;
  std::size_t stack_size = 0;
  std::uintptr_t low_end = 0;
  if (pthread_attr_getstack(&attr, &stack_address, &stack_size) == 0) {
    low_end = reinterpret_cast<std::uintptr_t>(stack_address);
  }
  pthread_attr_destroy(&attr);
  return low_end;
}

// Records the main thread's guard range. Its stack grows on demand up to its
// limit; the kernel keeps a gap of unmapped pages below that limit, and an
// overflow faults in that gap.
void record_main_guard_range() noexcept {
  const std::uintptr_t low_end = main_thread_stack_low_end();
  if (low_end == 0) {
    return;
  }
  const std::size_t page = page_size();
  const std::size_t gap = 256 * page;
  guard_low = low_end > gap ? low_end - gap : 0;
  guard_high = low_end + page;
}

}  // namespace

std::uintptr_t main_thread_stack_low_end() noexcept {
  const std::uintptr_t derived = main_stack_low_end_from_limit();
  return derived != 0 ? derived : main_stack_low_end_from_attributes();
}

std::size_t thread_guard_size() noexcept { return 16 * page_size(); }

std::size_t alternate_stack_size() noexcept {
  // Fixed for the process; asking the system again costs each new thread.
  static const std::size_t size = [] {
    const long reported = sysconf(_SC_SIGSTKSZ);
    // glibc's figure follows the processor's register file and is far above
    // the historical 8 KiB on recent hardware; the handler itself needs little.
    const std::size_t system_figure = reported > 0 ? static_cast<std::size_t>(reported) : 0;
    const std::size_t page = page_size();
    const std::size_t wanted = std::max<std::size_t>(system_figure, 16 * 1024) + 32 * 1024;
    return (wanted + page - 1) / page * page;
  }();
  return size;
}

namespace {

// Alternate stacks of threads that have ended, kept for the threads that
// start next: mapping a stack with its guard page and unmapping it again
// costs three system calls per thread, and the unmapping a TLB flush on the
// other cores. Only a few are kept; the pool is never destroyed, since
// threads may still end while the process exits.
class SpareAlternateStacks {
 public:
  // A mapping of `size` bytes laid out as a guard page and the stack above
  // it, or null when none is spare.
  void* take(std::size_t size) {
    const std::lock_guard lock(mutex_);
    if (spares_.empty() || size_ != size) {
      return nullptr;
    }
    void* mapping = spares_.back();
    spares_.pop_back();
    return mapping;
  }

  // Keeps a mapping that no thread uses any more, or unmaps it when enough
  // are kept already.
  void give_back(void* mapping, std::size_t size) {
    {
      const std::lock_guard lock(mutex_);
      if (spares_.size() < kept_at_most && (spares_.empty() || size_ == size)) {
        try {
          spares_.push_back(mapping);
          size_ = size;
          return;
        } catch (...) {
          // No room to keep it: unmapped below.
        }
      }
    }
    munmap(mapping, size);
  }

 private:
  static constexpr std::size_t kept_at_most = 16;
  std::mutex mutex_;
  std::vector<void*> spares_;
  std::size_t size_ = 0;
};

SpareAlternateStacks& spare_alternate_stacks() {
  static auto* const spares = new SpareAlternateStacks();
  return *spares;
}

}  // namespace

ThreadStackGuard::ThreadStackGuard() {
  record_guard_range();
  set_up_alternate_stack();
}

ThreadStackGuard::ThreadStackGuard(MainThread /*main*/) {
  record_main_guard_range();
  set_up_alternate_stack();
}

void ThreadStackGuard::set_up_alternate_stack() {
  const std::size_t page = page_size();
  const std::size_t size = alternate_stack_size();
  void* mapping = spare_alternate_stacks().take(size + page);
  if (mapping == nullptr) {
    mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
      return;
    }
    // One inaccessible page below the alternate stack catches a handler that
    // would overrun it.
    mprotect(mapping, page, PROT_NONE);
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, size + page);
    return;
  }
  alternate_stack_ = mapping;
  mapping_size_ = size + page;
}

ThreadStackGuard::~ThreadStackGuard() {
  guard_low = 0;
  guard_high = 0;
  if (alternate_stack_ != nullptr) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) == 0) {
      // No longer this thread's: another thread may take it over.
      spare_alternate_stacks().give_back(alternate_stack_, mapping_size_);
    } else {
      munmap(alternate_stack_, mapping_size_);
    }
  }
}

void install_stack_overflow_guard() {
  // The main thread's guard lives as long as the process.
  static ThreadStackGuard* const main_guard = new ThreadStackGuard(ThreadStackGuard::MainThread{});
  (void)main_guard;
  install_if_default(SIGSEGV, stack_overflow_handler);
  install_if_default(SIGBUS, stack_overflow_handler);
}

}  // namespace quelt::platform
