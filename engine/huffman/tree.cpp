// tree.cpp - ordering of cells and the Huffman tree
#include "engine/huffman/tree.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/toolkit.h"

void SortCells(cell_table& entries, std::uint8_t n) {
  if (n == 0) return;
  // The bubble sort's n passes leave the one stable order by descending
  // count, which an insertion sort makes too, in one step per entry where
  // the range is sorted but for a few (each level of BuildTree: its merged
  // node); the passes' n + 1 pumps each are accounted at once. (The passes
  // themselves took 0.4 ms of every pack of text here.)
  for (int i = 1; i <= n; ++i) {
    byte_jachejka* const entry = entries[i];
    int j = i;
    for (; j > 0 && entries[j - 1]->count < entry->count; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
  Application.ProcessMessages(std::uint64_t{n} * (std::uint64_t{n} + 1));
}

void FindLastUsed() {
  std::uint8_t i = 0;
  while (i < cur_file.last && cur_file.cells[i]->count != 0) ++i;
  if (cur_file.cells[i]->count == 0) --i;
  cur_file.last = i;
}

// Each level sorts its range, then merges the two last entries: the one of
// smaller or equal count becomes `right`. The merged node starts the next
// level at the end of the range and, the sort being stable, moves forward
// only past entries of strictly smaller count. Among equal counts it thus
// stays last and is the first of them to be merged again. That tie-break,
// with equal counts in ascending byte order in the table, fixes the shape of
// every tree, and so the codes that packer and unpacker must agree on.
void BuildTree(byte_jachejka*& root, const cell_table& entries, std::uint8_t n) {
  cell_table level = entries;
  if (n == 0) {
    root = level[0];
    Application.ProcessMessages();
    return;
  }
  std::vector<std::unique_ptr<byte_jachejka>> made;
  made.reserve(n);
  for (int top = n; top >= 1; --top) {
    SortCells(level, static_cast<std::uint8_t>(top));
    auto node = std::make_unique<byte_jachejka>();
    node->count = static_cast<std::int32_t>(static_cast<std::uint32_t>(level[top - 1]->count) +
                                            static_cast<std::uint32_t>(level[top]->count));
    node->left = level[top - 1];
    node->right = level[top];
    level[top - 1] = node.get();
    made.push_back(std::move(node));
  }
  root = level[0];
  for (auto& node : made) node.release();
  Application.ProcessMessages(n);
}
