// decode_table.h - the decoding table of a tree and the walk over payload
// bytes through it, in memory
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/huffman/byte_order.h"
#include "engine/huffman/cells.h"

// The most values one payload byte can yield: eight 1-bit codes.
inline constexpr std::size_t kMaxYield = 8;
// Room for the values of length payload bytes: every step stores a whole
// 8-byte word, up to 8 bytes past the last value.
constexpr std::size_t OutRoom(std::size_t length) { return kMaxYield * length + 8; }

// The decoding table. A walk position is a merged node of the tree (or the
// root cell of a one-cell tree), numbered in the order of a walk from the
// root, 0 being the root; a tree over at most 256 cells has at most 255
// merged nodes, so a position fits a byte. Inside the walks a position is
// kept multiplied by 256, so that position | payload byte is the index of
// its entry. Each entry says what the eight bits of the payload byte do from
// that position, in three arrays:
//
//   next[e]     1 byte   the position the eight bits end at
//   count[e]    1 byte   how many values they yield, 0 to 8
//   values[e]   8 bytes  those values in order, the first in the low byte:
//
//       byte   7        6       5       4       3       2       1       0
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//            | v8 or  |  v7   |  v6   |  v5   |  v4   |  v3   |  v2   |  v1   |
//            | count  |       |       |       |       |       |       |       |
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//
// Eight values occur only where eight codes of 1 bit fit in the byte (the
// one-cell tree, or a tree whose shortest code has 1 bit). When no entry
// yields eight, byte 7 holds the count too (the count-in-word form), which
// saves a load per step. The shape follows from the walk: one step per
// payload byte needs every (position, byte) pair; 8 bytes hold the most a
// byte can yield and are stored with one unaligned store whatever the
// count; and next is kept apart in a table of single bytes, small enough to
// stay near the first-level cache, because it is the one value each step
// waits for.
class DecodeTable {
 public:
  explicit DecodeTable(const byte_jachejka* root);
  const std::uint8_t* next() const { return next_.data(); }
  const std::uint8_t* count() const { return count_.data(); }
  const std::uint64_t* values() const { return values_.data(); }
  std::size_t entries() const { return next_.size(); }
  // The most values one entry yields: 1 to kMaxYield.
  std::size_t max_yield() const { return max_yield_; }
  bool count_in_word() const { return count_in_word_; }
  // True when every code is 8 bits long: the walk never leaves the root, and
  // payload byte b stands for byte_value()[b].
  bool byte_wise() const { return byte_wise_; }
  const std::uint8_t* byte_value() const { return byte_value_.data(); }
  // The code length of byte value s, 0 when s has no cell in the tree.
  int length(std::uint8_t s) const { return length_[s]; }
  // The greatest common divisor of all code lengths: every code boundary of
  // the payload lies at a multiple of it.
  int length_gcd() const { return gcd_; }

  // The position a walk from the root reaches over the bits of b from bit
  // first (0: the most significant) to the last.
  std::size_t WalkFrom(std::uint8_t b, int first) const;

 private:
  void Number(const byte_jachejka* root);
  void Walk(std::size_t from, int value);

  std::vector<const byte_jachejka*> nodes_;
  std::unordered_map<const byte_jachejka*, std::uint8_t> index_;
  std::vector<std::uint8_t> next_;
  std::vector<std::uint8_t> count_;
  std::vector<std::uint64_t> values_;
  std::size_t max_yield_ = 0;
  bool count_in_word_ = false;
  bool byte_wise_ = false;
  std::array<std::uint8_t, 256> byte_value_{};
  std::array<int, 256> length_{};
  int gcd_ = 0;
};

// The table's arrays as plain pointers: stores of decoded bytes may alias
// anything, and would make the compiler load them again at every step.
struct decode_tables {
  explicit decode_tables(const DecodeTable& table) : next(table.next()), count(table.count()), values(table.values()) {}
  const std::uint8_t* next;
  const std::uint8_t* count;
  const std::uint64_t* values;
};

// One step of a walk: from position at (times 256) over payload byte b,
// storing the values it yields at out (8 bytes are stored), advancing out
// past them, and counting the entry's use. The checks need how often each
// value was decoded; counting entries (one per payload byte, off the path
// each step waits for) costs less than counting values, and the values
// follow from the entries once at the end.
template <bool kCountInWord>
inline void Step(const decode_tables& t, std::size_t& at, std::uint8_t b, std::uint8_t*& out, std::uint32_t* uses) {
  const std::size_t entry = at | b;
  ++uses[entry];
  at = std::size_t{t.next[entry]} << 8;
  const std::uint64_t values = t.values[entry];
  byte_order::StoreNative64(out, values);
  out += kCountInWord ? values >> 56 : t.count[entry];
}

// Decodes length payload bytes from walk position *position (times 256),
// storing the values at out (OutRoom(length) bytes) and counting the
// entries used in uses; returns how many values.
template <bool kCountInWord>
std::size_t DecodeBytes(const decode_tables& t, const std::uint8_t* in, std::size_t length, std::size_t* position,
                        std::uint8_t* out, std::uint32_t* uses) {
  std::size_t at = *position;
  std::uint8_t* end = out;
  for (std::size_t i = 0; i < length; ++i) Step<kCountInWord>(t, at, in[i], end, uses);
  *position = at;
  return static_cast<std::size_t>(end - out);
}

