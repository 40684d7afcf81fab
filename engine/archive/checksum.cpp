// checksum.cpp - the trailer's hash, writing the trailer and finding where it stands
#include "engine/archive/checksum.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The library's own choice of the widest vector unit the processor has
// (AVX2 here), in place of the SSE2 code it is built with.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <new>

#include "engine/archive/format.h"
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

namespace {

// Whether the bytes at p start with the tag, every one of its bytes.
bool HasTag(const std::uint8_t* p) { return std::equal(kTrailerTag.begin(), kTrailerTag.end(), p); }

constexpr auto kTagSize = static_cast<std::int64_t>(kTrailerTag.size());

}  // namespace

trailer_bytes MakeTrailer(std::int32_t size, std::uint64_t hash) {
  trailer_bytes trailer;
  std::copy(kTrailerTag.begin(), kTrailerTag.end(), trailer.begin());
  byte_order::StoreLE32(trailer.data() + 4, static_cast<std::uint32_t>(size));
  byte_order::StoreLE64(trailer.data() + 8, hash);
  return trailer;
}

trailer_state TrailerState(const archive_end& end, std::int32_t size, std::uint64_t* hash) {
  const bool tag_after = end.surplus >= kTagSize && HasTag(end.after.data());
  const bool size_after =
      end.surplus >= kTrailerSize && static_cast<std::int32_t>(byte_order::LoadLE32(end.after.data() + 4)) == size;
  const bool tag_last = end.last_known && HasTag(end.last.data());
  if (!tag_after && !size_after && !tag_last) return trailer_state::none;
  if (end.surplus != kTrailerSize || !tag_after || !size_after) return trailer_state::misfit;
  *hash = byte_order::LoadLE64(end.after.data() + 8);
  return trailer_state::fits;
}

archive_end ArchiveEnd(const platform::File& in, const File_& state) {
  archive_end end;
  const std::int64_t header = HeaderSize(state.last);
  const std::int64_t payload = PayloadLength(state);
  const std::int64_t total = in.Size64();
  end.surplus = total - header - payload;
  if (end.surplus > 0) {
    const auto some = static_cast<std::int32_t>(std::min<std::int64_t>(end.surplus, kTrailerSize));
    in.ReadAt(end.after.data(), some, header + payload);
  }
  if (total - header >= kTrailerSize) {
    in.ReadAt(end.last.data(), kTrailerSize, total - kTrailerSize);
    end.last_known = true;
  }
  return end;
}

void surplus_bytes::Add(const std::uint8_t* data, std::size_t size) {
  if (count_ < kTrailerSize) {
    const auto room = static_cast<std::size_t>(kTrailerSize - count_);
    std::copy_n(data, std::min(room, size), first_.begin() + count_);
  }
  // The last 16: the older ones move up to make room for these.
  const std::size_t keep = std::min<std::size_t>(size, kTrailerSize);
  std::copy(last_.begin() + keep, last_.end(), last_.begin());
  std::copy_n(data + size - keep, keep, last_.end() - keep);
  count_ += static_cast<std::int64_t>(size);
}

archive_end surplus_bytes::End() const {
  archive_end end;
  end.surplus = count_;
  end.after = first_;
  end.last_known = count_ >= kTrailerSize;
  end.last = last_;
  return end;
}
