// split_decode.h - the walk over a block of payload bytes in several pieces
// at once, and over blocks whose codes are all 8 bits long as a byte map
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/huffman/bytemap.h"
#include "engine/huffman/cpu_features.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/walk_join.h"
#include "engine/huffman/window_decode.h"

// The same as DecodeBytes, in several pieces at once (kWalks with the
// (position, byte) entries, window_walks() with the windows). Each step
// waits for the one before it, so a single walk leaves the core idle most
// of the time; here every piece after the first is walked from the root, a
// guess, into its own scratch while the first is walked from the true
// position. Then each piece is put right in turn: from the true position at
// its start, its bytes are walked again until the true walk and the guessed
// one stand on the same node at the same byte border (for text, after a few
// bytes). From there on the two are one walk and the guessed output is the
// true one. Where they never meet, the second walk decodes the whole piece.
// The result is always the single walk's.
class SplitDecoder {
 public:
  // A run of values in an output.
  struct span {
    std::uint8_t* data;
    std::size_t length;
  };
  static constexpr std::size_t kWalks = 4;
  // The walks of the window kernel: 2, 4, 6 or kMostWindowWalks (8). Six
  // measured fastest here, on text and on programs, one thread (100 MiB of
  // text, hfn test: 0.96 of the time of four; eight spill the walks' bits
  // out of the registers); the others serve the tests and the fuzzer.
  static constexpr std::size_t kWindowWalks = 6;
  static constexpr std::size_t kMostWindowWalks = 8;
  // How the window kernel runs: built for the processor at hand (the
  // shifts of BMI2 where it has them, a few percent faster here), or for
  // any x86-64, which the tests and the fuzzer run as well.
  enum class window_build { best, plain };
  // The gap before each guessed piece of the window kernel's output (see
  // WindowWalks): the true walk meets a guess within a few values on text
  // and programs, and yields about as many as the guess did there.
  static constexpr std::size_t kJoinGap = 256;
  // Decodes blocks of up to max_block payload bytes, with scratch room of
  // its own, or at scratch (ScratchRoom(max_block) bytes) where given; the
  // gap before each guessed piece is join_gap bytes (up to kJoinGap: the
  // tests take less, so that the true walk's values outgrow it).
  explicit SplitDecoder(std::size_t max_block, std::size_t window_walks = kWindowWalks,
                        window_build build = window_build::best, std::uint8_t* scratch = nullptr,
                        std::size_t join_gap = kJoinGap)
      : max_block_(max_block),
        join_gap_(std::min(join_gap, kJoinGap)),
        window_walks_(window_walks >= kMostWindowWalks ? kMostWindowWalks
                      : window_walks >= 6              ? 6
                      : window_walks >= 4              ? 4
                                                       : 2),
        build_(build),
        own_scratch_(scratch != nullptr ? nullptr : new std::uint8_t[ScratchRoom(max_block)]),
        scratch_(scratch != nullptr ? scratch : own_scratch_.get()) {}
  // Room for the true walk's values over the start of a guessed piece, then
  // for the pieces of a block of up to max_block bytes laid out as
  // DecodeSpans lays them, however many walks cut it.
  static constexpr std::size_t ScratchRoom(std::size_t max_block) {
    return OutRoom(max_block) + SpanRoom(kMaxYield, max_block);
  }
  // The output room DecodeSpans takes for length payload bytes of a table
  // whose entries yield at most max_yield values: each piece's values where
  // they may run to, and before each guessed piece a gap for the true
  // walk's values up to where it meets the guess.
  static constexpr std::size_t SpanRoom(std::size_t max_yield, std::size_t length) {
    return max_yield * length + kMostWindowWalks * (kJoinGap + 8) + 8;
  }
  std::size_t window_walks() const { return window_walks_; }

