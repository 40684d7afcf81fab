// codes.cpp - the code search from the root, one code at a time
#include "engine/huffman/codes.h"

#include "engine/huffman/tree.h"
#include "platform/toolkit.h"

namespace {

// The searches count their pumps here and account them once per public call.
bool FindLeaf(const byte_jachejka* node, std::uint8_t s, std::uint64_t& pumps) {
  ++pumps;
  if (node == nullptr) return false;
  // The leaf test must come first, since a merged node's symbol is meaningless and could equal s
  // by chance.
  if (IsLeaf(node) && node->symbol == s) return true;
  return FindLeaf(node->left, s, pumps) || FindLeaf(node->right, s, pumps);
}

void AppendPath(const byte_jachejka* node, std::uint8_t s, std::string& path,
                std::uint64_t& pumps) {
  for (;;) {
    ++pumps;
    // At the leaf itself both children are null, so both searches fail and the walk ends with the
    // "+".
    if (FindLeaf(node->left, s, pumps)) {
      path += '0';
      node = node->left;
    } else if (FindLeaf(node->right, s, pumps)) {
      path += '1';
      node = node->right;
    } else {
      path += '+';
      return;
    }
  }
}

std::int64_t CodeBits(const byte_jachejka* node, int depth) {
  // The count is widened before multiplying, so the product can't overflow 32 bits. Leaves counted
  // 5, 2 and 1 at depths 1, 2 and 2 give 5 + 4 + 2 = 11 bits.
  if (IsLeaf(node)) return std::int64_t{node->count} * LeafCodeLength(depth);
  return CodeBits(node->left, depth + 1) + CodeBits(node->right, depth + 1);
}

}  // namespace

bool HasLeaf(const byte_jachejka* node, std::uint8_t s) {
  std::uint64_t pumps = 0;
  const bool found = FindLeaf(node, s, pumps);
  Application.ProcessMessages(pumps);
  return found;
}

std::string PathTo(const byte_jachejka* node, std::uint8_t s) {
  std::uint64_t pumps = 0;
  std::string path;
  AppendPath(node, s, path, pumps);
  Application.ProcessMessages(pumps);
  return path;
}

std::string CodeOf(const byte_jachejka* root, std::uint8_t s) {
  std::string path = PathTo(root, s);
  // A bare "+" means no step was taken: the root is the leaf, and stripping the mark would leave
  // an empty code.
  if (path == "+") return kOneLeafCode;
  path.pop_back();
  return path;
}

void AssignCodes() {
  for (int k = 0; k <= cur_file.last; ++k) {
    byte_jachejka* cell = cur_file.cells[k];
    // Looked up by the cell's symbol, not by k, because sorting has reordered the table.
    cell->code = CodeOf(cur_file.root, cell->symbol);
  }
}

std::int64_t PayloadBits(const byte_jachejka* root) { return CodeBits(root, 0); }

void MakeCodes() {
  SortCells(cur_file.cells, cur_file.last);
  FindLastUsed();
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  try {
    AssignCodes();
  } catch (...) {
    FreeTree(cur_file.root);
    throw;
  }
}
