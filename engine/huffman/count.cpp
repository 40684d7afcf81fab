// count.cpp - frequency count over a file, chunks counted on every core
#include "engine/huffman/count.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/huffman/byte_order.h"
#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

// The counts of one worker, in four tables: runs of one byte value would
// otherwise make each increment wait for the one before. A file is under
// 2^31 bytes, so no entry overflows.
class partial_counts {
 public:
  // Sixteen bytes a step, as four 32-bit words, the next step's first word
  // loaded before this step's counting (about 6% faster than 64-bit words
  // here).
  void Add(const std::uint8_t* data, std::size_t length) {
    std::size_t i = 0;
    if (length >= 20) {
      std::uint32_t next = byte_order::LoadLE32(data);
      for (; i + 20 <= length; i += 16) {
        const std::uint32_t w0 = next;
        const std::uint32_t w1 = byte_order::LoadLE32(data + i + 4);
        const std::uint32_t w2 = byte_order::LoadLE32(data + i + 8);
        const std::uint32_t w3 = byte_order::LoadLE32(data + i + 12);
        next = byte_order::LoadLE32(data + i + 16);
        AddWord(w0);
        AddWord(w1);
        AddWord(w2);
        AddWord(w3);
      }
    }
    for (; i < length; ++i) ++table_[0][data[i]];
  }
  std::uint32_t Count(int b) const { return table_[0][b] + table_[1][b] + table_[2][b] + table_[3][b]; }

 private:
  void AddWord(std::uint32_t word) {
    ++table_[0][word & 0xFF];
    ++table_[1][(word >> 8) & 0xFF];
    ++table_[2][(word >> 16) & 0xFF];
    ++table_[3][word >> 24];
  }

  std::array<std::array<std::uint32_t, 256>, 4> table_{};
};

// The counts of the first size bytes of file: the chunks are shared out
// among the workers, and their counts summed.
std::array<std::uint32_t, 256> CountChunks(const platform::File& file, std::int32_t size) {
  const std::size_t chunks = (static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize;
  const std::size_t workers = std::min<std::size_t>(chunks, static_cast<std::size_t>(engine::ThreadCount()));
  std::vector<partial_counts> counts(std::max<std::size_t>(workers, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t w) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlockSize]);
    for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      const std::int64_t start = static_cast<std::int64_t>(chunk) * kChunkSize;
      const std::int64_t end = std::min<std::int64_t>(start + kChunkSize, size);
      for (std::int64_t at = start; at < end; at += kBlockSize) {
        const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kBlockSize, end - at));
        file.ReadAt(block.get(), length, at);
        counts[w].Add(block.get(), static_cast<std::size_t>(length));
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
  for (const partial_counts& c : counts) {
    for (int b = 0; b < 256; ++b) sums[static_cast<std::size_t>(b)] += c.Count(b);
  }
  return sums;
}

}  // namespace

bool CountFrequencies(const std::string& path) {
  platform::File file;
  file.Bind(path);
  try {
    OpenInput(file);
    ResetCells();
    const std::int32_t size = file.Size();
    cur_file.size = size;
    const std::array<std::uint32_t, 256> counts = CountChunks(file, size);
    file.Close();
    for (int b = 0; b < 256; ++b) cur_file.cells[b]->count = static_cast<std::int32_t>(counts[static_cast<std::size_t>(b)]);
    const std::uint64_t blocks = (static_cast<std::uint64_t>(size) + kBlockSize - 1) / kBlockSize;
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
