// walk_groups.h - the walks a piece of payload may be on where its start's
// true position is not known yet, and those walks decoded side by side
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/huffman/decode_table.h"

// Where a piece of payload starts at byte `at` of the payload and the walk
// before it is not known, the true walk there is one of a few: the code
// under way at the piece's first bit ends within one longest code, at a bit
// that is a multiple of the code lengths' common divisor (every code
// boundary is), and from there on the true walk is a walk from the root.
// GroupWalks walks from the root at each such bit, brings the walks to one
// byte border and steps them on together: walks that stand on the same
// position at a border are one walk from there on. On text and programs
// they all become one within a few bytes; on payloads whose codes repeat
// with a period the byte borders never divide (a run of a 3-bit code, "\x01"
// then "abcdefgh" over and over) a few stay apart however far they go.
struct walk_groups {
  // The most groups kept: more are counted but not kept (complete is false).
  static constexpr std::size_t kMost = 4;
  std::size_t byte = 0;   // the piece's byte at whose border the groups stand
  std::size_t count = 0;  // groups kept, 1 to kMost
  // Their positions (times 256) at that border, the group of the most
  // starting walks first.
  std::size_t positions[kMost] = {};
  // The true walk stands on one of positions at byte: false where more
  // groups than kMost stayed apart, or the piece is too short to walk from
  // every start (then count is 0).
  bool complete = false;
};

// The groups of the walks from the possible code boundaries in the first
// longest code of in (length bytes, the payload from byte at on), stepped on
// until one group is left or byte bound is reached (bound at most length).
walk_groups GroupWalks(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::int64_t at,
                       std::size_t bound);

// Decodes length payload bytes n times at once (n from 1 to
// walk_groups::kMost), walk k from position positions[k] (times 256) into
// outs[k] (OutRoom(length) bytes each); leaves each walk's end position in
// positions[k] and the values each yielded in produced[k]. The walks wait
// for their own steps only, so n of them take about the time of one. Their
// entries are not counted: the values of the walk kept are counted as
// they stand (the same counts, see the tests).
template <bool kCountInWord>
void DecodeTogether(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t n,
                    std::size_t* positions, std::uint8_t* const* outs, std::size_t* produced);