  template <bool kCountInWord>
  std::size_t Decode(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                     std::uint8_t* out, std::uint32_t* uses) {
    assert(length <= max_block_);
    const decode_tables t(table);
    // In a flat tree every byte border is a code boundary, so a walk from a
    // true start stands at the root at each (the passes never start one
    // elsewhere). A walk started inside a code stays inside one at every
    // border, though: the entries serve it.
    if (table.kernel() == decode_kernel::byte_map && *position == 0) {
      MapBlock(table, in, length, out, uses);
      return length;
    }
    const std::size_t walks = table.kernel() == decode_kernel::windows ? window_walks_ : kWalks;
    if (length / walks < kLeastPiece) return DecodeBytes<kCountInWord>(t, in, length, position, out, uses);
    if (table.kernel() == decode_kernel::windows) {
      // The first piece in out, the others laid out in the scratch as
      // DecodeSpans lays them, then put after it.
      span spans[kMostWindowWalks];
      const std::size_t n =
          DecodeWindows(table, in, length, position, out, scratch_ + OutRoom(max_block_), uses, spans);
      std::uint8_t* end = out + spans[0].length;
      for (std::size_t k = 1; k < n; ++k) {
        std::memcpy(end, spans[k].data, spans[k].length);
        end += spans[k].length;
      }
      return static_cast<std::size_t>(end - out);
    }
    const std::size_t piece = length / kWalks;
    // The four walks, as plain locals so that they stay in registers.
    std::size_t a0 = *position, a1 = 0, a2 = 0, a3 = 0;
    std::uint8_t *t0 = out, *t1 = scratch(1, piece), *t2 = scratch(2, piece), *t3 = scratch(3, piece);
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
      const std::size_t kept = static_cast<std::size_t>(guessed_end[w] - scratch(w, piece)) - join.skipped;
      std::memmove(end, scratch(w, piece) + join.skipped, kept);
      end += kept;
      truth = guessed_at[w];
    }
    *position = truth;
    return static_cast<std::size_t>(end - out);
  }

  // The same over length payload bytes (however many), into out
  // (SpanRoom(table.max_yield(), length) bytes), without moving a value:
  // the window kernel's pieces stay where their walks stored them, each in
  // its own stretch of out, and the values are spans[0] to spans[n - 1] in
  // turn (n returned, up to kMostWindowWalks; spans of no values may be
  // among them). The other kernels' values, block after block, are one.
  template <bool kCountInWord>
  std::size_t DecodeSpans(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                          std::uint8_t* out, std::uint32_t* uses, span* spans) {
    if (table.kernel() == decode_kernel::windows && length / window_walks_ >= kLeastPiece) {
      return DecodeWindows(table, in, length, position, out, nullptr, uses, spans);
    }
    std::size_t made = 0;
    for (std::size_t at = 0; at < length; at += max_block_) {
      made += Decode<kCountInWord>(table, in + at, std::min(max_block_, length - at), position, out + made, uses);
    }
    spans[0] = {out, made};
    return 1;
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
    std::uint32_t counts[8][256] = {};
    MapAndCountBytes(table.byte_value(), in, length, out, counts);
    for (std::size_t b = 0; b < 256; ++b) {
      for (std::size_t k = 0; k < 8; ++k) uses[b] += counts[k][b];
    }
  }

  // The window kernel's form of the walks: pieces and joins as above, but
  // kN walks, each piece's values stored in a stretch of its own, the
  // first's at out, the others' one after another from others (or, without
  // it, after the first's), each after a gap of join_gap_ bytes. There they
  // stay: the true walk's values up to where it meets a guess (stored in
  // the scratch first, as the join goes) are put in the gap just before the
  // guess's first kept value. The guessed walks' values are counted one by
  // one, so what a join drops of them is taken back value by value. Returns
  // the pieces' spans (kN).
  template <std::size_t kN>
  [[gnu::always_inline]] std::size_t WindowWalks(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                                                 std::size_t* position, std::uint8_t* out, std::uint8_t* others,
                                                 std::uint32_t* uses, span* spans) {
    const decode_tables t(table);
    const window_tables wt(table, uses);
    const std::size_t yield = table.max_yield();
    const std::size_t piece = length / kN;
    // Bits and lengths counted from the start of in.
    window_walk w[kN];
    std::uint8_t* stretch = out;
    for (std::size_t k = 0; k < kN; ++k) {
      const std::size_t end = k + 1 < kN ? (k + 1) * piece : length;
      if (k == 1 && others != nullptr) stretch = others;
      if (k > 0) stretch += join_gap_;
      w[k] = {in, end, 8 * k * piece, 0, stretch};
      stretch += yield * (end - k * piece) + 8;
    }
    std::uint8_t* guessed[kN];
    for (std::size_t k = 0; k < kN; ++k) guessed[k] = w[k].out;
    w[0].at = *position >> 8;
    WalkAllWindows<kN>(wt, w);

    spans[0] = {out, static_cast<std::size_t>(w[0].out - out)};
    std::size_t truth = w[0].at << 8;
    std::uint8_t* const joined = scratch_;
    for (std::size_t k = 1; k < kN; ++k) {
      const std::size_t piece_length = w[k].length - k * piece;
      std::uint8_t* end = joined;
      const walk_join join =
          JoinWalks<false>(t, in + k * piece, std::min(piece_length, max_block_), &truth, 0, &end, uses);
      ++tried_;
      const auto made = static_cast<std::size_t>(w[k].out - guessed[k]);
      const auto true_values = static_cast<std::size_t>(end - joined);
      std::uint8_t* const gap = guessed[k] - join_gap_;
      if (join.met) {
        // The values the guess yielded before the join, which are dropped.
        for (std::size_t i = 0; i < join.skipped; ++i) --wt.value_uses[guessed[k][i]];
        const std::size_t kept = made - join.skipped;
        std::uint8_t* first = gap;
        if (true_values <= join_gap_ + join.skipped) {
          first = guessed[k] + join.skipped - true_values;
        } else {
          // More true values than the gap and the dropped ones hold: the
          // kept ones move up (seldom; the stretch holds every true value).
          std::memmove(gap + true_values, guessed[k] + join.skipped, kept);
        }
        std::memcpy(first, joined, true_values);
        spans[k] = {first, true_values + kept};
        truth = w[k].at << 8;
        continue;
      }
      // Never met: every guessed value is dropped, and the true walk's go
      // in the stretch, those past where the join stopped walked here.
      ++missed_;
      for (std::size_t i = 0; i < made; ++i) --wt.value_uses[guessed[k][i]];
      std::memcpy(gap, joined, true_values);
      window_walk rest{in, w[k].length, 8 * (k * piece + join.walked), truth >> 8, gap + true_values};
      if (join.walked < piece_length) {
        WalkWindows(wt, rest);
        truth = rest.at << 8;
      }
      spans[k] = {gap, static_cast<std::size_t>(rest.out - gap)};
    }
    *position = truth;
    return kN;
  }
  // The same built for BMI2 (see cpu_features.h), and for any processor.
