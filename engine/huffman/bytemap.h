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
