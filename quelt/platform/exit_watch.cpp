#include "quelt/platform/exit_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "quelt/platform/forked_child.hpp"

namespace quelt::platform {
namespace {

std::atomic<bool> armed{false};
std::atomic<pthread_t> watcher{};
std::atomic<bool> claimed{false};   // by the first call
std::atomic<bool> recorded{false};  // once its details are stored
std::atomic<bool> record_quick{false};
std::atomic<int> record_status{0};
std::atomic<ExitWatch::OwnThreadExit> own_thread_exit{nullptr};
std::atomic<void*> own_thread_context{nullptr};

void on_exit_call(const ExitCall& call) {
  // A child forked by a test ends as any process would.
  if (!armed.load(std::memory_order_acquire) || in_forked_child()) {
    return;
  }
  if (!claimed.exchange(true)) {
    record_quick.store(call.quick);
    record_status.store(call.status);
    recorded.store(true);
  }
  if (pthread_equal(pthread_self(), watcher.load()) != 0) {
    if (const ExitWatch::OwnThreadExit handler = own_thread_exit.load()) {
      handler(call, own_thread_context.load());
    }
    return;
  }
  // The run loop ends the process once its reports are closed; until then
  // this thread goes no further into the exit.
  for (;;) {
    ::pause();
  }
}

void exit_handler(int status, void* /*unused*/) { on_exit_call(ExitCall{false, status}); }

void quick_exit_handler() { on_exit_call(ExitCall{true, 0}); }

}  // namespace

std::string describe(const ExitCall& call) {
  return call.quick ? std::string("quick_exit") : "exit(" + std::to_string(call.status) + ")";
}

ExitWatch::ExitWatch() {
  // Handlers run in the reverse order of registration: registered now, the
  // handler runs before those of the process's start-up (static
  // destructors), which must not run while tests still do.
  (void)::on_exit(exit_handler, nullptr);
  (void)std::at_quick_exit(quick_exit_handler);
  claimed.store(false);
  recorded.store(false);
  watcher.store(pthread_self());
  armed.store(true, std::memory_order_release);
}

ExitWatch::~ExitWatch() {
  armed.store(false, std::memory_order_release);
  set_own_thread_exit(nullptr, nullptr);
}

std::optional<ExitCall> ExitWatch::called() noexcept {
  if (!recorded.load()) {
    return std::nullopt;
  }
  return ExitCall{record_quick.load(), record_status.load()};
}

void ExitWatch::set_own_thread_exit(OwnThreadExit handler, void* context) noexcept {
  own_thread_context.store(context);
  own_thread_exit.store(handler);
}

}  // namespace quelt::platform
