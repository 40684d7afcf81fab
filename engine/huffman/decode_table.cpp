// decode_table.cpp - the decoding table, built from a walk of the tree
#include "engine/huffman/decode_table.h"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "engine/huffman/codes.h"

DecodeTable::DecodeTable(const byte_jachejka* root, decode_kernel kernel) {
  Number(root);
  const std::size_t entries = nodes_.size() * 256;
  next_.resize(entries);
  count_.resize(entries);
  values_.resize(entries);
  for (std::size_t at = 0; at < nodes_.size(); ++at) WalkBytes(at);
  max_yield_ = *std::max_element(count_.begin(), count_.end());
  count_in_word_ = max_yield_ < kMaxYield;
  // Every code 8 bits long: from the root each payload byte is one value.
  byte_wise_ = std::all_of(next_.begin(), next_.begin() + 256, [](std::uint8_t n) { return n == 0; }) &&
               std::all_of(count_.begin(), count_.begin() + 256, [](std::uint8_t c) { return c == 1; });
  for (int value = 0; value < 256; ++value) byte_value_[value] = static_cast<std::uint8_t>(values_[value]);
  if (count_in_word_) {
    for (std::size_t e = 0; e < entries; ++e) values_[e] |= std::uint64_t{count_[e]} << 56;
  }
  kernel_ = kernel == decode_kernel::automatic ? ChooseKernel() : kernel;
  // The byte map needs every code 8 bits long, the windows a tree of two
  // cells or more; otherwise the (position, byte) entries serve.
  if ((kernel_ == decode_kernel::byte_map && !byte_wise_) || (kernel_ == decode_kernel::windows && IsLeaf(root))) {
    kernel_ = decode_kernel::nodes;
  }
  if (kernel_ == decode_kernel::windows) BuildWindows();
}

decode_kernel DecodeTable::ChooseKernel() const {
  if (byte_wise_) return decode_kernel::byte_map;
  if (IsLeaf(nodes_[0])) return decode_kernel::nodes;
  return decode_kernel::windows;
}

void DecodeTable::BuildWindows() {
  windows_.assign(kWindows, 0);
  // The walk over a window's bits after each of its first bits. Windows are
  // taken in order, so each one walks again only from the first bit in
  // which it differs from the one before: two steps a window on average.
  struct walk_state {
    std::uint64_t values = 0;  // in place in the entry, from byte 2 on
    unsigned count = 0;
    int bits = 0;  // bits of the codes that ended
    std::size_t at = 0;
  };
  std::array<walk_state, kWindowBits + 1> after{};
  for (std::size_t w = 0; w < kWindows; ++w) {
    const int from = w == 0 ? 0 : kWindowBits - 1 - __builtin_ctzll(w);
    for (int d = from; d < kWindowBits; ++d) {
      walk_state next = after[static_cast<std::size_t>(d)];
      if (next.count < kWindowYield) {
        const std::uint16_t child = children_[2 * next.at + ((w >> (kWindowBits - 1 - d)) & 1)];
        if (child & kLeafChild) {
          next.values |= std::uint64_t{static_cast<std::uint8_t>(child)} << (16 + 8 * next.count);
          ++next.count;
          next.bits = d + 1;
          next.at = 0;
        } else {
          next.at = child;
        }
      }
      after[static_cast<std::size_t>(d) + 1] = next;
    }
    const walk_state& end = after[kWindowBits];
    // A code longer than the window: the position its first bits lead to,
    // from which the rest is walked.
    const std::uint64_t entry = end.count == 0 ? std::uint64_t{static_cast<std::uint8_t>(end.at)} << 16 : end.values;
    windows_[w] = entry | std::uint64_t{end.count} << 8 | static_cast<std::uint64_t>(end.bits);
  }
}

std::size_t DecodeTable::WalkFrom(std::uint8_t b, int first) const {
  const byte_jachejka* const root = nodes_[0];
  const byte_jachejka* at = root;
  for (int bit = 7 - first; bit >= 0; --bit) {
    if (!IsLeaf(at)) at = ((b >> bit) & 1) ? at->right : at->left;
    if (IsLeaf(at)) at = root;
  }
  return index_.at(at);
}

void DecodeTable::Number(const byte_jachejka* root) {
  std::vector<std::pair<const byte_jachejka*, int>> todo{{root, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (IsLeaf(node)) {
      length_[node->symbol] = LeafCodeLength(depth);
      gcd_ = std::gcd(gcd_, length_[node->symbol]);
      // The root cell of a one-cell tree is the one walk position there.
      if (node != root) continue;
    }
    index_.emplace(node, static_cast<std::uint8_t>(nodes_.size()));
    nodes_.push_back(node);
    if (IsLeaf(node)) continue;
    for (const byte_jachejka* child : {node->right, node->left}) todo.emplace_back(child, depth + 1);
  }
  assert(nodes_.size() <= 255);
  children_.assign(2 * nodes_.size(), 0);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const byte_jachejka* const node = nodes_[n];
    for (int bit = 0; bit < 2; ++bit) {
      // The root cell of a one-cell tree: both bits take its code.
      const byte_jachejka* const child = IsLeaf(node) ? node : bit ? node->right : node->left;
      children_[2 * n + static_cast<std::size_t>(bit)] =
          IsLeaf(child) ? static_cast<std::uint16_t>(kLeafChild | child->symbol) : std::uint16_t{index_.at(child)};
    }
  }
}

void DecodeTable::WalkBytes(std::size_t from) {
  // The walk after each of the first bits of a payload byte. Bytes are
  // taken in order, so each one walks again only from the first bit in
  // which it differs from the one before: two steps a byte on average.
  struct walk_state {
    std::uint64_t values = 0;
    unsigned count = 0;
    std::size_t at = 0;
  };
  std::array<walk_state, 9> after{};
  after[0].at = from;
  for (int value = 0; value < 256; ++value) {
    const int first = value == 0 ? 0 : 7 - __builtin_ctz(static_cast<unsigned>(value));
    for (int d = first; d < 8; ++d) {
      walk_state next = after[static_cast<std::size_t>(d)];
      // A one-cell tree: both bits of the root cell reach it (its code, one
      // bit long, is taken whatever the bit).
      const std::uint16_t child = children_[2 * next.at + static_cast<std::size_t>((value >> (7 - d)) & 1)];
      if (child & kLeafChild) {
        next.values |= std::uint64_t{static_cast<std::uint8_t>(child)} << (8 * next.count);
        ++next.count;
        next.at = 0;
      } else {
        next.at = child;
      }
      after[static_cast<std::size_t>(d) + 1] = next;
    }
    const walk_state& end = after[8];
    const std::size_t entry = from * 256 + static_cast<std::size_t>(value);
    next_[entry] = static_cast<std::uint8_t>(end.at);
    count_[entry] = static_cast<std::uint8_t>(end.count);
    values_[entry] = end.values;
  }
}
