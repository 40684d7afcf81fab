// histogram.h - how often each byte value occurs in runs of bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/huffman/byte_order.h"

// Counts of the 256 byte values, in four tables: runs of one byte value
// would otherwise make each increment wait for the one before. Each table
// entry is 32 bits, so one histogram takes at most 2^32 - 1 bytes of one
// value: a file of under 2^31 bytes always fits.
class byte_histogram {
 public:
  // Sixteen bytes a step, as four 32-bit words, the next step's first word
  // loaded before this step's counting (about 6% faster than 64-bit words
  // here).
  void Add(const std::uint8_t* data, std::size_t length) {
    std::size_t i = 0;
    if (length >= 20) {
      std::uint32_t next = byte_order::LoadLE32(data);
      for (; i + 20 <= length; i += 16) {
        const std::uint32_t w0 = next;
        const std::uint32_t w1 = byte_order::LoadLE32(data + i + 4);
        const std::uint32_t w2 = byte_order::LoadLE32(data + i + 8);
        const std::uint32_t w3 = byte_order::LoadLE32(data + i + 12);
        next = byte_order::LoadLE32(data + i + 16);
        AddWord(w0);
        AddWord(w1);
        AddWord(w2);
        AddWord(w3);
      }
    }
    for (; i < length; ++i) ++table_[0][data[i]];
  }
  std::uint32_t Count(int b) const { return table_[0][b] + table_[1][b] + table_[2][b] + table_[3][b]; }
  // Adds every count of this histogram to sums.
  template <class Sum>
  void AddTo(std::array<Sum, 256>& sums) const {
    AddTo(sums.data());
  }
  // The same into 256 sums at sums.
  template <class Sum>
  void AddTo(Sum* sums) const {
    for (int b = 0; b < 256; ++b) sums[b] += static_cast<Sum>(Count(b));
  }

 private:
  void AddWord(std::uint32_t word) {
    ++table_[0][word & 0xFF];
    ++table_[1][(word >> 8) & 0xFF];
    ++table_[2][(word >> 16) & 0xFF];
    ++table_[3][word >> 24];
  }


  std::array<std::array<std::uint32_t, 256>, 4> table_{};
};
