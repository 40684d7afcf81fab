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

// The same, counting each byte of in into counts[k][in[i]] with k = i % 4
// on the way (four tables, so that runs of one byte do not make each
// increment wait for the one before): one pass in place of a map and a
// histogram, the map's loads beside the counts' in each step.
inline void MapAndCountBytes(const std::uint8_t* table, const std::uint8_t* in, std::size_t length,
                             std::uint8_t* out, std::uint32_t (*counts)[256]) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint64_t bytes = byte_order::LoadNative64(in + i);
    std::uint64_t word = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const std::size_t b = (bytes >> (8 * k)) & 0xFF;
      word |= std::uint64_t{table[b]} << (8 * k);
      ++counts[k & 3][b];
    }
    byte_order::StoreNative64(out + i, word);
  }
  for (; i < length; ++i) {
    out[i] = table[in[i]];
    ++counts[0][in[i]];
  }
}
