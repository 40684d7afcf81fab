// cells.cpp - the engine's state, cell reset and tree release
#include "engine/huffman/cells.h"

#include "platform/toolkit.h"

File_ cur_file;

namespace {

// Releases what the state still holds at program end. Defined after
// cur_file, so it is destroyed before it.
struct EngineFinalizer {
  ~EngineFinalizer() {
    for (byte_jachejka*& cell : cur_file.cells) {
      delete cell;
      cell = nullptr;
    }
  }
} engine_finalizer;

std::uint64_t FreeTreeCalls(byte_jachejka* node) {
  if (node == nullptr) return 1;
  const std::uint64_t calls = 1 + FreeTreeCalls(node->left) + FreeTreeCalls(node->right);
  if (node->left != nullptr || node->right != nullptr) delete node;
  return calls;
}

}  // namespace

void ResetCells() {
  cur_file.last = 255;
  for (int i = 0; i < 256; ++i) {
    auto* cell = new byte_jachejka;
    cell->symbol = static_cast<std::uint8_t>(i);
    delete cur_file.cells[i];
    cur_file.cells[i] = cell;
  }
  Application.ProcessMessages(256);
}

void FreeTree(byte_jachejka* node) { Application.ProcessMessages(FreeTreeCalls(node)); }
