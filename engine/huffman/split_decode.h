// split_decode.h - the walk over a block of payload bytes in four pieces at
// once, and over blocks whose codes are all 8 bits long as a byte map
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/huffman/bytemap.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/walk_join.h"
#include "engine/huffman/window_decode.h"

// The same as DecodeBytes, in four pieces at once. Each step waits for the
// one before it, so a single walk leaves the core idle most of the time;
// here every piece after the first is walked from the root, a guess, into
// its own scratch while the first is walked from the true position. Then
// each piece is put right in turn: from the true position at its start, its
// bytes are walked again until the true walk and the guessed one stand on
// the same node at the same byte border (for text, after a few bytes). From
// there on the two are one walk and the guessed output is the true one.
// Where they never meet, the second walk decodes the whole piece. The result
// is always the single walk's.
class SplitDecoder {
 public:
  static constexpr std::size_t kWalks = 4;
  // Decodes blocks of up to max_block payload bytes.
  explicit SplitDecoder(std::size_t max_block)
      : piece_(max_block / kWalks), scratch_(new std::uint8_t[(kWalks - 1) * Room()]) {}

  template <bool kCountInWord>
  std::size_t Decode(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                     std::uint8_t* out, std::uint32_t* uses) {
    const decode_tables t(table);
    // In a flat tree every byte border is a code boundary: walks start at
    // the root there.
    if (table.kernel() == decode_kernel::byte_map && *position == 0) {
      MapBlock(table, in, length, out, uses);
      return length;
    }
    const std::size_t piece = std::min(piece_, length / kWalks);
    if (piece < 64) return DecodeBytes<kCountInWord>(t, in, length, position, out, uses);
    if (table.kernel() == decode_kernel::windows) return DecodeWindows(table, in, length, piece, position, out, uses);
    // The four walks, as plain locals so that they stay in registers.
    std::size_t a0 = *position, a1 = 0, a2 = 0, a3 = 0;
    std::uint8_t *t0 = out, *t1 = scratch(1), *t2 = scratch(2), *t3 = scratch(3);
    for (std::size_t i = 0; i < piece; ++i) {
      Step<kCountInWord>(t, a0, in[i], t0, uses);
      Step<kCountInWord>(t, a1, in[i + piece], t1, uses);
      Step<kCountInWord>(t, a2, in[i + 2 * piece], t2, uses);
      Step<kCountInWord>(t, a3, in[i + 3 * piece], t3, uses);
    }
    // The last walk goes on over what is left past four whole pieces.
    for (std::size_t i = kWalks * piece; i < length; ++i) Step<kCountInWord>(t, a3, in[i], t3, uses);
    const std::size_t guessed_at[kWalks] = {a0, a1, a2, a3};
    const std::uint8_t* const guessed_end[kWalks] = {t0, t1, t2, t3};

    std::uint8_t* end = t0;
    std::size_t truth = a0;
    for (std::size_t w = 1; w < kWalks; ++w) {
      const std::uint8_t* const bytes = in + w * piece;
      const std::size_t bytes_length = w + 1 < kWalks ? piece : length - w * piece;
      // The true walk goes on into the piece until it meets the guessed one.
      const walk_join join = JoinWalks(t, bytes, bytes_length, &truth, 0, &end, uses);
      ++tried_;
      if (!join.met) {
        ++missed_;
        continue;
      }
      const std::size_t kept = static_cast<std::size_t>(guessed_end[w] - scratch(w)) - join.skipped;
      std::memmove(end, scratch(w) + join.skipped, kept);
      end += kept;
      truth = guessed_at[w];
    }
    *position = truth;
    return static_cast<std::size_t>(end - out);
  }

  // Pieces walked from a guess since this decoder was made, and those of
  // them whose guess was never met.
  std::size_t tried() const { return tried_; }
  std::size_t missed() const { return missed_; }

 private:
  // Every code 8 bits long: each payload byte is one value, counted by its
  // entry at the root (the byte itself).
  static void MapBlock(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                       std::uint32_t* uses) {
    std::uint32_t counts[4][256] = {};
    MapAndCountBytes(table.byte_value(), in, length, out, counts);
    for (std::size_t b = 0; b < 256; ++b) uses[b] += counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
  }

