/*
 * Holds each thread's capture target and the locked buffer behind it.
 */
#include "platform/output_capture.hpp"

namespace quelt::platform {
namespace {
thread_local std::shared_ptr<CaptureBuffer> capture_target;
}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  bytes_.append(bytes);
}

std::string CaptureBuffer::contents() const {
  const std::lock_guard lock(mutex_);
  // Copied before the lock is released, so later appends cannot touch the caller's text.
  return bytes_;
}

const std::shared_ptr<CaptureBuffer>& current_capture() noexcept { return capture_target; }

std::shared_ptr<CaptureBuffer> set_current_capture(std::shared_ptr<CaptureBuffer> buffer) noexcept {
  // After the swap the parameter holds the previous target.
  capture_target.swap(buffer);
  return buffer;
}

}  // namespace quelt::platform
