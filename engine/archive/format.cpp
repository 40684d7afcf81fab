// format.cpp - writing, reading and checking archive headers
#include "engine/archive/format.h"

#include <array>
#include <string>

#include "engine/archive/files.h"
#include "engine/huffman/byte_order.h"
#include "engine/huffman/error.h"

namespace {

void PutInt32(std::int32_t value) {
  std::uint8_t bytes[4];
  byte_order::StoreLE32(bytes, static_cast<std::uint32_t>(value));
  out_file.Write(bytes, 4);
}

// The bits of the codes below node, which is depth steps from the root.
std::int64_t CodeBits(const byte_jachejka* node, int depth) {
  if (IsLeaf(node)) return std::int64_t{node->count} * depth;
  return CodeBits(node->left, depth + 1) + CodeBits(node->right, depth + 1);
}

std::int32_t GetInt32() {
  std::uint8_t bytes[4];
  in_file.Read(bytes, 4);
  return static_cast<std::int32_t>(byte_order::LoadLE32(bytes));
}

}  // namespace

void WriteHeader() {
  PutInt32(cur_file.size);
  out_file.Write(&cur_file.last, 1);
  for (int k = 0; k <= cur_file.last; ++k) {
    out_file.Write(&cur_file.cells[k]->symbol, 1);
    PutInt32(cur_file.cells[k]->count);
  }
}

void ReadHeader() {
  cur_file.size = GetInt32();
  std::uint8_t last;
  in_file.Read(&last, 1);
  ResetCells();
  cur_file.last = last;
  for (int k = 0; k <= last; ++k) {
    in_file.Read(&cur_file.cells[k]->symbol, 1);
    cur_file.cells[k]->count = GetInt32();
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

std::int64_t PayloadLength(const File_& state) {
  // A one-cell tree's only code is the single bit 0.
  const std::int64_t bits = IsLeaf(state.root) ? state.root->count : CodeBits(state.root, 0);
  return (bits + 7) / 8;
}
