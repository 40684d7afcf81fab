// codes.h - the code of every used byte value, read off the tree
#pragma once

#include <cstdint>
#include <string>

#include "engine/huffman/cells.h"

// The one code of a tree that is a single cell: "0", one bit long.
inline constexpr char kOneLeafCode[] = "0";
// The length of the code of a leaf depth levels below the root: its depth,
// and for the root itself, a one-cell tree's only cell, kOneLeafCode's.
constexpr int LeafCodeLength(int depth) { return depth == 0 ? 1 : depth; }

// True when the subtree below and including node (which may be absent)
// holds a cell of byte value s. Pumps once per call, missing children too.
bool HasLeaf(const byte_jachejka* node, std::uint8_t s);

// The path from node to the cell of s, "0" for left and "1" for right,
// ended by "+". The cell must lie below node. Pumps once per level.
std::string PathTo(const byte_jachejka* node, std::uint8_t s);

// The code text of s, a leaf of the tree at root: the path without its end
// mark, or kOneLeafCode when root is that cell itself.
std::string CodeOf(const byte_jachejka* root, std::uint8_t s);

// Stores the code of each of the cells 0..last of cur_file in its code field.
void AssignCodes();

// The payload's length in bits for the tree at root: over its leaves, the
// sum of count times code length (LeafCodeLength). The one count of it, for
// the packer, the decoder and the header's PayloadLength. Does not pump.
std::int64_t PayloadBits(const byte_jachejka* root);

// The stages from counts to codes, as packing runs them: on counted cells in
// reset order (last 255), orders the table, finds the last used cell, builds
// the tree into cur_file.root and assigns every used cell its code. The tree
// is the caller's to release with FreeTree; if a stage fails, it is released
// here and the failure passed on.
void MakeCodes();