#if HFN_HAS_TARGET_BMI2
  template <std::size_t kN>
  HFN_TARGET_BMI2 std::size_t WindowWalksBmi2(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                                              std::size_t* position, std::uint8_t* out, std::uint8_t* others,
                                              std::uint32_t* uses, span* spans) {
    return WindowWalks<kN>(table, in, length, position, out, others, uses, spans);
  }
#endif
  template <std::size_t kN>
  std::size_t WindowWalksPlain(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                               std::size_t* position, std::uint8_t* out, std::uint8_t* others, std::uint32_t* uses,
                               span* spans) {
    return WindowWalks<kN>(table, in, length, position, out, others, uses, spans);
  }
  template <std::size_t kN>
  std::size_t WindowWalksOn(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                            std::uint8_t* out, std::uint8_t* others, std::uint32_t* uses, span* spans) {
#if HFN_HAS_TARGET_BMI2
    if (build_ == window_build::best && cpu_features::HasBmi2()) {
      return WindowWalksBmi2<kN>(table, in, length, position, out, others, uses, spans);
    }
#endif
    return WindowWalksPlain<kN>(table, in, length, position, out, others, uses, spans);
  }
  std::size_t DecodeWindows(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                            std::uint8_t* out, std::uint8_t* others, std::uint32_t* uses, span* spans) {
    static_assert(kMostWindowWalks == 8);
    switch (window_walks_) {
      case 2:
        return WindowWalksOn<2>(table, in, length, position, out, others, uses, spans);
      case 4:
        return WindowWalksOn<4>(table, in, length, position, out, others, uses, spans);
      case 6:
        return WindowWalksOn<6>(table, in, length, position, out, others, uses, spans);
      default:
        return WindowWalksOn<8>(table, in, length, position, out, others, uses, spans);
    }
  }

  std::size_t tried_ = 0;
  std::size_t missed_ = 0;
  // Pieces shorter than this are walked as one: the joins would outweigh
  // what the walks at once save.
  static constexpr std::size_t kLeastPiece = 64;
  // Output room of a guessed piece of a block cut in pieces of piece bytes
  // (the (position, byte) entries' walks): the last piece is fewer than the
  // walks bytes longer than the others.
  static std::size_t Room(std::size_t piece) { return OutRoom(piece + kMostWindowWalks); }
  // The guessed output of piece w (1 to the walks less one).
  std::uint8_t* scratch(std::size_t w, std::size_t piece) { return scratch_ + (w - 1) * Room(piece); }

  std::size_t max_block_;
  std::size_t join_gap_;
  std::size_t window_walks_;
  window_build build_;
  // Left uninitialised: pages a run never touches are never made.
  std::unique_ptr<std::uint8_t[]> own_scratch_;
  std::uint8_t* scratch_;
};