  // The window kernel's form of the four walks: the same pieces, the same
  // joins, but the guessed walks' values are counted one by one, so what a
  // join drops of them is taken back value by value.
  std::size_t DecodeWindows(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t piece,
                            std::size_t* position, std::uint8_t* out, std::uint32_t* uses) {
    const decode_tables t(table);
    const window_tables wt(table, uses);
    // Bits and lengths counted from the block's start.
    window_walk w[kWalks] = {{in, piece, 0, *position >> 8, out},
                             {in, 2 * piece, 8 * piece, 0, scratch(1)},
                             {in, 3 * piece, 16 * piece, 0, scratch(2)},
                             {in, length, 24 * piece, 0, scratch(3)}};
    if (w[0].at != 0) WalkBits(wt, w[0], 8 * w[0].length, true);
    // The four walks in step while each can take a whole group, as plain
    // locals so that they stay in registers.
    const std::uint64_t* const windows = wt.windows;
    std::uint32_t* const window_uses = wt.window_uses;
    std::size_t b0 = w[0].bit, b1 = w[1].bit, b2 = w[2].bit, b3 = w[3].bit;
    std::uint8_t *o0 = w[0].out, *o1 = w[1].out, *o2 = w[2].out, *o3 = w[3].out;
    for (;;) {
      // The groups every walk can take for certain: a group takes at most
      // kGroupBits bits.
      std::size_t groups = SIZE_MAX;
      const std::size_t bit[kWalks] = {b0, b1, b2, b3};
      for (std::size_t k = 0; k < kWalks; ++k) {
        const std::size_t last = w[k].LastGroupBit();
        groups = w[k].at != 0 || bit[k] > last || w[k].length < 8
                     ? 0
                     : std::min(groups, (last - bit[k]) / kGroupBits + 1);
      }
      if (groups == 0) break;
      bool long_code = false;
      for (; groups > 0 && !long_code; --groups) {
        // Window by window across the four walks: each window waits for
        // the one before it in its walk, never for the other walks'.
        window_group g0, g1, g2, g3;
        g0.Load(in, b0);
        g1.Load(in, b1);
        g2.Load(in, b2);
        g3.Load(in, b3);
#pragma GCC unroll 8
        for (int k = 0; k < kGroupWindows; ++k) {
          g0.Next(windows, window_uses, o0);
          g1.Next(windows, window_uses, o1);
          g2.Next(windows, window_uses, o2);
          g3.Next(windows, window_uses, o3);
        }
        // Codes longer than a window, now and then: the groups left are
        // counted again after them.
        if (!g0.Done(b0)) {
          const window_walk after = LongCode(wt, in, w[0].length, b0, o0, g0.entry);
          b0 = after.bit, o0 = after.out, w[0].at = after.at, long_code = true;
        }
        if (!g1.Done(b1)) {
          const window_walk after = LongCode(wt, in, w[1].length, b1, o1, g1.entry);
          b1 = after.bit, o1 = after.out, w[1].at = after.at, long_code = true;
        }
        if (!g2.Done(b2)) {
          const window_walk after = LongCode(wt, in, w[2].length, b2, o2, g2.entry);
          b2 = after.bit, o2 = after.out, w[2].at = after.at, long_code = true;
        }
        if (!g3.Done(b3)) {
          const window_walk after = LongCode(wt, in, w[3].length, b3, o3, g3.entry);
          b3 = after.bit, o3 = after.out, w[3].at = after.at, long_code = true;
        }
      }
    }
    w[0].bit = b0, w[1].bit = b1, w[2].bit = b2, w[3].bit = b3;
    w[0].out = o0, w[1].out = o1, w[2].out = o2, w[3].out = o3;
    for (window_walk& walk : w) WalkWindows(wt, walk);

    std::uint8_t* end = w[0].out;
    std::size_t truth = w[0].at << 8;
    for (std::size_t k = 1; k < kWalks; ++k) {
      const walk_join join = JoinWalks<false>(t, in + k * piece, w[k].length - k * piece, &truth, 0, &end, uses);
      ++tried_;
      const std::uint8_t* const guessed = scratch(k);
      const std::size_t dropped = join.met ? join.skipped : static_cast<std::size_t>(w[k].out - guessed);
      for (std::size_t i = 0; i < dropped; ++i) --wt.value_uses[guessed[i]];
      if (!join.met) {
        ++missed_;
        continue;
      }
      const std::size_t kept = static_cast<std::size_t>(w[k].out - guessed) - join.skipped;
      std::memmove(end, guessed + join.skipped, kept);
      end += kept;
      truth = w[k].at << 8;
    }
    *position = truth;
    return static_cast<std::size_t>(end - out);
  }

  std::size_t tried_ = 0;
  std::size_t missed_ = 0;
  // Output room of a guessed piece: the last piece is at most kWalks - 1
  // bytes longer than the others.
  std::size_t Room() const { return OutRoom(piece_ + kWalks); }
  // The guessed output of piece w (1 to kWalks - 1).
  std::uint8_t* scratch(std::size_t w) { return scratch_.get() + (w - 1) * Room(); }

  std::size_t piece_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // left uninitialised: pages a run never touches are never made
};

