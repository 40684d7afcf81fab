// window_decode.h - the walk over payload bytes a window of bits at a time
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/huffman/byte_order.h"
#include "engine/huffman/decode_table.h"

// The window kernel's tables and counters as plain pointers (see
// decode_tables for why).
struct window_tables {
  window_tables(const DecodeTable& table, std::uint32_t* counters)
      : windows(table.windows()),
        children(table.children()),
        value_uses(counters + table.value_counters()),
        window_uses(counters + table.window_counters()) {}
  const std::uint64_t* windows;
  const std::uint16_t* children;
  std::uint32_t* value_uses;   // one per value
  std::uint32_t* window_uses;  // one per window entry
};

// One walk of the window kernel over a piece of payload: its bytes, the bit
// it stands at and where its values go.
struct window_walk {
  const std::uint8_t* in;
  std::size_t length;   // the piece ends at in + length
  std::size_t bit = 0;  // the next bit to walk, from in's first
  std::size_t at = 0;   // the position (not times 256) at bit: 0 at a code boundary
  std::uint8_t* out;
  // The last bit at which a whole window group can be loaded: 8 bytes from
  // bit / 8 lie inside the piece.
  std::size_t LastGroupBit() const { return length >= 8 ? 8 * (length - 8) + 7 : 0; }
  bool CanGroup() const { return length >= 8 && bit <= LastGroupBit(); }
};

// Walks bits of w a bit at a time from w.bit on, up to bit to at most,
// storing each value at w.out and counting it; stops early, at a code
// boundary, when until_boundary is set.
inline void WalkBits(const window_tables& t, window_walk& w, std::size_t to, bool until_boundary) {
  std::size_t at = w.at;
  std::size_t bit = w.bit;
  std::uint8_t* out = w.out;
  for (; bit < to && !(until_boundary && at == 0 && bit != w.bit); ++bit) {
    const unsigned b = (w.in[bit >> 3] >> (7 - (bit & 7))) & 1;
    const std::uint16_t child = t.children[2 * at + b];
    if (child & DecodeTable::kLeafChild) {
      const auto value = static_cast<std::uint8_t>(child);
      *out++ = value;
      ++t.value_uses[value];
      at = 0;
    } else {
      at = child;
    }
  }
  w.at = at;
  w.bit = bit;
  w.out = out;
}

// The window group of one walk, in parts, so that the groups of several
// walks can be interleaved window by window: Load, then Next
// kGroupWindows times, then Done.
struct window_group {
  // The next bits, the first at the top, over a marker bit that the windows
  // shift up as they take bits: where it stands tells how many they took.
  std::uint64_t bits = 0;
  std::uint64_t entry = 0;

  // From a code boundary at bit of in, from which 8 bytes can be loaded.
  // Bit 0 is never read: the windows read at most kGroupBits + 7 < 64 bits.
  void Load(const std::uint8_t* in, std::size_t bit) {
    bits = (byte_order::LoadBE64(in + (bit >> 3)) << (bit & 7)) | 1;
  }
  // One window: the codes it holds are stored at out, which advances past
  // them, and its entry is counted.
  void Next(const std::uint64_t* windows, std::uint32_t* window_uses, std::uint8_t*& out) {
    const std::size_t index = static_cast<std::size_t>(bits >> (64 - kWindowBits));
    entry = windows[index];
    ++window_uses[index];
    byte_order::StoreNative64(out, entry >> 16);
    out += (entry >> 8) & 0xFF;
    bits <<= entry & 63;
  }
  // Moves bit past the codes taken; false when a code longer than a window
  // stopped the group (an entry of no bits repeats to the end of it), bit
  // then at its first bit.
  bool Done(std::size_t& bit) const {
    bit += static_cast<std::size_t>(__builtin_ctzll(bits));
    return (entry & 0xFF) != 0;
  }
};
// At least 57 valid bits after Load: as many windows as fit.
inline constexpr int kGroupWindows = 56 / kWindowBits;
inline constexpr std::size_t kGroupBits = kGroupWindows * kWindowBits;
static_assert(kGroupBits <= 56 && kGroupBits + 7 < 64);

// One group of w, at a code boundary where w.CanGroup(); false when a code
// longer than a window stopped it, *entry then the entry that starts it.
inline bool WindowGroup(const window_tables& t, window_walk& w, std::uint64_t* entry) {
  window_group g;
  g.Load(w.in, w.bit);
#pragma GCC unroll 8
  for (int k = 0; k < kGroupWindows; ++k) g.Next(t.windows, t.window_uses, w.out);
  *entry = g.entry;
  return g.Done(w.bit);
}

// A code longer than a window from w.bit, which entry (of 0 bits) starts:
// from where the window's bits lead, a bit at a time; or, where the piece
// ends inside it, the bits up to its end. A whole window lies inside the
// piece (w.CanGroup()).
inline void LongCode(const window_tables& t, window_walk& w, std::uint64_t entry) {
  w.at = static_cast<std::uint8_t>(entry >> 16);
  w.bit += kWindowBits;
  WalkBits(t, w, 8 * w.length, true);
}
// The same for a walk kept in the caller's registers: w from the caller's
// in, length, bit and out; its bit, position and out after it.
[[gnu::noinline]] inline window_walk LongCode(const window_tables& t, const std::uint8_t* in, std::size_t length,
                                              std::size_t bit, std::uint8_t* out, std::uint64_t entry) {
  window_walk w{in, length, bit, 0, out};
  LongCode(t, w, entry);
  return w;
}

// Walks w to the end of its piece.
inline void WalkWindows(const window_tables& t, window_walk& w) {
  if (w.at != 0) WalkBits(t, w, 8 * w.length, true);
  while (w.CanGroup()) {
    std::uint64_t entry = 0;
    if (!WindowGroup(t, w, &entry)) LongCode(t, w, entry);
  }
  WalkBits(t, w, 8 * w.length, false);
}
