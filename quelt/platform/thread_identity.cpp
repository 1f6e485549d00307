#include "quelt/platform/thread_identity.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "quelt/platform/failed_checks.hpp"
#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/stack_guard.hpp"

namespace quelt::platform {
namespace {

// The name lives in trivially constructed thread-locals so that the
// stack-overflow handler can read it without running any initialiser; the
// owning storage is freed at thread exit.
[[gnu::tls_model("initial-exec")]] thread_local const char* name_data = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t name_size = 0;

struct NameStorage {
  std::unique_ptr<char[]> bytes;
  ~NameStorage() {
    name_data = nullptr;
    name_size = 0;
  }
};
thread_local NameStorage name_storage;

// The kernel keeps at most 15 bytes of a thread's name; cut at a character
// boundary so that tools never see half a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t limit = 15;
  if (name.size() <= limit) {
    return std::string(name);
  }
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

// Gives the kernel its copy of the name. Only the kernel's copy can fail (it
// does not for 15 bytes); the full name we keep is what reports use.
void set_kernel_thread_name(std::string_view name) {
  const std::string kernel_name = kernel_thread_name(name);
  (void)pthread_setname_np(pthread_self(), kernel_name.c_str());
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  auto bytes = std::make_unique<char[]>(name.size() + 1);
  std::copy(name.begin(), name.end(), bytes.get());
  bytes[name.size()] = '\0';
  name_data = nullptr;
  name_size = name.size();
  name_storage.bytes = std::move(bytes);
  name_data = name_storage.bytes.get();
  set_kernel_thread_name(name);
}

std::optional<std::string_view> current_thread_name() noexcept {
  if (name_data == nullptr) {
    return std::nullopt;
  }
  return std::string_view(name_data, name_size);
}

RawThreadName current_thread_name_raw() noexcept { return {name_data, name_size}; }

pid_t current_thread_id() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<std::size_t> process_thread_count() noexcept {
  // The twentieth field of /proc/self/stat, counted after the command name
  // in parentheses, which may itself hold blanks and parentheses.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string_view stat(text, static_cast<std::size_t>(got));
  std::size_t at = stat.rfind(')');
  for (int field = 2; field < 20 && at != std::string_view::npos; ++field) {
    at = stat.find(' ', at + 1);
  }
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t count = 0;
  bool any_digit = false;
  for (++at; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at) {
    count = count * 10 + static_cast<std::size_t>(stat[at] - '0');
    any_digit = true;
  }
  return any_digit ? std::optional(count) : std::nullopt;
}

namespace {

// The test the thread works for, and the one that started it (the same
// bytes, on a thread that a test started). Trivially constructed, like the
// name, for the stack-overflow handler; the bytes belong to the scopes'
// owners.
[[gnu::tls_model("initial-exec")]] thread_local const char* current_test_data = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t current_test_size = 0;
[[gnu::tls_model("initial-exec")]] thread_local const char* started_by_data = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t started_by_size = 0;

}  // namespace

CurrentTestScope::CurrentTestScope(std::string_view name) noexcept
    : previous_data_(current_test_data), previous_size_(current_test_size) {
  current_test_data = name.data();
  current_test_size = name.size();
}

CurrentTestScope::~CurrentTestScope() {
  current_test_data = previous_data_;
  current_test_size = previous_size_;
}

std::string_view current_test_name() noexcept {
  return current_test_data == nullptr ? std::string_view()
                                      : std::string_view(current_test_data, current_test_size);
}

StartedByTest::StartedByTest(std::string_view name) noexcept {
  if (name.empty()) {
    return;
  }
  current_test_data = name.data();
  current_test_size = name.size();
  // The size first: the handler reads the bytes only once the pointer is set.
  started_by_size = name.size();
  started_by_data = name.data();
}

StartedByTest::~StartedByTest() {
  started_by_data = nullptr;
  started_by_size = 0;
  current_test_data = nullptr;
  current_test_size = 0;
}

RawThreadName started_by_test_raw() noexcept { return {started_by_data, started_by_size}; }

namespace {

// The process's CPU mask, read once by the first starting_cpu() call.
struct ProcessCpus {
  cpu_set_t mask{};
  int count = 0;         // 0: not readable in a set of CPU_SETSIZE
  bool several = false;  // readable, and more than one CPU in it
};

const ProcessCpus& process_cpus() noexcept {
  static const ProcessCpus cpus = [] {
    ProcessCpus read;
    if (sched_getaffinity(0, sizeof read.mask, &read.mask) == 0) {
      read.count = CPU_COUNT(&read.mask);
      read.several = read.count > 1;
    }
    return read;
  }();
  return cpus;
}

// A thread started on one CPU gets the process's mask back. Should the
// system no longer allow any CPU of it (its cpuset shrank meanwhile), it
// asks for every CPU, of which the kernel keeps those allowed.
void widen_to_process_cpus() noexcept {
  if (sched_setaffinity(0, sizeof process_cpus().mask, &process_cpus().mask) != 0) {
    cpu_set_t every;
    std::memset(&every, 0xFF, sizeof every);
    (void)sched_setaffinity(0, sizeof every, &every);
  }
}

// The CPU the calling thread is held on by CreatorPin, or -1.
[[gnu::tls_model("initial-exec")]] thread_local int pinned_cpu = -1;

}  // namespace

std::optional<std::size_t> process_cpu_count() noexcept {
  const ProcessCpus& cpus = process_cpus();
  return cpus.count > 0 ? std::optional(static_cast<std::size_t>(cpus.count)) : std::nullopt;
}

CreatorPin::CreatorPin() noexcept {
  const ProcessCpus& cpus = process_cpus();  // read before the mask narrows
  if (!cpus.several) {
    return;
  }
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || pinned_cpu >= 0) {
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(here), &one);
  if (sched_setaffinity(0, sizeof one, &one) == 0) {
    pinned_cpu = here;
    pinned_ = true;
  }
}

CreatorPin::~CreatorPin() {
  if (pinned_) {
    pinned_cpu = -1;
    widen_to_process_cpus();
  }
}

std::optional<int> CreatorPin::cpu() const noexcept {
  return pinned_ ? std::optional(pinned_cpu) : std::nullopt;
}

std::optional<int> starting_cpu(std::span<const int> busy) noexcept {
  const ProcessCpus& cpus = process_cpus();
  if (!cpus.several) {
    return std::nullopt;
  }
  const auto is_busy = [&](int cpu) {
    return std::find(busy.begin(), busy.end(), cpu) != busy.end();
  };
  const int here = pinned_cpu >= 0 ? pinned_cpu : sched_getcpu();
  if (here >= 0 && !is_busy(here)) {
    return here;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &cpus.mask) && !is_busy(cpu)) {
      return cpu;
    }
  }
  return std::nullopt;
}

