/*
 * Starts a thread for a handed-over body and, when it is joined, turns a panic on that thread into
 * one at the joining caller. The body sits in a shared owner held by the thread's closure, while
 * the returned handle owns the State; a null state_ means joined or moved from.
 */
#include "quelt/harness/authoring/test_thread.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quelt/platform/thread_identity.hpp"

namespace quelt {

struct JoinHandle::State {
  platform::Thread thread;
};

namespace {

// Owns a ThreadBody: frees it when the last copy goes.
struct OwnedBody {
  explicit OwnedBody(ThreadBody handed_over) : body(handed_over) {}
  OwnedBody(const OwnedBody&) = delete;
  OwnedBody& operator=(const OwnedBody&) = delete;
  ~OwnedBody() { body.destroy(body.context); }
  ThreadBody body;
};

}  // namespace

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    delete state_;  // detaches a thread not joined
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

JoinHandle::~JoinHandle() { delete state_; }

bool JoinHandle::join_and_check() {
  if (state_ == nullptr) {
    return false;
  }
  const bool panicked = state_->thread.join().panicked;
  delete state_;
  state_ = nullptr;
  return panicked;
}

void JoinHandle::join_at(const harness::assertions::Site& site) {
  // Checked first, since join_and_check returns false both for a joined handle and for a thread
  // that did not panic.
  if (state_ == nullptr) {
    harness::assertions::panic_at("the thread was joined already", site);
  }
  if (join_and_check()) {
    harness::assertions::panic_at("a thread spawned by the test panicked", site);
  }
}

JoinHandle spawn_at(ThreadBody body, const harness::assertions::Site& site) {
  auto owned = std::make_shared<OwnedBody>(body);
  platform::SpawnResult started =
      platform::spawn_thread({}, [owned] { owned->body.run(owned->body.context); });
  if (!started.thread) {
    // Gives up this function's share of the body before the panic starts to unwind.
    owned.reset();
    harness::assertions::panic_at(
        std::string("failed to spawn thread: ") + std::strerror(started.error), site);
  }
  return JoinHandle(new JoinHandle::State{std::move(*started.thread)});
}

}  // namespace quelt
