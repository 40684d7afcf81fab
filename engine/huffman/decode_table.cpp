// decode_table.cpp - the decoding table, built from a walk of the tree
#include "engine/huffman/decode_table.h"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "engine/huffman/codes.h"

namespace {

// The parts a table is built in where it may be built side by side, and the
// fewest walk positions for which that is worth the threads' wake-up: a
// text's tree of about 180 positions took 0.85 ms on one thread here, most
// of it the first writes to the entries' pages.
constexpr std::size_t kBuildParts = 8;
constexpr std::size_t kLeastSharedPositions = 32;

}  // namespace

DecodeTable::DecodeTable(const byte_jachejka* root, decode_kernel kernel, const runner& run) {
  Number(root);
  entries_ = nodes_.size() * 256;
  next_.reset(new std::uint8_t[entries_]);
  count_.reset(new std::uint8_t[entries_]);
  values_.reset(new std::uint64_t[entries_]);
  // Eight values from one byte take eight codes of 1 bit: the count fits
  // in the values' word exactly where no code is that short (checked
  // below, once the walks are done).
  int shortest = 64;
  for (int v = 0; v < 256; ++v) {
    if (length_[static_cast<std::size_t>(v)] > 0) shortest = std::min(shortest, length_[static_cast<std::size_t>(v)]);
  }
  const bool count_in_word = shortest > 1;
  // The windows, where they may be the kernel: built beside the entries,
  // and dropped should the entries show every code 8 bits long.
  bool all_bytes = true;
  for (int v = 0; v < 256; ++v) all_bytes = all_bytes && length_[static_cast<std::size_t>(v)] == 8;
  const bool windows =
      !IsLeaf(root) && (kernel == decode_kernel::windows || (kernel == decode_kernel::automatic && !all_bytes));
  if (windows) windows_.reset(new std::uint64_t[kWindows]);
  const std::size_t parts = run && nodes_.size() >= kLeastSharedPositions ? kBuildParts : 1;
  std::array<std::size_t, kBuildParts> yields{};
  const auto part = [&](std::size_t k) {
    for (std::size_t at = nodes_.size() * k / parts; at < nodes_.size() * (k + 1) / parts; ++at) {
      yields[k] = std::max(yields[k], WalkBytes(at, count_in_word));
    }
    if (windows) BuildWindows(kWindows * k / parts, kWindows * (k + 1) / parts);
  };
  if (parts > 1) {
    run(parts, part);
  } else {
    part(0);
  }
  max_yield_ = *std::max_element(yields.begin(), yields.end());
  count_in_word_ = max_yield_ < kMaxYield;
  if (count_in_word_ != count_in_word) {
    for (std::size_t e = 0; e < entries_; ++e) {
      values_[e] =
          count_in_word_ ? values_[e] | std::uint64_t{count_[e]} << 56 : values_[e] & ~(std::uint64_t{0xFF} << 56);
    }
  }
  // Every code 8 bits long: from the root each payload byte is one value.
  byte_wise_ = std::all_of(next_.get(), next_.get() + 256, [](std::uint8_t n) { return n == 0; }) &&
               std::all_of(count_.get(), count_.get() + 256, [](std::uint8_t c) { return c == 1; });
  for (int value = 0; value < 256; ++value) byte_value_[value] = static_cast<std::uint8_t>(values_[value]);
  kernel_ = kernel == decode_kernel::automatic ? ChooseKernel() : kernel;
  // The byte map needs every code 8 bits long, the windows a tree of two
  // cells or more; otherwise the (position, byte) entries serve.
  if ((kernel_ == decode_kernel::byte_map && !byte_wise_) || (kernel_ == decode_kernel::windows && IsLeaf(root))) {
    kernel_ = decode_kernel::nodes;
  }
  if (kernel_ != decode_kernel::windows) {
    windows_.reset();
  } else if (!windows_) {
    windows_.reset(new std::uint64_t[kWindows]);
    BuildWindows(0, kWindows);
  }
}

decode_kernel DecodeTable::ChooseKernel() const {
  if (byte_wise_) return decode_kernel::byte_map;
  if (IsLeaf(nodes_[0])) return decode_kernel::nodes;
  return decode_kernel::windows;
}

void DecodeTable::BuildWindows(std::size_t first, std::size_t last) {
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
  for (std::size_t w = first; w < last; ++w) {
    const int from = w == first ? 0 : kWindowBits - 1 - __builtin_ctzll(w);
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

void DecodeTable::SumCounts(const std::uint32_t* const* walks, std::size_t n, std::size_t from, std::size_t to,
                            std::array<std::uint32_t, 256>& sums) const {
  const auto uses = [&](std::size_t c) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += walks[k][c];
    return sum;
  };
  for (std::size_t e = from; e < std::min(to, entries()); ++e) {
    const std::uint32_t u = uses(e);
    if (u == 0) continue;
    for (unsigned i = 0; i < count_[e]; ++i) sums[(values_[e] >> (8 * i)) & 0xFF] += u;
  }
  for (std::size_t c = std::max(from, value_counters()); c < std::min(to, window_counters()); ++c) {
    sums[c - value_counters()] += uses(c);
  }
  const std::size_t windows_end = window_counters() + (windows_ ? kWindows : 0);
  for (std::size_t c = std::max(from, window_counters()); c < std::min(to, windows_end); ++c) {
    const std::uint32_t u = uses(c);
    if (u == 0) continue;
    const std::uint64_t entry = windows_[c - window_counters()];
    for (unsigned i = 0; i < ((entry >> 8) & 0xFF); ++i) sums[(entry >> (16 + 8 * i)) & 0xFF] += u;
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

std::size_t DecodeTable::WalkBytes(std::size_t from, bool count_in_word) {
  // The walk after each of the first bits of a payload byte. Bytes are
  // taken in order, so each one walks again only from the first bit in
  // which it differs from the one before: two steps a byte on average.
  struct walk_state {
    std::uint64_t values = 0;
    unsigned count = 0;
    std::size_t at = 0;
  };
  std::array<walk_state, 9> after{};
  std::size_t most = 0;  // the most values of an entry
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
    values_[entry] = count_in_word ? end.values | std::uint64_t{end.count} << 56 : end.values;
    most = std::max<std::size_t>(most, end.count);
  }
  return most;
}
