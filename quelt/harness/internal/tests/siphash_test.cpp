/*
 * Checks the streaming SipHasher13 against a second, one-shot SipHash kept here. The reference is
 * first held to published SipHash-2-4 values; since its round counts are parameters, the same code
 * then runs as 1-3 and supplies the expected values for the hasher under test. Messages come from
 * counting_message(), whose neighbouring bytes differ, so that a swapped or lost byte shows.
 * Further tests cover input written in pieces, integer writes and a finish() midway.
 */
#include "quelt/harness/internal/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::harness::internal {
namespace {

// A plain one-shot SipHash-c-d, written straight from the published
// algorithm, so that the streaming hasher is checked against something
// built independently of it.
class ReferenceSipHash {
 public:
  // c rounds follow each 8-byte block and d rounds end the hash, so (2, 4) and (1, 3) select the
  // two variants used below.
  ReferenceSipHash(int c, int d) : c_(c), d_(d) {}

  // Sets all four state words from the key on each call, so one object can hash many messages in
  // turn. Whole 8-byte blocks go in first, then a last block that is absorbed even when no bytes
  // are left over.
  std::uint64_t operator()(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
    v0_ = k0 ^ 0x736f6d6570736575U;
    v1_ = k1 ^ 0x646f72616e646f6dU;
    v2_ = k0 ^ 0x6c7967656e657261U;
    v3_ = k1 ^ 0x7465646279746573U;
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
      absorb(little_endian(message.substr(at, 8)));
    }
    // At most 7 bytes remain, filling bits 0 to 55 and leaving the top byte for the length modulo
    // 256. For 300 bytes, whole is 296, 4 bytes remain and the top byte is 300 & 0xff = 44.
    std::uint64_t last = little_endian(message.substr(whole));
    last |= static_cast<std::uint64_t>(message.size() & 0xff) << 56;
    absorb(last);
    v2_ ^= 0xff;
    for (int i = 0; i < d_; ++i) {
      round();
    }
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // b must lie in 1..63: with 0 the right shift would be by 64, which is undefined for a 64-bit
  // value.
  static std::uint64_t rotate_left(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  // Takes at most 8 bytes, as a ninth would shift by 64. Absent bytes count as zero, so an empty
  // view gives 0, and 01 02 gives 0x0201. The step through unsigned char keeps bytes from 0x80 up
  // from being sign-extended over the higher bits.
  static std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
  }

  void round() {
    v0_ += v1_;
    v1_ = rotate_left(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotate_left(v0_, 32);
    v2_ += v3_;
    v3_ = rotate_left(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotate_left(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotate_left(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotate_left(v2_, 32);
  }

  // m enters v3 before the rounds and v0 after them. Both belong to the algorithm, so neither line
  // can move across the loop.
  void absorb(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < c_; ++i) {
      round();
    }
    v0_ ^= m;
  }

  int c_;
  int d_;
  std::uint64_t v0_ = 0;
  std::uint64_t v1_ = 0;
  std::uint64_t v2_ = 0;
  std::uint64_t v3_ = 0;
};

// The key 00 01 .. 0f as (k0, k1).
constexpr std::uint64_t paper_k0 = 0x0706050403020100U;
// Both halves are little-endian words: key byte 08 is the lowest byte here and 0f the highest.
constexpr std::uint64_t paper_k1 = 0x0f0e0d0c0b0a0908U;

// The bytes 00 01 .. (length - 1), cycling through 0..255.
std::string counting_message(std::size_t length) {
  std::string message(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    message[i] = static_cast<char>(static_cast<unsigned char>(i & 0xff));
  }
  return message;
}

TEST(SipHashReference, MatchesThePublishedSipHash24Vectors) {
  // SipHash-2-4 of the messages 00, 00 01, .. (the empty message first)
  // under the key 00 .. 0f, from the SipHash paper's test vectors.
  constexpr std::array<std::uint64_t, 64> expected = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
      0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
      0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
      0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
      0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
      0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
      0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
      0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
      0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
      0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
      0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
      0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
      0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
  };
  ReferenceSipHash sip24(2, 4);
  // The index is the message length, so 0 to 63 covers each remainder modulo 8 with zero to seven
  // whole blocks before it.
  for (std::size_t length = 0; length < expected.size(); ++length) {
    EXPECT_EQ(sip24(paper_k0, paper_k1, counting_message(length)), expected[length])
        << "message length " << length;
  }
}

TEST(SipHasher13, AgreesWithTheReferenceForEveryLengthAndKey) {
  ReferenceSipHash sip13(1, 3);
  const std::pair<std::uint64_t, std::uint64_t> keys[] = {
      {0, 0}, {paper_k0, paper_k1}, {~std::uint64_t{0}, 0x8000000000000001U}};
  for (const auto& [k0, k1] : keys) {
    // Past 256 bytes the length byte of the last block wraps.
    for (std::size_t length = 0; length <= 300; ++length) {
      const std::string message = counting_message(length);
      SipHasher13 hasher(k0, k1);
      hasher.write(message);
      EXPECT_EQ(hasher.finish(), sip13(k0, k1, message)) << "length " << length << ", k0 " << k0;
    }
  }
}

TEST(SipHasher13, WritingInPiecesEqualsWritingAtOnce) {
  const std::string message = counting_message(40);
  SipHasher13 whole;
  whole.write(message);
  const std::uint64_t expected = whole.finish();
  // Tries every pair of cut points, 861 for 40 bytes, with empty pieces where the cuts coincide or
  // sit at an end. A cut inside an 8-byte block makes the hasher carry a partial block into the
  // next write.
  for (std::size_t first = 0; first <= message.size(); ++first) {
    for (std::size_t second = first; second <= message.size(); ++second) {
      SipHasher13 pieces;
      pieces.write(std::string_view(message).substr(0, first));
      pieces.write(std::string_view(message).substr(first, second - first));
      pieces.write(std::string_view(message).substr(second));
      ASSERT_EQ(pieces.finish(), expected) << "split at " << first << " and " << second;
    }
  }
}

// A default hasher must match the key (0, 0). finish() is called after 3 bytes and again after 3 +
// 8 + 8 = 19, and the second value agrees only if the first call left the state as it was.
TEST(SipHasher13, WriteU64IsLittleEndianAndFinishLeavesTheHasherUsable) {
  ReferenceSipHash sip13(1, 3);
  SipHasher13 hasher;
  hasher.write("abc");
  const std::uint64_t after_abc = hasher.finish();
  EXPECT_EQ(after_abc, sip13(0, 0, "abc"));
  hasher.write_u64(0x0807060504030201U);
  hasher.write_u64(2);
  // The integer 2 arrives as byte 02, the last of the 12 in the literal, and the seven zeros
  // appended to it.
  EXPECT_EQ(hasher.finish(), sip13(0, 0,
                                   std::string("abc\x01\x02\x03\x04\x05\x06\x07\x08\x02", 12) +
                                       std::string(7, '\0')));
}

}  // namespace
}  // namespace quelt::harness::internal