struct Thread::State {
  ThreadOptions options;
  std::function<void()> body;
  std::shared_ptr<CaptureBuffer> capture;
  std::string started_by;                       // the creator's test, if it works for one
  std::shared_ptr<FailedChecks> failed_checks;  // the creator's test's
  pthread_t handle{};
  bool panicked = false;
  bool joined = false;  // by join_for; the handle is spent
  // A panic that no join() will see fails the creator's test: whichever of
  // the two marks comes second counts it.
  static constexpr unsigned panicked_mark = 1;
  static constexpr unsigned detached_mark = 2;
  std::atomic<unsigned> marks{0};
  void mark(unsigned which) noexcept {
    const unsigned other = which == panicked_mark ? detached_mark : panicked_mark;
    if ((marks.fetch_or(which) & other) != 0 && failed_checks) {
      failed_checks->count.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->joined) {
      pthread_detach(state_->handle);
      state_->mark(State::detached_mark);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
Thread::~Thread() {
  if (state_ && !state_->joined) {
    pthread_detach(state_->handle);
    state_->mark(State::detached_mark);
  }
}

Thread::Joined Thread::join() {
  Joined joined;
  if (state_) {
    if (!state_->joined) {
      pthread_join(state_->handle, nullptr);
    }
    joined.panicked = state_->panicked;
    state_.reset();
  }
  return joined;
}

std::optional<Thread::Joined> Thread::join_for(std::chrono::nanoseconds timeout) {
  if (state_ && !state_->joined) {
    // pthread_timedjoin_np takes a CLOCK_REALTIME deadline; a clock step
    // makes one wait shorter or longer, which callers that loop tolerate.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>((timeout - seconds).count());
    if (deadline.tv_nsec >= 1'000'000'000L) {
      deadline.tv_nsec -= 1'000'000'000L;
      ++deadline.tv_sec;
    }
    if (pthread_timedjoin_np(state_->handle, nullptr, &deadline) != 0) {
      return std::nullopt;
    }
    state_->joined = true;
  }
  return Joined{state_ && state_->panicked};
}

namespace {

// Destructors of thread-local objects that a spawned thread's body creates.
// They are kept here instead of in the C++ runtime's list, and run when the
// body has returned, inside the thread's panic boundary: a panic in one of
// them is then reported and counts as the thread's panic (for a test's
// worker: a panic after the test reported its result), where the runtime
// would have called std::terminate.
struct ThreadExitHandler {
  void (*destructor)(void*);
  void* object;
};
[[gnu::tls_model(
    "initial-exec")]] thread_local std::vector<ThreadExitHandler>* deferred_exit_handlers = nullptr;

// Runs the deferred destructors, the last registered first (including any
// registered while they run). Returns whether one of them panicked.
bool run_deferred_exit_handlers(std::vector<ThreadExitHandler>& handlers) {
  bool panicked = false;
  while (!handlers.empty()) {
    const ThreadExitHandler handler = handlers.back();
    handlers.pop_back();
    try {
      auto destroy = [&] { handler.destructor(handler.object); };
      run_with_short_backtrace(destroy);
    } catch (...) {
      report_escaped_exception(std::current_exception(), QUELT_HERE);
      panicked = true;
    }
  }
  return panicked;
}

// Names a spawned thread with the name held in its state, which outlives
// every other local of thread_start: no copy, and no thread-local object
// whose destructor the C library must be told about.
class BorrowedThreadName {
 public:
  explicit BorrowedThreadName(const std::string& name) : name_(name) {
    if (name.empty()) {
      return;  // an unnamed thread
    }
    name_size = name.size();
    name_data = name.data();
    set_kernel_thread_name(name);
  }
  ~BorrowedThreadName() {
    if (name_data == name_.data()) {  // unless the body renamed the thread
      name_data = nullptr;
      name_size = 0;
    }
  }
  BorrowedThreadName(const BorrowedThreadName&) = delete;
  BorrowedThreadName& operator=(const BorrowedThreadName&) = delete;

 private:
  const std::string& name_;
};

void* thread_start(void* raw) {
  // The creator's reference is the handle's; this one keeps the state alive
  // for a detached thread.
  std::shared_ptr<Thread::State> state(*static_cast<std::shared_ptr<Thread::State>*>(raw));
  delete static_cast<std::shared_ptr<Thread::State>*>(raw);
  if (state->options.start_cpu) {
    widen_to_process_cpus();
  }
  const BorrowedThreadName name(state->options.name);
  const ThreadStackGuard stack_guard;
  const StartedByTest started_by(state->started_by);
  const FailedChecksScope checks(state->failed_checks);
  // Deferred from here on, so that the capture's own thread-local slot is
  // torn down with the rest, after the body's thread-locals.
  std::vector<ThreadExitHandler> exit_handlers;
  deferred_exit_handlers = &exit_handlers;
  const CaptureScope capture(std::move(state->capture));
  try {
    run_with_short_backtrace(state->body);
  } catch (...) {
    report_escaped_exception(std::current_exception(), QUELT_HERE);
    state->panicked = true;
    // A failed check's panic that ended the thread is the thread's panic,
    // which its join reports: no swallowed check of the test.
    take_back_fatal_checks(0);
  }
  // A child forked on this thread has left the code the parent's thread
  // ran: it ends here, as nothing of the rest is its own.
  if (forked_on_this_thread()) {
    end_forked_child(state->panicked);
  }
  state->body = nullptr;
  if (run_deferred_exit_handlers(exit_handlers)) {
    state->panicked = true;
  }
  deferred_exit_handlers = nullptr;
  if (state->panicked) {
    state->mark(Thread::State::panicked_mark);
  }
  if (state->options.at_end) {
    state->options.at_end(state->panicked);
  }
  return nullptr;
}

}  // namespace

bool is_spawned_thread_start(void* (*start)(void*)) noexcept { return start == thread_start; }

SpawnResult spawn_thread(ThreadOptions options, std::function<void()> body) {
  auto state = std::make_shared<Thread::State>();
  state->options = std::move(options);
  state->body = std::move(body);
  state->capture = current_capture();
  state->started_by = current_test_name();
  state->failed_checks = current_failed_checks();

  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t stack_size =
      std::max(state->options.stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  if (stack_size > std::numeric_limits<std::size_t>::max() - (page - 1)) {
    return {std::nullopt, EINVAL};  // no whole number of pages holds it
  }
  stack_size = (stack_size + page - 1) / page * page;
  pthread_attr_t attr;
  if (const int error = pthread_attr_init(&attr); error != 0) {
    return {std::nullopt, error};
  }
  int error = pthread_attr_setstacksize(&attr, stack_size);
  if (error == 0) {
    error = pthread_attr_setguardsize(&attr, thread_guard_size());
  }
  // A creator held on the start CPU hands its one-CPU mask down with the
  // thread: no request of the thread's own, which glibc would serve by
  // creating the thread stopped, placing it and waking it.
  if (error == 0 && state->options.start_cpu && *state->options.start_cpu != pinned_cpu) {
    const int cpu = *state->options.start_cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      CPU_SET(static_cast<std::size_t>(cpu), &one);
    }
    if (CPU_COUNT(&one) == 0 || pthread_attr_setaffinity_np(&attr, sizeof one, &one) != 0) {
      state->options.start_cpu.reset();  // started wherever the system puts it
    }
  }
  if (error == 0) {
    auto* start_state = new std::shared_ptr<Thread::State>(state);
    error = pthread_create(&state->handle, &attr, thread_start, start_state);
    if (error == EINVAL && state->options.start_cpu) {
      // The CPU is no longer ours (the process's cpuset changed): start the
      // thread wherever the system puts it.
      state->options.start_cpu.reset();
      // A size of 0 takes the CPU request out of the attributes.
      cpu_set_t unused;
      CPU_ZERO(&unused);
      error = pthread_attr_setaffinity_np(&attr, 0, &unused);
      if (error == 0) {
        error = pthread_create(&state->handle, &attr, thread_start, start_state);
      }
    }
    if (error != 0) {
      delete start_state;
    }
  }
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return {std::nullopt, error};
  }
  return {Thread(std::move(state)), 0};
}

int try_thread_stack(std::size_t stack_size) {
  SpawnResult probe = spawn_thread({{}, stack_size, std::nullopt, {}}, [] {});
  if (!probe.thread) {
    return probe.error;
  }
  (void)probe.thread->join();
  return 0;
}

}  // namespace quelt::platform

// The C++ runtime's registration of a thread-local object's destructor,
// called by compiled code the first time a thread touches such an object.
// On a thread started by spawn_thread, while its body runs, the destructor is
// kept for thread_start; everywhere else it goes to the runtime as usual.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle);
// The C library's registration, which the C++ runtime's own entry forwards
// to; it is the one left in a static executable, where nothing can be looked
// up at run time.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object,
                                        void* dso_handle);
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle) {
  if (auto* handlers = quelt::platform::deferred_exit_handlers) {
    handlers->push_back({destructor, object});
    return 0;
  }
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = [] {
    auto found = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
    return found != nullptr ? found : &__cxa_thread_atexit_impl;
  }();
  return next(destructor, object, dso_handle);
}
