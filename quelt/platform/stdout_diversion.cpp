#include "quelt/platform/stdout_diversion.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/late_output.hpp"

namespace quelt::platform {

struct StdoutDiversion::State {
  int report_fd = -1;  // the real standard output
  int pipe_read = -1;  // ToRunningTest: what reaches descriptor 1
  int wake = -1;       // ToRunningTest: tells the reader to finish
  std::thread reader;

  // Under the lock: the open scopes' buffers, and every read of the pipe,
  // so that a closing scope sees everything written before it closed.
  std::mutex mutex;
  std::vector<std::shared_ptr<CaptureBuffer>> scopes;
  char chunk[64 * 1024];

  // Reads everything pending and hands it on. With the lock held.
  // Returns false once every writer has closed the pipe.
  bool drain_locked() noexcept {
    for (;;) {
      const ssize_t got = ::read(pipe_read, chunk, sizeof chunk);
      if (got == 0) {
        return false;
      }
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      hand_on(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
  }

  void hand_on(std::string_view bytes) noexcept {
    if (scopes.size() == 1) {
      try {
        scopes.front()->append(bytes);
        return;
      } catch (...) {
        // A buffer that cannot grow: the bytes still go somewhere.
      }
    }
    (void)write_all(STDERR_FILENO, bytes);
  }

  void read_until_woken() noexcept {
    pollfd watched[2] = {{pipe_read, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      const bool woken = (watched[1].revents & POLLIN) != 0;
      if (watched[0].revents != 0) {
        const std::lock_guard lock(mutex);
        if (!drain_locked()) {
          watched[0].fd = -1;  // every writer has gone: only the wake is left
        }
      }
      if (woken) {
        return;
      }
    }
  }
};

namespace {

std::atomic<StdoutDiversion::State*> active{nullptr};
// The state of a diversion whose run's threads went on after it: it stays
// until the process ends.
std::atomic<StdoutDiversion::State*> outliving{nullptr};

void close_if_open(int fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
  }
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StdoutDiversion::StdoutDiversion(Mode mode) {
  auto state = std::make_unique<State>();
  // What stdio holds for standard output still belongs there.
  std::fflush(stdout);
  state->report_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (state->report_fd < 0) {
    fail("failed to keep standard output for the report");
  }
  int pipe_write = -1;
  if (mode == Mode::ToRunningTest) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      state->pipe_read = ends[0];
      pipe_write = ends[1];
      state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (state->wake < 0 || ::fcntl(state->pipe_read, F_SETFL, O_NONBLOCK) != 0) {
        close_if_open(state->wake);
        close_if_open(ends[0]);
        close_if_open(ends[1]);
        state->wake = state->pipe_read = pipe_write = -1;
      }
    }
    if (state->pipe_read >= 0) {
      try {
        State* const reading = state.get();
        state->reader = std::thread([reading] { reading->read_until_woken(); });
      } catch (const std::system_error&) {
        // No thread for the reader: every stray byte goes to standard error.
        close_if_open(state->wake);
        close_if_open(state->pipe_read);
        close_if_open(pipe_write);
        state->wake = state->pipe_read = pipe_write = -1;
      }
    }
  }
  const int source = pipe_write >= 0 ? pipe_write : STDERR_FILENO;
  if (::dup2(source, STDOUT_FILENO) < 0) {
    const int error = errno;
    if (state->reader.joinable()) {
      (void)::eventfd_write(state->wake, 1);
      state->reader.join();
    }
    close_if_open(pipe_write);
    close_if_open(state->pipe_read);
    close_if_open(state->wake);
    close_if_open(state->report_fd);
    errno = error;
    fail("failed to divert standard output");
  }
  close_if_open(pipe_write);
  state_ = state.release();
  active.store(state_, std::memory_order_release);
}

StdoutDiversion::~StdoutDiversion() {
  if (state_ == nullptr) {
    return;
  }
  std::fflush(stdout);
  // Descriptor 1 leads to the real output again, or to standard error; the
  // pipe's last writer in this process is gone with it.
  (void)::dup2(end_on_standard_error_ ? STDERR_FILENO : state_->report_fd, STDOUT_FILENO);
  active.store(nullptr, std::memory_order_release);
  if (end_on_standard_error_) {
    // Threads of the run go on: the reader stays, for what their children
    // still write into the pipe, and so does the state, which it uses.
    // What is in the pipe now goes out before the process can end.
    if (state_->pipe_read >= 0) {
      const std::lock_guard lock(state_->mutex);
      (void)state_->drain_locked();
    }
    outliving.store(state_, std::memory_order_release);
    return;
  }
  if (state_->reader.joinable()) {
    (void)::eventfd_write(state_->wake, 1);
    state_->reader.join();
    const std::lock_guard lock(state_->mutex);
    (void)state_->drain_locked();
  }
  close_if_open(state_->pipe_read);
  close_if_open(state_->wake);
  close_if_open(state_->report_fd);
  delete state_;
}

void StdoutDiversion::end_on_standard_error() noexcept { end_on_standard_error_ = true; }

int report_descriptor() noexcept {
  const StdoutDiversion::State* const state = active.load(std::memory_order_acquire);
  return state != nullptr ? state->report_fd : STDOUT_FILENO;
}

namespace {

// The held bytes are [0, held_length) of held_bytes. held_length is set only
// by compare-and-exchange, so that the run loop's thread and a handler never
// both take the same bytes; `taken` marks them as written by a handler.
constexpr std::size_t held_capacity = 8192;
char held_bytes[held_capacity];
constexpr std::size_t taken = static_cast<std::size_t>(-1);
std::atomic<std::size_t> held_length{0};
bool held = false;  // only the run loop's thread reads and writes it

}  // namespace

void HeldReport::hold() noexcept { held = true; }

bool HeldReport::holding() noexcept { return held; }

bool HeldReport::add(std::string_view bytes) noexcept {
  std::size_t length = held_length.load(std::memory_order_acquire);
  if (length == taken) {
    return true;  // a handler is ending the process
  }
  if (bytes.size() > held_capacity - length) {
    return false;
  }
  std::memcpy(held_bytes + length, bytes.data(), bytes.size());
  (void)held_length.compare_exchange_strong(length, length + bytes.size(),
                                            std::memory_order_acq_rel);
  return true;
}

int HeldReport::release() noexcept {
  held = false;
  std::size_t length = held_length.load(std::memory_order_acquire);
  if (length == 0 || length == taken ||
      !held_length.compare_exchange_strong(length, 0, std::memory_order_acq_rel)) {
    return 0;
  }
  return write_report_piece(report_descriptor(), std::string_view(held_bytes, length));
}

void HeldReport::write_at_abnormal_end() noexcept {
  if (in_forked_child()) {
    return;  // the report is the parent's
  }
  const std::size_t length = held_length.exchange(taken, std::memory_order_acq_rel);
  if (length != 0 && length != taken) {
    (void)write_all(report_descriptor(), std::string_view(held_bytes, length));
  }
  write_late_output_at_abnormal_end();
}

int plain_output_descriptor() noexcept {
  return active.load(std::memory_order_acquire) != nullptr ? STDERR_FILENO : STDOUT_FILENO;
}

StrayOutputScope::StrayOutputScope(std::shared_ptr<CaptureBuffer> buffer) {
  StdoutDiversion::State* const state = active.load(std::memory_order_acquire);
  if (state == nullptr || state->pipe_read < 0 || !buffer) {
    return;
  }
  const std::lock_guard lock(state->mutex);
  state->scopes.push_back(buffer);
  buffer_ = std::move(buffer);
}

StrayOutputScope::~StrayOutputScope() {
  if (!buffer_) {
    return;
  }
  // The diversion outlives every scope: it is destroyed only after the
  // run's tests have ended, and kept while abandoned ones run.
  StdoutDiversion::State* const state = active.load(std::memory_order_acquire);
  if (state == nullptr) {
    return;
  }
  const std::lock_guard lock(state->mutex);
  (void)state->drain_locked();
  const auto open = std::find(state->scopes.begin(), state->scopes.end(), buffer_);
  if (open != state->scopes.end()) {
    state->scopes.erase(open);
  }
}

}  // namespace quelt::platform
