// count.h - the first pass of packing: how often each byte value occurs
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/messages.h"  // kFileAccessError, with the engine's other messages
#include "platform/file.h"

// Both passes of packing read the input in the file layer's blocks
// (platform::kBlockSize), and hand it to the worker threads in chunks of
// kChunkSize bytes (the last chunk may be shorter).
inline constexpr std::int32_t kChunkSize = 8 * platform::kBlockSize;

// Counts the bytes of the file at path into fresh cells of cur_file (in
// reset order) and records its length in cur_file.size, on up to
// engine::ThreadCount() threads. On a failure shows kFileAccessError and
// returns false; every count is then 0, and the size is kept when the file
// could not be opened. Besides ResetCells, accounts one pump per byte and
// one per block.
bool CountFrequencies(const std::string& path);

// A fingerprint of each platform::kBlockSize block of the file in turn (XXH3, 64
// bits), as the last successful count read it: the second pass compares
// what it reads with these, to know the file has not changed meanwhile.
using block_hashes = std::vector<std::uint64_t>;
const block_hashes& CountedBlocks();
// The fingerprint of one block.
std::uint64_t HashBlock(const std::uint8_t* data, std::size_t length);
