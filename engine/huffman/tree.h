// tree.h - ordering of cells and the Huffman tree
#pragma once

#include <cstdint>

#include "engine/huffman/cells.h"

// The depth of the deepest leaf a tree built here can have over counts of
// at least 1 that sum to at most total. The nodes on the path from a leaf
// of depth L up to the root weigh at least the Fibonacci numbers F(2),
// F(3), ..., F(L + 2) (F(1) = F(2) = 1): a node's sibling weighs at least as
// much as each of the node's children, which were the two lightest when
// they were merged. A leaf at depth L thus needs a total of F(L + 2).
constexpr int DeepestLeaf(std::int64_t total) {
  std::int64_t before = 1, fib = 1;  // F(n - 1), F(n)
  int n = 2;
  while (before + fib <= total) {
    const std::int64_t next = before + fib;
    before = fib;
    fib = next;
    ++n;
  }
  return n - 2;
}
// The longest code of an archive: its counts are at least 1 (zero counts
// occur only in the empty file's table, which has no payload) and sum to
// less than 2^31, and F(46) < 2^31 <= F(47).
inline constexpr int kMaxCodeLength = DeepestLeaf(INT32_MAX);
static_assert(kMaxCodeLength == 44);

// Orders entries 0..n by count, largest first, keeping the order of equal
// counts (a bubble sort: n passes of n comparisons). Entries after n are not
// touched. Pumps n * n + n times.
void SortCells(cell_table& entries, std::uint8_t n);

// On the table sorted over all 256 entries, with last still 255: sets
// cur_file.last to the index of the last cell with a count other than 0,
// or 255 when no cell has one. Does not pump.
void FindLastUsed();

// Builds the tree over entries 0..n of a copy of entries and stores its
// root; the caller's array keeps its order. Allocates n merged nodes. Pumps
// once per level besides its sorts. On a failed allocation the nodes made so
// far are released and root is left as it was.
void BuildTree(byte_jachejka*& root, const cell_table& entries, std::uint8_t n);
