#include "quelt/platform/crash_report.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "quelt/platform/fatal_cleanup.hpp"
#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/stdout_diversion.hpp"

namespace quelt::platform {

// One place in the list of running tests. `text` is null while the slot is
// free; the name's bytes are changed only then, under the registry's lock.
struct RunningTestNote::Slot {
  std::atomic<const char*> text{nullptr};
  std::atomic<std::size_t> size{0};
  std::string storage;  // never shrinks, so a reader of an old pointer stays in bounds
  bool in_use = false;  // under the registry's lock
};

namespace {

// Slots live in chunks that are never freed or moved, linked through
// atomics, so that the handler can walk them while tests start and end.
struct Chunk {
  static constexpr std::size_t slot_count = 32;
  RunningTestNote::Slot slots[slot_count];
  std::atomic<Chunk*> next{nullptr};
};

struct Registry {
  std::mutex mutex;
  Chunk first;
};

// Published once made, so that the handler reads it without making it.
std::atomic<Registry*> made_registry{nullptr};

Registry& registry() {
  // Never destroyed: detached threads may still run tests while the
  // process exits.
  static auto* const instance = [] {
    auto* made = new Registry();
    made_registry.store(made, std::memory_order_release);
    return made;
  }();
  return *instance;
}

std::atomic<bool> fatal_report_claimed{false};

struct SignalText {
  int number;
  std::string_view name;
  std::string_view description;
};
constexpr SignalText signal_texts[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGABRT, "SIGABRT", "Aborted"},
};

// Collects the line in a fixed buffer and writes it in as few writes as its
// length allows.
class LineWriter {
 public:
  void add(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
      if (used_ == sizeof buffer_) {
        flush();
      }
      const std::size_t take = std::min(bytes.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, bytes.data(), take);
      used_ += take;
      bytes.remove_prefix(take);
    }
  }
  void flush() noexcept {
    (void)write_all(STDERR_FILENO, std::string_view(buffer_, used_));
    used_ = 0;
  }

 private:
  char buffer_[2048];
  std::size_t used_ = 0;
};

void crash_handler(int signal_number, siginfo_t* /*info*/, void* /*context*/) {
  HeldReport::write_at_abnormal_end();
  report_fatal_signal(signal_number);
  remove_noted_files();
  end_by_signal(signal_number);
}

}  // namespace

RunningTestNote::RunningTestNote(std::string_view name) {
  Registry& list = registry();
  const std::lock_guard lock(list.mutex);
  Chunk* chunk = &list.first;
  for (;;) {
    for (Slot& slot : chunk->slots) {
      if (!slot.in_use) {
        slot_ = &slot;
        break;
      }
    }
    if (slot_ != nullptr) {
      break;
    }
    Chunk* next = chunk->next.load(std::memory_order_relaxed);
    if (next == nullptr) {
      next = new Chunk();
      chunk->next.store(next, std::memory_order_release);
    }
    chunk = next;
  }
  if (name.size() > slot_->storage.size()) {
    slot_->storage.resize(name.size());
  }
  std::memcpy(slot_->storage.data(), name.data(), name.size());
  slot_->in_use = true;
  slot_->size.store(name.size(), std::memory_order_relaxed);
  slot_->text.store(slot_->storage.data(), std::memory_order_release);
}

RunningTestNote::~RunningTestNote() {
  if (slot_ == nullptr) {
    return;
  }
  const std::lock_guard lock(registry().mutex);
  slot_->text.store(nullptr, std::memory_order_release);
  slot_->in_use = false;
}

RunningTestNote::RunningTestNote(RunningTestNote&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)) {}

RunningTestNote& RunningTestNote::operator=(RunningTestNote&& other) noexcept {
  if (this != &other) {
    RunningTestNote discarded(std::move(*this));
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void RunningTestNote::keep() noexcept { slot_ = nullptr; }

bool claim_fatal_report() noexcept { return fatal_report_claimed.exchange(true); }

void report_fatal_signal(int signal_number) noexcept {
  const SignalText* text = nullptr;
  for (const SignalText& candidate : signal_texts) {
    if (candidate.number == signal_number) {
      text = &candidate;
    }
  }
  // A child that a test forked is not the run: its crash is its parent's to
  // see, through its wait status.
  if (text == nullptr || in_forked_child()) {
    return;
  }
  // Tests are looked for before the report is claimed: a fault outside any
  // test leaves the claim to a later one.
  const Registry* const list = made_registry.load(std::memory_order_acquire);
  if (list == nullptr) {
    return;  // no test has ever run
  }
  bool any = false;
  for (const Chunk* chunk = &list->first; chunk != nullptr && !any;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (const RunningTestNote::Slot& slot : chunk->slots) {
      any = any || slot.text.load(std::memory_order_acquire) != nullptr;
    }
  }
  if (!any || claim_fatal_report()) {
    return;
  }
  write_line_naming_running_tests(
      {"error: test process crashed by signal ", text->name, " (", text->description, ")"});
}

void write_line_naming_running_tests(std::initializer_list<std::string_view> head) noexcept {
  LineWriter line;
  for (const std::string_view piece : head) {
    line.add(piece);
  }
  const Registry* const list = made_registry.load(std::memory_order_acquire);
  bool first = true;
  for (const Chunk* chunk = list == nullptr ? nullptr : &list->first; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (const RunningTestNote::Slot& slot : chunk->slots) {
      const char* name = slot.text.load(std::memory_order_acquire);
      if (name == nullptr) {
        continue;
      }
      line.add(first ? " while running: " : ", ");
      first = false;
      line.add(std::string_view(name, slot.size.load(std::memory_order_relaxed)));
    }
  }
  line.add("\n");
  line.flush();
}

void install_if_default(int signal_number, void (*handler)(int, siginfo_t*, void*)) noexcept {
  // Installed and the previous disposition read in one call; one that was
  // not the default is put back at once. These signals come from faults and
  // aborts of the process itself, which nothing raises between the two calls.
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (sigaction(signal_number, &action, &previous) != 0) {
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) {
    sigaction(signal_number, &previous, nullptr);
  }
}

void end_by_signal(int signal_number) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  // Blocked while its handler runs: delivered, with its default handling,
  // as soon as the handler returns. A fault raised by an instruction would
  // also come back when the instruction runs again.
  raise(signal_number);
}

void install_crash_report() {
  install_if_default(SIGFPE, crash_handler);
  install_if_default(SIGILL, crash_handler);
  install_if_default(SIGABRT, crash_handler);
}

}  // namespace quelt::platform
