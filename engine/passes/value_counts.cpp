// value_counts.cpp - counting the byte values of decoded values
#include "engine/passes/value_counts.h"

#include "engine/huffman/byte_order.h"

namespace decoding {

// In four tables, so that runs of one value do not make each increment
// wait for the one before; not in byte_histogram's pairs, whose table of
// 65536 costs more to clear and sum than a chunk's values take to count
// (100 MB of "\x01" + "abcdefgh" x N, hfn test on every core, 9
// interleaved rounds: 0.52 s of processor time against 0.57).
void CountValues(const std::uint8_t* p, std::size_t n, std::int64_t sign, value_counts& counts) {
  std::uint32_t tables[4][256] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = byte_order::LoadLE64(p + i);
    ++tables[0][w & 0xFF];
    ++tables[1][(w >> 8) & 0xFF];
    ++tables[2][(w >> 16) & 0xFF];
    ++tables[3][(w >> 24) & 0xFF];
    ++tables[0][(w >> 32) & 0xFF];
    ++tables[1][(w >> 40) & 0xFF];
    ++tables[2][(w >> 48) & 0xFF];
    ++tables[3][w >> 56];
  }
  for (; i < n; ++i) ++tables[0][p[i]];
  for (std::size_t v = 0; v < 256; ++v) {
    const std::uint64_t count = std::uint64_t{tables[0][v]} + tables[1][v] + tables[2][v] + tables[3][v];
    counts[v] += sign * static_cast<std::int64_t>(count);
  }
}

}  // namespace decoding
