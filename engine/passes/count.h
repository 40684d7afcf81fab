// count.h - the first pass of packing: how often each byte value occurs;
// and the reading of the input in chunks that both passes share
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/messages.h"  // kFileAccessError, with the engine's other messages
#include "platform/file.h"

// The reason given when the input is not what the count saw, or ends while
// it is counted.
inline constexpr const char* kInputChangedReason = "the file changed while it was packed";

// Both passes of packing read the input in the file layer's blocks
// (platform::kBlockSize), and hand it to the worker threads in chunks of
// kChunkSize bytes (the last chunk may be shorter).
inline constexpr std::int32_t kChunkSize = 8 * platform::kBlockSize;

// Counts the bytes of the file at path into fresh cells of cur_file (in
// reset order) and records its length in cur_file.size, on up to
// engine::ThreadCount() threads. On a failure shows kFileAccessError and
// returns false; every count is then 0, and the size is kept when the file
// could not be opened; a file that ends before its size is read gives
// kInputChangedReason as the failure's reason. Besides ResetCells, accounts
// one pump per byte and one per block.
bool CountFrequencies(const std::string& path);

// A fingerprint of each platform::kBlockSize block of the file in turn (XXH3, 64
// bits), as the last successful count read it: the second pass compares
// what it reads with these, to know the file has not changed meanwhile.
using block_hashes = std::vector<std::uint64_t>;
const block_hashes& CountedBlocks();
// The fingerprint of one block.
std::uint64_t HashBlock(const std::uint8_t* data, std::size_t length);

// The blocks of an input of size bytes (0 for a size of 0 or less).
inline std::size_t ChunkBlocks(std::int32_t size) {
  return (static_cast<std::size_t>(std::max(size, 0)) + platform::kBlockSize - 1) / platform::kBlockSize;
}

// The bytes of chunk k of an input of size bytes.
inline std::size_t ChunkLength(std::int32_t size, std::size_t k) {
  const std::int64_t from = static_cast<std::int64_t>(k) * kChunkSize;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(size - from, 0, kChunkSize));
}

// The one loop that reads the input for both passes, so that both cut its
// blocks alike: reads chunk k of the first size bytes of file by offset, a
// block at a time into block (platform::kBlockSize bytes), leaves each
// block's hash at its place in hashes (ChunkBlocks(size) of them), and
// hands each block to use(data, length). Several threads may read chunks
// of one file at once. A file shorter than size throws platform::FileError.
template <class Use>
void ReadChunkBlocks(const platform::File& file, std::int32_t size, std::size_t k, std::uint8_t* block,
                     block_hashes& hashes, Use use) {
  const std::int64_t from = static_cast<std::int64_t>(k) * kChunkSize;
  const std::int64_t to = std::min<std::int64_t>(from + kChunkSize, size);
  for (std::int64_t at = from; at < to; at += platform::kBlockSize) {
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(platform::kBlockSize, to - at));
    file.ReadAt(block, length, at);
    hashes[static_cast<std::size_t>(at / platform::kBlockSize)] = HashBlock(block, static_cast<std::size_t>(length));
    use(static_cast<const std::uint8_t*>(block), static_cast<std::size_t>(length));
  }
}
