// count.cpp - frequency count over a file, chunks counted on every core
#include "engine/passes/count.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <xxhash.h>
#if defined(__x86_64__)
// The library's choice of the widest vector unit the processor has.
#include <xxh_x86dispatch.h>
#endif

#include "engine/huffman/cells.h"
#include "engine/huffman/histogram.h"
#include "engine/parallel/workers.h"
#include "engine/passes/input.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

block_hashes counted_blocks;

// The counts of the first size bytes of file: the chunks are shared out
// among the workers, and their counts summed. Leaves the hash of every block
// in hashes.
std::array<std::uint32_t, 256> CountChunks(const platform::File& file, std::int32_t size, block_hashes& hashes) {
  hashes.assign((static_cast<std::size_t>(size) + platform::kBlockSize - 1) / platform::kBlockSize, 0);
  const std::size_t chunks = (static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize;
  const std::size_t workers = std::min<std::size_t>(chunks, static_cast<std::size_t>(engine::ThreadCount()));
  std::vector<byte_histogram> counts(std::max<std::size_t>(workers, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t w) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[platform::kBlockSize]);
    for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      const std::int64_t start = static_cast<std::int64_t>(chunk) * kChunkSize;
      const std::int64_t end = std::min<std::int64_t>(start + kChunkSize, size);
      for (std::int64_t at = start; at < end; at += platform::kBlockSize) {
        const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(platform::kBlockSize, end - at));
        file.ReadAt(block.get(), length, at);
        counts[w].Add(block.get(), static_cast<std::size_t>(length));
        hashes[static_cast<std::size_t>(at / platform::kBlockSize)] = HashBlock(block.get(), static_cast<std::size_t>(length));
      }
    }
  };
  // One chunk takes well under a millisecond: no thread is worth starting.
  if (workers <= 1 && chunks <= 1) {
    work(0);
  } else {
    engine::RunParallel(workers, work);
  }
  std::array<std::uint32_t, 256> sums{};
  for (const byte_histogram& c : counts) c.AddTo(sums);
  return sums;
}

}  // namespace

const block_hashes& CountedBlocks() { return counted_blocks; }

std::uint64_t HashBlock(const std::uint8_t* data, std::size_t length) { return XXH3_64bits(data, length); }

bool CountFrequencies(const std::string& path) {
  counted_blocks.clear();
  platform::File file;
  file.Bind(path);
  try {
    OpenInput(file);
    ResetCells();
    const std::int32_t size = file.Size();
    cur_file.size = size;
    // Files of /proc and /sys say they are empty and are not: their bytes
    // cannot be counted and read again alike.
    std::uint8_t probe;
    if (size == 0 && file.ReadUpTo(&probe, 1) != 0) {
      platform::SetLastFailure(path, "its size is not known before it is read; pack a copy of it");
      throw platform::FileError("no size: '" + path + "'");
    }
    block_hashes hashes;
    const std::array<std::uint32_t, 256> counts = CountChunks(file, size, hashes);
    file.Close();
    counted_blocks = std::move(hashes);
    for (int b = 0; b < 256; ++b) cur_file.cells[b]->count = static_cast<std::int32_t>(counts[static_cast<std::size_t>(b)]);
    const std::uint64_t blocks = (static_cast<std::uint64_t>(size) + platform::kBlockSize - 1) / platform::kBlockSize;
    Application.ProcessMessages(static_cast<std::uint64_t>(size) + blocks);
    return true;
  } catch (...) {
    // Counts that do not cover the whole file describe nothing: the cells
    // stay as the reset left them.
    file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
}
