// walk_join.h - where a walk from a guessed position meets the true walk
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/huffman/decode_table.h"

// What JoinWalks found.
struct walk_join {
  std::size_t walked = 0;   // payload bytes both walks took
  std::size_t skipped = 0;  // values the guessed walk yielded over them
  std::size_t guessed = 0;  // the guessed walk's position (times 256) after them
  bool met = false;         // both stand on the same position after them
};

// Inline: the four walks of SplitDecoder keep their positions in registers
// across it.
//
// Walks the payload bytes from bytes on, at most bound of them, from the
// true position *truth and from a guessed one, guessed (both times 256),
// until both stand on the same position at a byte border; from there on
// they are one walk, and whatever the guessed walk yielded past that point
// is the true output. The true walk's values are stored at *out, which
// advances past them (up to 8 bytes beyond are stored), and its entries are
// counted in uses; the guessed walk's entries over the same bytes are taken
// off uses, since its values there are dropped (unless kTakeBack is false:
// a caller that counted the guessed walk otherwise takes them back itself).
// *truth is left where the true walk ends.
template <bool kTakeBack = true>
inline walk_join JoinWalks(const decode_tables& tables, const std::uint8_t* bytes, std::size_t bound,
                           std::size_t* truth, std::size_t guessed, std::uint8_t** out, std::uint32_t* uses) {
  // A copy of its own: the stores of values may alias the caller's.
  const decode_tables t = tables;
  walk_join join;
  std::size_t at = *truth;
  std::uint8_t* end = *out;
  std::size_t j = 0;
  for (; j < bound && at != guessed; ++j) {
    Step<false>(t, at, bytes[j], end, uses);
    const std::size_t entry = guessed | bytes[j];
    if (kTakeBack) --uses[entry];
    guessed = std::size_t{t.next[entry]} << 8;
    join.skipped += t.count[entry];
  }
  join.walked = j;
  join.guessed = guessed;
  join.met = at == guessed;
  *truth = at;
  *out = end;
  return join;
}

// Takes off uses the entries of a walk from position at (times 256) over
// length payload bytes: a guessed walk whose values were all dropped.
inline void TakeBackWalk(const decode_tables& tables, const std::uint8_t* bytes, std::size_t length,
                         std::size_t at, std::uint32_t* uses) {
  const decode_tables t = tables;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t entry = at | bytes[i];
    at = std::size_t{t.next[entry]} << 8;
    --uses[entry];
  }
}
