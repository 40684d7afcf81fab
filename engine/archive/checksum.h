// checksum.h - the optional trailer after the payload: a hash of the unpacked bytes
//
// An archive packed with a checksum (hfn pack --checksum) ends in a trailer
// right after the payload's last byte:
//   offset 0   4 bytes  the tag "XXH3"
//   offset 4   4 bytes  the unpacked size, 32-bit signed little-endian, as in the header
//   offset 8   8 bytes  the XXH3-64 hash (seed 0) of the unpacked bytes, little-endian
// Every byte before it is the archive packed without one, so a reader that
// knows nothing of trailers (it ignores what follows the payload) reads the
// archive unchanged. Unpacking checks the hash when the bytes after the
// payload are exactly one trailer whose size is the header's; any other
// surplus stays ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct XXH3_state_s;

inline constexpr std::int32_t kTrailerSize = 16;
inline constexpr std::array<std::uint8_t, 4> kTrailerTag = {'X', 'X', 'H', '3'};

// The XXH3-64 hash of bytes fed in order.
class content_hash {
 public:
  content_hash();
  ~content_hash();
  content_hash(const content_hash&) = delete;
  content_hash& operator=(const content_hash&) = delete;

  void Add(const void* data, std::size_t size);
  // The hash of every byte added so far.
  std::uint64_t Value() const;

 private:
  XXH3_state_s* state_;
};

using trailer_bytes = std::array<std::uint8_t, kTrailerSize>;

// The trailer of an archive of size unpacked bytes whose hash is hash.
trailer_bytes MakeTrailer(std::int32_t size, std::uint64_t hash);

// True, with the stored hash in *hash, when the count bytes at surplus (all
// that follows a payload) are exactly one trailer of an archive of size
// unpacked bytes.
bool FindTrailer(const std::uint8_t* surplus, std::int64_t count, std::int32_t size, std::uint64_t* hash);

// The bytes after a payload as a reader meets them, in pieces: the first
// kTrailerSize are kept, all are counted.
class surplus_bytes {
 public:
  void Add(const std::uint8_t* data, std::size_t size);
  // FindTrailer over what was added.
  bool Trailer(std::int32_t size, std::uint64_t* hash) const;

 private:
  trailer_bytes first_{};
  std::int64_t count_ = 0;
};
