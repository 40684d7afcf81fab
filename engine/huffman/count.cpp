// count.cpp - frequency count over a file, in blocks of 4096 bytes
#include "engine/huffman/count.h"

#include <array>
#include <cstdint>

#include "engine/huffman/cells.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

constexpr std::int32_t kBlockSize = 4096;

// Adds the byte counts of one block to the table. Four partial tables break
// the store-to-load chains that runs of one byte value would make; the
// result is the same as one CountByte per byte.
void CountBlock(const std::uint8_t* data, std::int32_t length) {
  std::array<std::array<std::uint32_t, 256>, 4> partial{};
  std::int32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    ++partial[0][data[i]];
    ++partial[1][data[i + 1]];
    ++partial[2][data[i + 2]];
    ++partial[3][data[i + 3]];
  }
  for (; i < length; ++i) ++partial[0][data[i]];
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t n = partial[0][b] + partial[1][b] + partial[2][b] + partial[3][b];
    cur_file.cells[b]->count += static_cast<std::int32_t>(n);
  }
}

}  // namespace

bool CountFrequencies(const std::string& path) {
  platform::File file;
  file.Bind(path);
  try {
    file.OpenRead();
    ResetCells();
    const std::int32_t size = file.Size();
    cur_file.size = size;
    const std::int32_t full = size / kBlockSize;
    const std::int32_t rest = size % kBlockSize;
    alignas(64) std::array<std::uint8_t, kBlockSize> buffer;
    for (std::int32_t block = 0; block < full; ++block) {
      file.Read(buffer.data(), kBlockSize);
      CountBlock(buffer.data(), kBlockSize);
      Application.ProcessMessages(kBlockSize + 1);
    }
    if (rest != 0) {
      file.Read(buffer.data(), rest);
      CountBlock(buffer.data(), rest);
      Application.ProcessMessages(static_cast<std::uint64_t>(rest) + 1);
    }
    file.Close();
    return true;
  } catch (...) {
    file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
}
