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

// Builds the tree over entries 0..n of a copy of entries and stores its
// root; the caller's array keeps its order. Allocates n merged nodes. Pumps
// once per level besides its sorts. On a failed allocation the nodes made so
// far are released and root is left as it was.
void BuildTree(byte_jachejka*& root, const cell_table& entries, std::uint8_t n);
