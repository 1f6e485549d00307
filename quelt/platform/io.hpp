// Raw writes to a file descriptor, for the few places that must not go
// through buffered streams: the panic report, the stack-overflow message
// and the report's own output.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelt::platform {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. On a
// non-blocking descriptor that is full (EAGAIN) it waits until the
// descriptor is writable and goes on. Returns 0, or the errno of the write
// (or wait) that failed. Async-signal-safe.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace quelt::platform
