// format.cpp - writing, reading and checking archive headers
#include "engine/archive/format.h"

#include <array>
#include <string>

#include "engine/archive/files.h"
#include "engine/error.h"
#include "engine/huffman/byte_order.h"
#include "engine/huffman/codes.h"

void WriteHeader() {
  std::array<std::uint8_t, HeaderSize(255)> header;
  byte_order::StoreLE32(header.data(), static_cast<std::uint32_t>(cur_file.size));
  header[4] = cur_file.last;
  for (int k = 0; k <= cur_file.last; ++k) {
    std::uint8_t* const entry = header.data() + 5 + 5 * k;
    entry[0] = cur_file.cells[k]->symbol;
    byte_order::StoreLE32(entry + 1, static_cast<std::uint32_t>(cur_file.cells[k]->count));
  }
  out_file.Write(header.data(), static_cast<std::int32_t>(HeaderSize(cur_file.last)));
}

// The size and last in one read, then the table in one: its length is known
// only from last, and the payload after it is not the header's to read.
void ReadHeader() {
  std::array<std::uint8_t, HeaderSize(255)> header;
  in_file.Read(header.data(), 5);
  cur_file.size = static_cast<std::int32_t>(byte_order::LoadLE32(header.data()));
  const std::uint8_t last = header[4];
  ResetCells();
  cur_file.last = last;
  in_file.Read(header.data() + 5, static_cast<std::int32_t>(HeaderSize(last) - 5));
  for (int k = 0; k <= last; ++k) {
    const std::uint8_t* const entry = header.data() + 5 + 5 * k;
    cur_file.cells[k]->symbol = entry[0];
    cur_file.cells[k]->count = static_cast<std::int32_t>(byte_order::LoadLE32(entry + 1));
  }
}

void CheckHeader() {
  auto fail = [](const char* why) { throw engine::DataError(std::string("damaged header: ") + why); };
  if (cur_file.size < 0) fail("negative size");
  std::array<bool, 256> seen{};
  std::int64_t sum = 0;
  for (int k = 0; k <= cur_file.last; ++k) {
    const byte_jachejka& cell = *cur_file.cells[k];
    if (cell.count < 0) fail("negative count");
    // Counts of 0 belong only to the empty file's table of all 256 values.
    if (cell.count == 0 && (cur_file.last != 255 || cur_file.size != 0)) fail("count of 0");
    if (k > 0 && cur_file.cells[k - 1]->count < cell.count) fail("counts out of order");
    // The packer's sort keeps cells of equal count in ascending byte order.
    if (k > 0 && cur_file.cells[k - 1]->count == cell.count && cur_file.cells[k - 1]->symbol > cell.symbol) {
      fail("equal counts out of byte order");
    }
    if (seen[cell.symbol]) fail("byte value listed twice");
    seen[cell.symbol] = true;
    sum += cell.count;
  }
  if (sum != cur_file.size) fail("counts do not add up to the size");
}

std::int64_t PayloadSize(const File_& state) { return in_file.Size64() - HeaderSize(state.last); }

// The bits by the one count that the packer and the decoder use too.
std::int64_t PayloadLength(const File_& state) { return (PayloadBits(state.root) + 7) / 8; }
