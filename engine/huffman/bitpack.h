// bitpack.h - packing the codes of input bytes into payload bits, MSB first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/memory.h"

// The code texts of all byte values, in the form the codes stage hands on.
struct code_table {
  std::array<std::string, 256> text;  // empty for a byte value without a code
};

// The packer collects codes in an accumulator of kAccBits bits and stores
// its whole bytes after each group of codes, which leaves at most
// kMaxPending bits in it: a group may add up to kStoreBits bits.
inline constexpr int kAccBits = 64;
inline constexpr int kMaxPending = 7;
inline constexpr int kStoreBits = kAccBits - kMaxPending;
static_assert(kStoreBits == 57);

// The longest code the packer takes: one group may be a single code. The
// codes of an input of less than 2^31 bytes are far shorter (bitpack.cpp
// asserts it).
inline constexpr int kMaxCodeBits = kStoreBits;

// Where packed bits go. Between calls the pending bits, the last 0 to
// kMaxPending bits packed, wait in acc; every bit before them is in the
// bytes before out.
struct bit_cursor {
  std::uint8_t* out = nullptr;  // the next whole byte goes here
  std::uint64_t acc = 0;        // the pending bits are its nbits low bits
  unsigned nbits = 0;           // 0 to kMaxPending
};

// The codes of all byte values, in the forms the packing loops read.
class BitPacker {
 public:
  // Takes codes of up to kMaxCodeBits bits (a longer one throws
  // std::length_error). With pairs, a table of the codes of every two
  // bytes is built too (512 KiB, a fraction of a millisecond), so that one
  // lookup packs two bytes when codes are up to kStoreBits / 2 bits long.
  //
  // build says how the loops run: built for the processor at hand (the
  // shifts of BMI2 where it has them, see cpu_features.h), or for any, which
  // the tests run as well.
  enum class build { best, plain };
  BitPacker(const code_table& codes, bool pairs, build form = build::best);

  // Packs the codes of in[0 .. n) after the bits at c. c.out must have room
  // for MaxBytes(n) bytes. A byte value without a code throws
  // engine::DataError; c is then no longer meaningful.
  void Pack(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;

  // The room Pack needs for n bytes: n longest codes, the pending bits and
  // the overrun of an 8-byte store.
  std::size_t MaxBytes(std::size_t n) const {
    return (n * static_cast<std::size_t>(longest_) + kMaxPending) / 8 + 8;
  }
  int longest() const { return longest_; }

  // Stores the pending bits of c as a last, partial byte at c.out (its
  // low bits 0) and returns the number of bits packed from `start` on.
  static std::uint64_t EndBits(const std::uint8_t* start, bit_cursor& c);

 private:
  template <bool may_split>
  void PackPairs(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;
  template <bool may_split>
  void PackPairsPlain(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;
  template <bool may_split>
  void PackPairsBmi2(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;
  template <bool may_split>
  void PairLoop(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;
  void PackSingles(const std::uint8_t* in, std::size_t n, bit_cursor& c) const;

  // An entry holds a code in its high bits and the code's length in its
  // low kLengthBits bits; 0 for a byte value (or a pair) without a code.
  static constexpr int kLengthBits = 6;
  static_assert((1 << kLengthBits) > kMaxCodeBits && kMaxCodeBits + kLengthBits <= 64);
  static_assert(2 * (kStoreBits / 2) + kLengthBits <= 64, "a pair entry holds two codes");

  std::array<std::uint64_t, 256> single_{};
  // Entry a + 256 * b: the code of a followed by that of b, in its low
  // bits, and apart from it that code's length, 0 for a pair without one.
  // Only with pairs and codes of up to kStoreBits / 2 bits. Apart, the
  // loop loads the length where one entry of both took an `and` and a
  // shift per pair (the loop is bound by its ALU operations: 100 MiB of
  // text packed in 0.97 of the time).
  platform::Pages pair_pages_;              // the pair tables' memory: the codes, then the lengths
  std::uint64_t* pair_ = nullptr;           // the table of every two bytes' codes, or none
  std::uint8_t* pair_length_ = nullptr;     // their lengths
  int longest_ = 0;
  bool bmi2_ = false;                          // the loops built for BMI2 run
  bool byte_codes_ = false;                    // every byte value has a code of 8 bits
  std::array<std::uint8_t, 256> byte_code_{};  // then, the byte each value packs into
};
