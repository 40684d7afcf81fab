// tree.h - ordering of cells and the Huffman tree
#pragma once

#include <cstdint>

#include "engine/huffman/cells.h"

// Orders entries 0..n by count, largest first, keeping the order of equal
// counts (a bubble sort: n passes of n comparisons). Entries after n are not
// touched. Pumps n * n + n times.
void SortCells(cell_table& entries, std::uint8_t n);

// On the table sorted over all 256 entries, with last still 255: sets
// cur_file.last to the index of the last cell with a count other than 0,
// or 255 when no cell has one. Does not pump.
void FindLastUsed();

// The longest code a tree built over counts of at least 1 that add up to
// at most total can give (total 2 or more). The nodes on the path from a
// leaf at depth d up to the root weigh at least F(2), F(3), ..., F(d + 2)
// (Fibonacci, F(1) = F(2) = 1): a node's sibling weighs at least as much as
// each of the node's children, which were the two lightest when they were
// merged. So depth d needs a total of F(d + 2), which the counts 1, 1, 1,
// 2, 3, 5, ... reach.
constexpr int LongestCodeFor(std::int64_t total) {
  std::int64_t before = 1, f = 1;  // F(k - 1) and F(k), from k = 2
  int k = 2;
  while (before + f <= total) {
    const std::int64_t next = before + f;
    before = f;
    f = next;
    ++k;
  }
  return k - 2;
}
static_assert(LongestCodeFor(2) == 1 && LongestCodeFor(3) == 2 && LongestCodeFor(4) == 2 && LongestCodeFor(5) == 3);

// Builds the tree over entries 0..n of a copy of entries and stores its
// root; the caller's array keeps its order. Allocates n merged nodes. Pumps
// once per level besides its sorts. On a failed allocation the nodes made so
// far are released and root is left as it was.
void BuildTree(byte_jachejka*& root, const cell_table& entries, std::uint8_t n);
