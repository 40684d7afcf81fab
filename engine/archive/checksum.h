// checksum.h - the optional trailer after the payload: a hash of the unpacked bytes
//
// An archive packed with a checksum (hfn pack, unless --no-checksum) ends in
// a trailer right after the payload's last byte:
//   offset 0   4 bytes  the tag "XXH3"
//   offset 4   4 bytes  the unpacked size, 32-bit signed little-endian, as in the header
//   offset 8   8 bytes  the XXH3-64 hash (seed 0) of the unpacked bytes, little-endian
// Every byte before it is the archive packed without one, so a reader that
// knows nothing of trailers (it ignores what follows the payload) reads the
// archive unchanged.
//
// A trailer found where one can stand makes the archive a checksummed one:
// the 16 bytes right after the payload when their tag or their size field
// is the trailer's, a surplus that starts with the tag, or the archive's
// last 16 bytes when they start with the tag. Such an archive must then be
// exactly the payload and one trailer of the header's size whose hash is the
// unpacked bytes'; anything else is damage, not an archive cut at its end.
// An archive with no trailer anywhere ignores what follows its payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/huffman/cells.h"
#include "platform/file.h"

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

// What a reader knows of the places where a trailer can stand.
struct archive_end {
  // The bytes after the payload the header implies; negative when the
  // archive ends that many bytes before the payload does.
  std::int64_t surplus = 0;
  trailer_bytes after{};  // the first min(surplus, 16) of them
  // The archive's last 16 bytes, when it holds that many past its header
  // and the reader has them.
  bool last_known = false;
  trailer_bytes last{};
};

enum class trailer_state {
  none,    // no trailer anywhere: a plain archive, its surplus ignored
  fits,    // the payload is followed by exactly one trailer of the header's size
  misfit,  // a trailer stands where one can, but the archive does not fit it: damaged
};

// How the archive whose end is end, of size unpacked bytes, stands to a
// trailer; for fits the trailer's hash is stored in *hash.
trailer_state TrailerState(const archive_end& end, std::int32_t size, std::uint64_t* hash);

// The end of the open archive file in, whose header is read into state and
// whose tree (state.root) is built. Reads by offset: in's position stays.
archive_end ArchiveEnd(const platform::File& in, const File_& state);

// The bytes after a payload as a reader of a stream meets them, in pieces:
// the first and the last kTrailerSize are kept, all are counted.
class surplus_bytes {
 public:
  void Add(const std::uint8_t* data, std::size_t size);
  // What was added, as the end of its archive (the stream's last bytes
  // known only where the surplus holds 16 of them).
  archive_end End() const;

 private:
  trailer_bytes first_{};
  trailer_bytes last_{};
  std::int64_t count_ = 0;
};
