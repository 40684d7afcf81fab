// window_decode.h - the walk over payload bytes a window of bits at a time
#pragma once

#include <algorithm>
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

// Walks the kWalks walks of w in step while each can take a whole group,
// window by window across them: each window waits for the one before it
// in its walk, never for the other walks'. Returns when one of them cannot
// take a group any more. The walks are over the same bytes (w[k]->in), each
// at a code boundary from which it can take a group.
template <std::size_t kWalks>
[[gnu::always_inline]] inline void WindowsInStep(const window_tables& t, window_walk* const* w) {
  const std::uint8_t* const in = w[0]->in;
  const std::uint64_t* const windows = t.windows;
  std::uint32_t* const window_uses = t.window_uses;
  // As plain locals, so that they stay in registers where they fit.
  std::size_t bit[kWalks];
  std::uint8_t* out[kWalks];
  for (std::size_t k = 0; k < kWalks; ++k) bit[k] = w[k]->bit, out[k] = w[k]->out;
  for (bool more = true; more;) {
    // The groups every walk can take for certain: a group takes at most
    // kGroupBits bits.
    std::size_t groups = SIZE_MAX;
    for (std::size_t k = 0; k < kWalks; ++k) {
      const std::size_t last = w[k]->LastGroupBit();
      groups = bit[k] > last ? 0 : std::min(groups, (last - bit[k]) / kGroupBits + 1);
    }
    if (groups == 0) break;
    for (; groups > 0; --groups) {
      window_group g[kWalks];
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kWalks; ++k) g[k].Load(in, bit[k]);
#pragma GCC unroll 8
      for (int j = 0; j < kGroupWindows; ++j) {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < kWalks; ++k) g[k].Next(windows, window_uses, out[k]);
      }
      // Codes longer than a window, now and then: the walk then stands at
      // a code boundary again, or leaves the step.
      bool long_code = false;
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kWalks; ++k) {
        if (!g[k].Done(bit[k])) [[unlikely]] {
          const window_walk after = LongCode(t, in, w[k]->length, bit[k], out[k], g[k].entry);
          bit[k] = after.bit, out[k] = after.out, w[k]->at = after.at, long_code = true;
        }
      }
      if (long_code) {
        for (std::size_t k = 0; k < kWalks; ++k) more = more && w[k]->at == 0;
        break;
      }
    }
  }
  for (std::size_t k = 0; k < kWalks; ++k) w[k]->bit = bit[k], w[k]->out = out[k];
}

// WindowsInStep over the first of the `walks` walks of w (2 to kMost of
// them): as many as the nearest size below that is built, 8, 6, 4, 3 or 2
// (the walks left out wait for the next turn).
template <std::size_t kMost>
[[gnu::always_inline]] inline void WindowsInStepOf(const window_tables& t, window_walk* const* w, std::size_t walks) {
  if constexpr (kMost >= 8) {
    if (walks >= 8) return WindowsInStep<8>(t, w);
  }
  if constexpr (kMost >= 6) {
    if (walks >= 6) return WindowsInStep<6>(t, w);
  }
  if constexpr (kMost >= 4) {
    if (walks >= 4) return WindowsInStep<4>(t, w);
  }
  if constexpr (kMost >= 3) {
    if (walks >= 3) return WindowsInStep<3>(t, w);
  }
  WindowsInStep<2>(t, w);
}

// Walks the kWalks walks w, all over the same bytes (w[k].in), each to the
// end of its piece: in step while they can (WindowsInStep), the most of
// them at once, and each to its end alone once it cannot take a whole
// group: walks take their bits at different rates, and the last ones left
// would run at a fraction of the speed alone. Each walk's first bit must be
// a code boundary or its position set.
template <std::size_t kWalks>
[[gnu::always_inline]] inline void WalkAllWindows(const window_tables& t, window_walk* w) {
  for (;;) {
    window_walk* step[kWalks];
    std::size_t active = 0;
    for (std::size_t k = 0; k < kWalks; ++k) {
      if (w[k].at != 0) WalkBits(t, w[k], 8 * w[k].length, true);
      if (w[k].at != 0 || !w[k].CanGroup()) {
        // To its end alone (nothing is left to walk once it has).
        if (w[k].bit < 8 * w[k].length) WalkWindows(t, w[k]);
      } else {
        step[active++] = &w[k];
      }
    }
    if (active == 0) return;
    if (active == 1) {
      WalkWindows(t, *step[0]);
      return;
    }
    WindowsInStepOf<kWalks>(t, step, active);
  }
}
