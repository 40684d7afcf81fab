// checksum.cpp - the trailer's hash, writing and finding the trailer
#include "engine/archive/checksum.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The library's own choice of the widest vector unit the processor has
// (AVX2 here), in place of the SSE2 code it is built with.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <new>

#include "engine/huffman/byte_order.h"

// Hashes bytes piece by piece and builds or recognises the trailer that stores the result.
// content_hash owns its XXH3 state from construction to destruction. MakeTrailer lays out tag,
// size and hash; FindTrailer accepts just that layout, and surplus_bytes collects scattered pieces
// for it.
content_hash::content_hash() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state_);
}

content_hash::~content_hash() { XXH3_freeState(state_); }

void content_hash::Add(const void* data, std::size_t size) { XXH3_64bits_update(state_, data, size); }

// The digest leaves the state unchanged, so more bytes may be added afterwards.
std::uint64_t content_hash::Value() const { return XXH3_64bits_digest(state_); }

trailer_bytes MakeTrailer(std::int32_t size, std::uint64_t hash) {
  trailer_bytes trailer;
  std::copy(kTrailerTag.begin(), kTrailerTag.end(), trailer.begin());
  byte_order::StoreLE32(trailer.data() + 4, static_cast<std::uint32_t>(size));
  byte_order::StoreLE64(trailer.data() + 8, hash);
  return trailer;
}

bool FindTrailer(const std::uint8_t* surplus, std::int64_t count, std::int32_t size, std::uint64_t* hash) {
  // The count is tested first, so a shorter surplus is never read.
  if (count != kTrailerSize || !std::equal(kTrailerTag.begin(), kTrailerTag.end(), surplus)) return false;
  if (static_cast<std::int32_t>(byte_order::LoadLE32(surplus + 4)) != size) return false;
  *hash = byte_order::LoadLE64(surplus + 8);
  return true;
}

void surplus_bytes::Add(const std::uint8_t* data, std::size_t size) {
  if (count_ < kTrailerSize) {
    // With 10 bytes held, a piece of 20 fills the remaining 6 and count_ becomes 30.
    const auto room = static_cast<std::size_t>(kTrailerSize - count_);
    std::copy_n(data, std::min(room, size), first_.begin() + count_);
  }
  // Counts dropped bytes too, so a longer surplus fails FindTrailer's exact length test.
  count_ += static_cast<std::int64_t>(size);
}

bool surplus_bytes::Trailer(std::int32_t size, std::uint64_t* hash) const {
  return FindTrailer(first_.data(), count_, size, hash);
}
