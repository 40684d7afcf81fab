// walk_groups.cpp - the walks a piece of payload may be on, grouped, and
// decoded side by side
#include "engine/huffman/walk_groups.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/huffman/byte_order.h"

namespace {

// The most starting walks: one a bit of the longest code a header allows.
constexpr std::size_t kMostStarts = 64;

struct start_walk {
  std::size_t position = 0;  // times 256
  std::size_t walks = 0;     // the starting walks that became this one
};

}  // namespace

walk_groups GroupWalks(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::int64_t at,
                       std::size_t bound) {
  walk_groups groups;
  const decode_tables t(table);
  const std::int64_t gcd = table.length_gcd();
  int longest = 0;
  for (int v = 0; v < 256; ++v) longest = std::max(longest, table.length(static_cast<std::uint8_t>(v)));
  if (gcd <= 0 || longest <= 0) return groups;
  // The starts, as bits from in's first: the code boundaries the first
  // longest code can hold, from the first multiple of gcd at or past in[0].
  std::array<start_walk, kMostStarts> w;
  std::array<std::size_t, kMostStarts> start_byte{};
  std::size_t n = 0;
  std::size_t from = 0;  // the first byte border every walk reaches
  for (std::int64_t bit = (gcd - 8 * at % gcd) % gcd; bit < longest; bit += gcd) {
    if (n == kMostStarts || static_cast<std::size_t>(bit / 8) >= length) return groups;
    const auto b = static_cast<std::size_t>(bit);
    if (b % 8 == 0) {
      w[n] = {0, 1};
      start_byte[n] = b / 8;
    } else {
      w[n] = {table.WalkFrom(in[b / 8], static_cast<int>(b % 8)) << 8, 1};
      start_byte[n] = b / 8 + 1;
    }
    from = std::max(from, start_byte[n]);
    ++n;
  }
  if (n == 0 || from > std::min(bound, length)) return groups;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = start_byte[k]; j < from; ++j) w[k].position = std::size_t{t.next[w[k].position | in[j]]} << 8;
  }
  // Walks on the same position become one, the first of them keeping the
  // others' starts.
  const auto join = [&] {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t same = 0;
      while (same < kept && w[same].position != w[k].position) ++same;
      if (same < kept) {
        w[same].walks += w[k].walks;
      } else {
        w[kept++] = w[k];
      }
    }
    n = kept;
  };
  join();
  std::size_t byte = from;
  const std::size_t end = std::min(bound, length);
  while (n > 1 && byte < end) {
    // Eight steps between joins: the joins are most of the cost otherwise,
    // and walks once met stay met.
    const std::size_t steps = std::min<std::size_t>(8, end - byte);
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t p = w[k].position;
      for (std::size_t j = 0; j < steps; ++j) p = std::size_t{t.next[p | in[byte + j]]} << 8;
      w[k].position = p;
    }
    byte += steps;
    join();
  }
  std::stable_sort(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n),
                   [](const start_walk& a, const start_walk& b) { return a.walks > b.walks; });
  groups.byte = byte;
  groups.count = std::min(n, walk_groups::kMost);
  for (std::size_t k = 0; k < groups.count; ++k) groups.positions[k] = w[k].position;
  groups.complete = n <= walk_groups::kMost;
  return groups;
}

namespace {

template <bool kCountInWord, std::size_t kN>
void Together(const decode_tables& tables, const std::uint8_t* in, std::size_t length, std::size_t* positions,
              std::uint8_t* const* outs, std::size_t* produced) {
  // A copy of its own: the stores of values may alias the caller's.
  const decode_tables t = tables;
  std::size_t at[kN];
  std::uint8_t* end[kN];
  for (std::size_t k = 0; k < kN; ++k) {
    at[k] = positions[k];
    end[k] = outs[k];
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t b = in[i];
    for (std::size_t k = 0; k < kN; ++k) {
      const std::size_t entry = at[k] | b;
      at[k] = std::size_t{t.next[entry]} << 8;
      const std::uint64_t values = t.values[entry];
      byte_order::StoreNative64(end[k], values);
      end[k] += kCountInWord ? values >> 56 : t.count[entry];
    }
  }
  for (std::size_t k = 0; k < kN; ++k) {
    positions[k] = at[k];
    produced[k] = static_cast<std::size_t>(end[k] - outs[k]);
  }
}

}  // namespace

template <bool kCountInWord>
void DecodeTogether(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t n,
                    std::size_t* positions, std::uint8_t* const* outs, std::size_t* produced) {
  static_assert(walk_groups::kMost == 4);
  const decode_tables t(table);
  switch (n) {
    case 1: return Together<kCountInWord, 1>(t, in, length, positions, outs, produced);
    case 2: return Together<kCountInWord, 2>(t, in, length, positions, outs, produced);
    case 3: return Together<kCountInWord, 3>(t, in, length, positions, outs, produced);
    default: return Together<kCountInWord, 4>(t, in, length, positions, outs, produced);
  }
}

template void DecodeTogether<true>(const DecodeTable&, const std::uint8_t*, std::size_t, std::size_t, std::size_t*,
                                   std::uint8_t* const*, std::size_t*);
template void DecodeTogether<false>(const DecodeTable&, const std::uint8_t*, std::size_t, std::size_t, std::size_t*,
                                    std::uint8_t* const*, std::size_t*);
