// count.cpp - frequency count over a file, in blocks of 4096 bytes
#include "engine/huffman/count.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/huffman/cells.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

constexpr std::int32_t kBlockSize = 4096;

// The counts of the blocks counted so far, kept apart from the cells until
// the count ends, in four tables: runs of one byte value would otherwise
// make each increment wait for the one before. The sums are the counts that
// one CountByte per byte gives. A file is under 2^31 bytes, so no entry
// overflows.
class partial_counts {
 public:
  void Add(const std::uint8_t* data, std::int32_t length) {
    std::int32_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      ++table_[0][word & 0xFF];
      ++table_[1][(word >> 8) & 0xFF];
      ++table_[2][(word >> 16) & 0xFF];
      ++table_[3][(word >> 24) & 0xFF];
      ++table_[0][(word >> 32) & 0xFF];
      ++table_[1][(word >> 40) & 0xFF];
      ++table_[2][(word >> 48) & 0xFF];
      ++table_[3][word >> 56];
    }
    for (; i < length; ++i) ++table_[0][data[i]];
  }
  // Adds the counts to the cells, in reset order.
  void Store() const {
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t n = table_[0][b] + table_[1][b] + table_[2][b] + table_[3][b];
      cur_file.cells[b]->count += static_cast<std::int32_t>(n);
    }
  }

 private:
  std::array<std::array<std::uint32_t, 256>, 4> table_{};
};

}  // namespace

bool CountFrequencies(const std::string& path) {
  platform::File file;
  file.Bind(path);
  partial_counts counts;
  bool reset = false;   // the cells are fresh: counts may be stored
  bool stored = false;
  try {
    file.OpenRead();
    ResetCells();
    reset = true;
    const std::int32_t size = file.Size();
    cur_file.size = size;
    const std::int32_t full = size / kBlockSize;
    const std::int32_t rest = size % kBlockSize;
    alignas(64) std::array<std::uint8_t, kBlockSize> buffer;
    for (std::int32_t block = 0; block < full; ++block) {
      file.Read(buffer.data(), kBlockSize);
      counts.Add(buffer.data(), kBlockSize);
      Application.ProcessMessages(kBlockSize + 1);
    }
    if (rest != 0) {
      file.Read(buffer.data(), rest);
      counts.Add(buffer.data(), rest);
      Application.ProcessMessages(static_cast<std::uint64_t>(rest) + 1);
    }
    counts.Store();
    stored = true;
    file.Close();
    return true;
  } catch (...) {
    // The cells hold the whole blocks counted before the failure.
    if (reset && !stored) counts.Store();
    file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
}
