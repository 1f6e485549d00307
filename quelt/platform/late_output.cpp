#include "quelt/platform/late_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"

namespace quelt::platform {
namespace {

// Under the lock: where the report stands and what waits for it. The
// length is atomic for the fatal handlers, which read without the lock.
// Recursive: a run stopped while the run loop's thread runs a test closes
// its report from the stop signal's handler, which may interrupt a thread
// that holds the lock.
std::recursive_mutex mutex;
bool report_at_line_start = true;
constexpr std::size_t waiting_capacity = 64 * 1024;
char waiting_bytes[waiting_capacity];
std::atomic<std::size_t> waiting_length{0};

// With the lock held.
void write_waiting_locked() noexcept {
  const std::size_t length = waiting_length.exchange(0, std::memory_order_acq_rel);
  if (length != 0) {
    (void)write_all(STDERR_FILENO, std::string_view(waiting_bytes, length));
  }
}

}  // namespace

int write_report_piece(int fd, std::string_view bytes) noexcept {
  const std::lock_guard lock(mutex);
  const int error = write_all(fd, bytes);
  if (!bytes.empty()) {
    report_at_line_start = bytes.back() == '\n';
  }
  if (report_at_line_start) {
    write_waiting_locked();
  }
  return error;
}

void write_late_output(std::string_view bytes) noexcept {
  const std::lock_guard lock(mutex);
  const std::size_t length = waiting_length.load(std::memory_order_relaxed);
  if (!report_at_line_start && bytes.size() <= waiting_capacity - length) {
    std::memcpy(waiting_bytes + length, bytes.data(), bytes.size());
    waiting_length.store(length + bytes.size(), std::memory_order_release);
    return;
  }
  write_waiting_locked();
  (void)write_all(STDERR_FILENO, bytes);
}

bool late_output_waiting() noexcept { return waiting_length.load(std::memory_order_acquire) != 0; }

void write_late_output_at_abnormal_end() noexcept {
  if (in_forked_child()) {
    return;  // what waits is the parent's to write
  }
  const std::size_t length = waiting_length.exchange(0, std::memory_order_acq_rel);
  if (length != 0) {
    (void)write_all(STDERR_FILENO, std::string_view(waiting_bytes, length));
  }
}

}  // namespace quelt::platform
