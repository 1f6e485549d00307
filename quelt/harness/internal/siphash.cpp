/*
 * Computes a keyed 64-bit hash over a stream of bytes. Writes gather bytes in a tail and mix each
 * full block of eight into four state words; finishing mixes in one last block and folds the four
 * words into one. The tail carries over between writes, so a block may span several of them.
 */
#include "quelt/harness/internal/siphash.hpp"

#include <bit>

namespace quelt::harness::internal {
namespace {

constexpr int compression_rounds = 1;
constexpr int finalization_rounds = 3;

template <class State>
void sip_round(State& s) noexcept {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

template <class State>
void compress(State& s, std::uint64_t block) noexcept {
  s.v3 ^= block;
  for (int round = 0; round < compression_rounds; ++round) {
    sip_round(s);
  }
  s.v0 ^= block;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : state_{k0 ^ 0x736f6d6570736575U, k1 ^ 0x646f72616e646f6dU, k0 ^ 0x6c7967656e657261U,
             k1 ^ 0x7465646279746573U} {}

void SipHasher13::write(std::string_view bytes) noexcept {
  length_ += bytes.size();
  for (const char c : bytes) {
    // Bytes fill the tail from the low end: 0x61 and then 0x62 give 0x6261. The cast keeps bytes
    // above 0x7f from turning negative where char is signed.
    tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * tail_length_);
    if (++tail_length_ == 8) {
      compress(state_, tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
}

void SipHasher13::write_u64(std::uint64_t value) noexcept {
  char bytes[8];
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  }
  write(std::string_view(bytes, sizeof bytes));
}

// At most seven bytes are pending here, so the top byte is free for the length. The rounds run on
// a copy of the state, which lets later writes go on from the unfinished one.
std::uint64_t SipHasher13::finish() const noexcept {
  // The last block carries the length's low byte on top of the tail.
  const std::uint64_t last = (length_ << 56) | tail_;
  State s = state_;
  compress(s, last);
  s.v2 ^= 0xff;
  for (int round = 0; round < finalization_rounds; ++round) {
    sip_round(s);
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quelt::harness::internal
