// cells.h - symbol cells and the archive state
#pragma once

#include <array>
#include <cstdint>
#include <string>

// One symbol cell, which is also a node of the Huffman tree. A record has no
// child (a cell, a leaf) or two (a merged node), never one.
struct byte_jachejka {
  std::uint8_t symbol = 0;   // the byte value; meaningless in a merged node
  std::int32_t count = 0;    // occurrences, or the sum of the children's counts
  std::string code;          // "0"/"1" text, first bit first; empty in merged nodes
  byte_jachejka* left = nullptr;   // reached by bit 0
  byte_jachejka* right = nullptr;  // reached by bit 1
};

using cell_table = std::array<byte_jachejka*, 256>;

// The archive state.
struct File_ {
  std::string name;          // the file being packed or the archive being unpacked
  std::int32_t size = 0;     // the unpacked size in bytes
  cell_table cells{};        // owns its 256 cells
  std::uint8_t last = 0;     // entries 0..last are in use
  byte_jachejka* root = nullptr;  // valid from BuildTree to FreeTree
};

extern File_ cur_file;
// The engine's two files, in_file and out_file, live with the operations that
// open them (engine/archive/files.h), and OpenInput with the passes, which
// open the count's own file with it too (engine/passes/input.h): the codec
// works memory to memory.

// Puts 256 fresh cells in the table, entry i for byte value i, releasing the
// cells it held; last becomes 255. Pumps once per cell.
void ResetCells();

// Adds 1 to the count of entry b; the table must be in reset order.
inline void CountByte(std::uint8_t b) { ++cur_file.cells[b]->count; }

// Releases the merged nodes of the tree below and including node (which may
// be absent); the cells at its leaves stay with the table. Pumps once per
// call, missing children included: 4k - 1 pumps for a tree over k cells.
void FreeTree(byte_jachejka* node);

// True for a record without children: a cell of the table.
inline bool IsLeaf(const byte_jachejka* node) {
  return node->left == nullptr || node->right == nullptr;
}
