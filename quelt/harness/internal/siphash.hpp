// SipHash-1-3 (one compression round per 8-byte block, three finalization
// rounds) with a 128-bit key and a 64-bit result, as a streaming hasher: the
// result depends only on the concatenation of the bytes written, not on how
// they were split into writes. Internal to the harness; the run order's
// shuffle is built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelt::harness::internal {

class SipHasher13 {
 public:
  // The key (k0, k1): k0 is the key's first eight bytes read little-endian,
  // k1 the last eight. The default key is all zero.
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(std::string_view bytes) noexcept;
  // `value` as eight bytes, least significant first.
  void write_u64(std::uint64_t value) noexcept;

  // The hash of everything written so far; the hasher stays usable.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  struct State {
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;
  };

  State state_;
  std::uint64_t tail_ = 0;       // bytes not yet compressed, little-endian
  std::size_t tail_length_ = 0;  // 0 to 7
  std::uint64_t length_ = 0;     // bytes written in all, modulo 2^64
};

}  // namespace quelt::harness::internal
