// bytemap.h - turning bytes into bytes through a 256-entry table
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/huffman/byte_order.h"

// out[i] = table[in[i]] for i < length. Eight at a time into one word and
// one store: byte-wide stores close behind the loads of the input slow each
// other down. Used when every code is 8 bits long (a flat tree, as random
// data gives), where packing and decoding are both such a mapping.
inline void MapBytes(const std::uint8_t* table, const std::uint8_t* in, std::size_t length,
                     std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint64_t bytes = byte_order::LoadNative64(in + i);
    std::uint64_t word = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) word |= std::uint64_t{table[(bytes >> (8 * k)) & 0xFF]} << (8 * k);
    byte_order::StoreNative64(out + i, word);
  }
  for (; i < length; ++i) out[i] = table[in[i]];
}

// The same, counting each byte of in into counts[k][in[i]] with k = i % 8
// on the way (a table for each byte of a word, so that no increment waits
// for one in the same table before it in the word): one pass in place of
// a map and a histogram, the map's loads beside the counts' in each step.
inline void MapAndCountBytes(const std::uint8_t* table, const std::uint8_t* in, std::size_t length,
                             std::uint8_t* out, std::uint32_t (*counts)[256]) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t bytes = byte_order::LoadNative64(in + i);
    std::uint64_t word = 0;
    // Two bytes a step off the low end of the word (measured a little
    // faster here than a shift for each byte).
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
      const std::size_t b0 = bytes & 0xFF, b1 = (bytes >> 8) & 0xFF;
      bytes >>= 16;
      word |= (std::uint64_t{table[b0]} | std::uint64_t{table[b1]} << 8) << (8 * k);
      ++counts[k][b0];
      ++counts[k + 1][b1];
    }
    byte_order::StoreNative64(out + i, word);
  }
  for (; i < length; ++i) {
    out[i] = table[in[i]];
    ++counts[0][in[i]];
  }
}
