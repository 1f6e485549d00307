// A process exit from inside a run: a test (or a thread it started) that
// calls exit() or quick_exit() would end the process in the middle of its
// reports, with the status it chose. While a watch lasts such a call does
// not end the process: it is recorded, and the thread that made it waits
// for the run loop, which notices the call as it notices a stop signal,
// closes its reports and ends the process itself. _exit() and a kill cannot
// be seen this way. In a child that a test forked, exit() ends the child as
// usual (forked_child.hpp).
#pragma once

#include <optional>
#include <string>

namespace quelt::platform {

// How the process was asked to end.
struct ExitCall {
  bool quick = false;  // quick_exit, whose handlers learn no status
  int status = 0;      // exit's status
};

// "exit(3)" or "quick_exit".
std::string describe(const ExitCall& call);

class ExitWatch {
 public:
  // Watches on behalf of the calling thread (the run loop's).
  ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  // The calls to exit() that come after let the process end as usual.
  ~ExitWatch();

  // The first exit call made while a watch lasted.
  [[nodiscard]] static std::optional<ExitCall> called() noexcept;

  // What an exit call on the watching thread itself does, while it runs a
  // test there: it cannot wait for itself, so `handler` is called on it and
  // must end the process. Null (the default): such a call ends the process
  // as usual.
  using OwnThreadExit = void (*)(const ExitCall& call, void* context);
  static void set_own_thread_exit(OwnThreadExit handler, void* context) noexcept;
};

}  // namespace quelt::platform
