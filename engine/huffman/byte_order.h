// byte_order.h - unaligned loads and stores in a stated byte order
//
// The archive's numbers are little-endian; the payload is a big-endian bit
// stream (first bit in the top bit of its byte). Every multi-byte load or
// store of the engine goes through these, so the host's order is assumed in
// one place only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the fast paths load words in the host's order and assume a little-endian host");

namespace byte_order {

inline std::uint64_t LoadNative64(const void* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

inline void StoreNative64(void* at, std::uint64_t value) { std::memcpy(at, &value, 8); }

inline std::uint16_t LoadLE16(const void* at) {
  std::uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

inline std::uint32_t LoadLE32(const void* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

inline void StoreLE32(void* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

inline std::uint64_t LoadLE64(const void* at) { return LoadNative64(at); }

inline void StoreLE64(void* at, std::uint64_t value) { StoreNative64(at, value); }

inline std::uint64_t LoadBE64(const void* at) { return __builtin_bswap64(LoadNative64(at)); }

inline void StoreBE64(void* at, std::uint64_t value) { StoreNative64(at, __builtin_bswap64(value)); }

}  // namespace byte_order
