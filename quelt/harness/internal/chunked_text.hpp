// Text of unbounded size (a test's captured output in a report) handed on
// in pieces of bounded size, so that a report never holds a whole escaped
// copy of it. Internal to the harness.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quelt::harness::internal {

// Receives the pieces of a text in order. Each call may throw (a failed
// write), which ends the text there.
using TextSink = std::function<void(std::string_view)>;

// Collects appended text and hands it to the sink whenever at least
// `chunk_size` bytes have gathered, and the rest at flush(). A text shorter
// than `chunk_size` therefore reaches the sink in one piece.
class ChunkedText {
 public:
  static constexpr std::size_t default_chunk_size = 64 * 1024;

  explicit ChunkedText(TextSink sink, std::size_t chunk_size = default_chunk_size)
      : sink_(std::move(sink)), chunk_size_(chunk_size) {
    buffer_.reserve(chunk_size_ + 64);
  }
  ChunkedText(const ChunkedText&) = delete;
  ChunkedText& operator=(const ChunkedText&) = delete;

  void append(std::string_view text) {
    buffer_.append(text);
    hand_on_when_full();
  }
  void append(char c) {
    buffer_.push_back(c);
    hand_on_when_full();
  }

  // Hands on what has gathered, if anything.
  void flush() {
    if (!buffer_.empty()) {
      sink_(buffer_);
      buffer_.clear();
    }
  }

 private:
  void hand_on_when_full() {
    if (buffer_.size() >= chunk_size_) {
      flush();
    }
  }

  TextSink sink_;
  std::size_t chunk_size_;
  std::string buffer_;
};

}  // namespace quelt::harness::internal
