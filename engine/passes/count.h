// count.h - the first pass of packing: how often each byte value occurs;
// and the reading of the input in chunks that both passes share
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/messages.h"  // kFileAccessError, with the engine's other messages
#include "engine/passes/chunk_hash.h"
#include "platform/file.h"

// The reason given when the input is not what the count saw, or ends while
// it is counted.
inline constexpr const char* kInputChangedReason = "the file changed while it was packed";

// Both passes of packing read the input in the file layer's blocks
// (platform::kBlockSize), and hand it to the worker threads in chunks of
// kChunkSize bytes (the last chunk may be shorter).
inline constexpr std::int32_t kChunkSize = 8 * platform::kBlockSize;
// Every block but the input's last is whole pieces of the hash's blocks.
static_assert(platform::kBlockSize % chunk_hash_share::kHashBlock == 0);

// Counts the bytes of the file at path into fresh cells of cur_file (in
// reset order) and records its length in cur_file.size, on up to
// engine::ThreadCount() threads. On a failure shows kFileAccessError and
// returns false; every count is then 0, and the size is kept when the file
// could not be opened; a file that ends before its size is read gives
// kInputChangedReason as the failure's reason. Besides ResetCells, accounts
// one pump per byte and one per block.
//
// The count takes at most the threads the encode pass after it takes
// (EncodeThreads for the file's size, mapped where output_mappable says
// the archive's file may be and engine::MayMapOutput agrees), so that no
// thread works in the count alone: on a loaded machine such threads often
// ran only once the others had counted every chunk, and a pack of 100 MiB
// of text to ext4 (the encode's 9 threads) had 10 to 15 of its 16 threads
// work, now 9 of 10 quiet or beside a busy loop per core; memory bounds
// the count, which 15 threads did in 7.3 ms against 9's 7.9.
bool CountFrequencies(const std::string& path, bool output_mappable = false);

// What the last successful count read, in the form the encode pass makes
// of the bytes it packs too, so that the two differ when the file changed
// between the passes: where the pass runs alone (engine::PlanPipeline), one
// value, the XXH3-64 hash (seed 0) of the whole input, made as one running
// hash (chunk_hash.h); on several threads, the hash of each
// platform::kBlockSize block in turn (HashBlock), which needs no order.
// (Joined in order on several threads, the whole input's hash held every
// thread up behind the one joining it: the count of 1 GiB of text on 15
// threads beside others' load took 90 to 130 ms against 55.)
using input_fingerprint = std::vector<std::uint64_t>;
const input_fingerprint& CountedInput();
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
// block at a time into block (platform::kBlockSize bytes), adds each block
// to share when given (started here for the chunk, running into into when
// given: chunk_hash_share::Start), leaves each block's HashBlock at its
// place in hashes when given (ChunkBlocks(size) of them), and hands it to
// use(data, length). Several threads may read chunks of one file at once.
// A file shorter than size throws platform::FileError.
template <class Use>
void ReadChunkBlocks(const platform::File& file, std::int32_t size, std::size_t k, std::uint8_t* block,
                     chunk_hash_share* share, ordered_hash* into, std::uint64_t* hashes, Use use) {
  const std::int64_t from = static_cast<std::int64_t>(k) * kChunkSize;
  const std::int64_t to = std::min<std::int64_t>(from + kChunkSize, size);
  if (share != nullptr) share->Start(static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0)), into);
  for (std::int64_t at = from; at < to; at += platform::kBlockSize) {
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(platform::kBlockSize, to - at));
    file.ReadAt(block, length, at);
    if (share != nullptr) share->Add(block, static_cast<std::size_t>(length));
    if (hashes != nullptr) {
      hashes[static_cast<std::size_t>(at / platform::kBlockSize)] = HashBlock(block, static_cast<std::size_t>(length));
    }
    use(static_cast<const std::uint8_t*>(block), static_cast<std::size_t>(length));
  }
}
