// histogram.h - how often each byte value occurs in runs of bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/huffman/byte_order.h"

// Counts of the 256 byte values. Each count is 32 bits, so one histogram
// takes at most 2^32 - 1 bytes of one value: a file of under 2^31 bytes
// always fits.
//
// Each increment is a load and a store, and the stores set the pace. Runs
// of kPairRun bytes and more are counted two bytes at a time, in a table of
// the 65536 byte pairs: half the stores, and the byte counts follow from the
// pairs' once at the end (text counted in two thirds of the time, programs
// in four fifths, a run of one byte in half). Where the bytes take most of
// the pairs' table (compressed data), it outgrows the first-level cache and
// the pairs run slower than the bytes: a histogram whose first run of pairs
// used more than kMostPairs of them counts bytes from then on. Shorter runs,
// and those after, go to four tables of bytes (runs of one byte value
// would otherwise make each increment wait for the one before).
class byte_histogram {
 public:
  static constexpr std::size_t kPairRun = 4096;
  static constexpr std::size_t kMostPairs = 65536 / 4;
  static constexpr std::size_t kPairs = 65536;

  byte_histogram() = default;
  // Counts its pairs, if any, in pairs (kPairs counts, every one 0), which
  // the caller keeps for the histogram's life, instead of a table of its
  // own: several histograms' tables in one piece of memory.
  explicit byte_histogram(std::uint32_t* pairs) : given_pairs_(pairs) {}

  void Add(const std::uint8_t* data, std::size_t length) {
    sums_ready_ = false;
    if (length >= kPairRun && !bytes_only_) {
      AddPairs(data, length);
    } else {
      AddBytes(data, length);
    }
  }
  std::uint32_t Count(int b) const {
    if (!sums_ready_) Sum();
    return sums_[static_cast<std::size_t>(b)];
  }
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
  // Sixteen bytes a step, as four 32-bit words, the next step's first word
  // loaded before this step's counting (about 6% faster than 64-bit words
  // here).
  void AddBytes(const std::uint8_t* data, std::size_t length) {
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
  void AddWord(std::uint32_t word) {
    ++table_[0][word & 0xFF];
    ++table_[1][(word >> 8) & 0xFF];
    ++table_[2][(word >> 16) & 0xFF];
    ++table_[3][word >> 24];
  }

  // Pair a + 256 * b counts byte a followed by byte b at an even offset of
  // a run; eight pairs from two 64-bit words a step, the rest as bytes.
  void AddPairs(const std::uint8_t* data, std::size_t length) {
    const bool first = pairs_ == nullptr;
    if (first) {
      if (given_pairs_ == nullptr) {
        own_pairs_.reset(new std::uint32_t[kPairs]());
        pairs_ = own_pairs_.get();
      } else {
        pairs_ = given_pairs_;
      }
    }
    std::uint32_t* const pairs = pairs_;
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
      const std::uint64_t w0 = byte_order::LoadLE64(data + i);
      const std::uint64_t w1 = byte_order::LoadLE64(data + i + 8);
      ++pairs[w0 & 0xFFFF];
      ++pairs[(w0 >> 16) & 0xFFFF];
      ++pairs[(w0 >> 32) & 0xFFFF];
      ++pairs[w0 >> 48];
      ++pairs[w1 & 0xFFFF];
      ++pairs[(w1 >> 16) & 0xFFFF];
      ++pairs[(w1 >> 32) & 0xFFFF];
      ++pairs[w1 >> 48];
    }
    AddBytes(data + i, length - i);
    if (first) {
      std::size_t used = 0;
      for (std::size_t p = 0; p < kPairs; ++p) used += pairs[p] != 0;
      bytes_only_ = used > kMostPairs;
    }
  }

  // The counts of the bytes' tables and the pairs', into sums_.
  void Sum() const {
    for (std::size_t b = 0; b < 256; ++b) sums_[b] = table_[0][b] + table_[1][b] + table_[2][b] + table_[3][b];
    if (pairs_ != nullptr) {
      const std::uint32_t* const pairs = pairs_;
      for (std::size_t second = 0; second < 256; ++second) {
        const std::uint32_t* const row = pairs + 256 * second;
        std::uint32_t as_second = 0;
        for (std::size_t first = 0; first < 256; ++first) {
          sums_[first] += row[first];
          as_second += row[first];
        }
        sums_[second] += as_second;
      }
    }
    sums_ready_ = true;
  }

  std::array<std::array<std::uint32_t, 256>, 4> table_{};
  std::uint32_t* given_pairs_ = nullptr;          // the caller's table for the pairs, or none
  std::unique_ptr<std::uint32_t[]> own_pairs_;  // else its own
  std::uint32_t* pairs_ = nullptr;              // kPairs pair counts, once a run of pairs has been counted
  bool bytes_only_ = false;                 // the pairs' table is too large a share of the cache
  mutable std::array<std::uint32_t, 256> sums_{};
  mutable bool sums_ready_ = true;
};
