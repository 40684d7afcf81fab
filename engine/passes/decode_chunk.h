// decode_chunk.h - one chunk of the payload as the decode pass holds it
// (its payload bytes, the walks its worker decoded it along, their outputs
// and what the placer leaves to write), a thread's decoding state, and the
// decoding of a chunk along one walk
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "engine/huffman/decode_table.h"
#include "engine/huffman/split_decode.h"
#include "engine/huffman/walk_groups.h"
#include "engine/passes/decode_memory.h"
#include "engine/passes/value_counts.h"
#include "platform/file.h"

namespace decoding {

// Payload bytes are decoded a block of the file layer at a time.
constexpr std::size_t Block() { return static_cast<std::size_t>(platform::kBlockSize); }
// Payload bytes over which the walks a chunk may start on are stepped on
// together to become one (see walk_groups.h), and the placer walks the
// true one to where they stand. Text and most programs become one within a
// hundred bytes; in the largest libraries tried here a chunk's guessed walk
// took up to 3.6 KiB to meet the true one.
constexpr std::size_t kSyncBound = 4096;

static_assert(Block() % SplitDecoder::kWalks == 0);
static_assert(OutRoom(Block()) <= INT32_MAX);
static_assert(kSyncBound <= Block());

// The room of a buffer that a read of up to n payload bytes (and the byte
// before them) is placed in, where the copy is fastest (platform::ReadPlace).
constexpr std::size_t ReadRoom(std::size_t n) { return n + 1 + platform::kReadSlack; }

// What one thread decodes with: the four walks' scratch, the counters of
// the table entries its walks use (DecodeTable::counters, modulo 2^32: the
// totals over every decoder are what count), and a block of payload bytes
// read from the file.
struct walker {
  explicit walker(std::size_t entries, buffer_source* from = nullptr)
      : scratch(from != nullptr ? from->Cut(SplitDecoder::ScratchRoom(Block())) : nullptr),
        splitter(Block(), SplitDecoder::kWindowWalks, SplitDecoder::window_build::best, scratch),
        uses(DecodeTable::CountersFor(entries), from),
        block(MakeBuffer(ReadRoom(Block()), from)) {}
  // What one takes of the run's pages.
  static std::size_t Room(std::size_t entries) {
    return buffer_source::Room(SplitDecoder::ScratchRoom(Block())) +
           buffer_source::Room(DecodeTable::CountersFor(entries) * sizeof(std::uint32_t)) +
           buffer_source::Room(ReadRoom(Block()));
  }
  std::uint8_t* scratch;  // the splitter's scratch, where cut from the run's pages
  SplitDecoder splitter;
  zeroed_counters uses;
  buffer block;
};

// One chunk of the payload with what its walk made of it.
struct chunk {
  chunk(std::size_t capacity, std::size_t room, buffer_source* from = nullptr)
      : raw(MakeBuffer(ReadRoom(capacity), from)),
        raw_room(ReadRoom(capacity)),
        in(raw.get() + 1),
        out(MakeBuffer(room, from)),
        fix(MakeBuffer(OutRoom(kSyncBound), from)) {}
  // What one takes of the run's pages.
  static constexpr std::size_t Room(std::size_t capacity, std::size_t room) {
    return buffer_source::Room(ReadRoom(capacity)) + buffer_source::Room(room) +
           buffer_source::Room(OutRoom(kSyncBound));
  }
  // The payload byte before the chunk, then the chunk's, from a stream at
  // its start, from a file where ReadPlace puts them.
  buffer raw;
  std::size_t raw_room;     // its length
  std::uint8_t* in;         // the chunk's payload bytes, in raw
  std::size_t length = 0;   // the chunk's payload bytes
  std::size_t have = 0;     // its first ones in in (the rest still in the file)
  std::int64_t at = 0;      // the payload offset of in[0]
  std::uint8_t before = 0;  // the payload byte before it
  // What its worker decoded: the walks it may start on, stepped on to where
  // they stand apart or as one (its true start, where the chunk before it
  // was placed first: one walk at byte 0), and from there walk k of
  // `walks` into outs(k) (0: the placer decodes it).
  walk_groups groups;
  std::size_t walks = 0;
  std::size_t ends[walk_groups::kMost] = {};  // each walk's end position (times 256)
  std::size_t made[walk_groups::kMost] = {};  // the values each yielded
  buffer out;
  buffer spares[walk_groups::kMost - 1];  // the outputs of walks 1 on, lent by the decoder
  // Where there are several walks, the values of each (their entries are
  // not counted): the kept walk's are counted. Where chunks are written side
  // by side (count_at_write), only the kept walk's, as it is written.
  std::array<value_counts, walk_groups::kMost> values{};
  std::uint8_t* outs(std::size_t k) { return k == 0 ? out.get() : spares[k - 1].get(); }
  // Where walk 0's values were decoded along one walk (DecodeChunk): where
  // they stand in out, in turn (none where it was decoded otherwise).
  SplitDecoder::span spans[SplitDecoder::kMostWindowWalks];
  std::size_t span_count = 0;
  // The true walk's values up to where the walks stand.
  buffer fix;
  // What the placer leaves to write: the true walk's values up to where the
  // walks stand, then the kept walk's, in one piece or in its spans.
  struct piece {
    const std::uint8_t* data;
    std::size_t length;
    bool count = false;  // its values are counted as it is written
  };
  piece pieces[1 + SplitDecoder::kMostWindowWalks];
  std::size_t piece_count = 0;
  std::int64_t out_at = 0;  // the output offset of its first piece
};

// Decodes c's payload from byte from on, from *position, into its output
// with w; returns how many values, which c.spans says where to find. In
// place (where the whole chunk was read): the values stay where the walks
// stored them (see SplitDecoder::DecodeSpans), for a thread alone, whose
// one chunk's output stays in its caches (100 MiB of text, hfn test -T 1 on
// tmpfs: 0.95 of the time of the walks' values put together a block at a
// time). Else one run of values, a block of the chunk at a time (those past
// c.have as read(at, length, w) gives them, the chunk's bytes [at, at +
// length)): the walks' stores land in the decoder's scratch, which stays in
// the caches, and are copied out in runs, where the slots' outputs of
// several threads are cold (in place, the kernel took 1.5 times as long
// unpacking 100 MiB of text to ext4 on every core).
template <bool kCountInWord, class block_reader>
std::size_t DecodeChunk(const DecodeTable& table, walker& w, chunk& c, std::size_t from, std::size_t* position,
                        const block_reader& read, bool in_place) {
  std::size_t produced = 0;
  if (in_place && c.have >= c.length) {
    c.span_count = w.splitter.DecodeSpans<kCountInWord>(table, c.in + from, c.length - from, position, c.out.get(),
                                                        w.uses.data(), c.spans);
    for (std::size_t k = 0; k < c.span_count; ++k) produced += c.spans[k].length;
    assert(produced <= table.max_yield() * (c.length - from));
    return produced;
  }
  for (std::size_t at = from; at < c.length;) {
    const std::size_t end = std::min(c.length, (at / Block() + 1) * Block());
    const std::uint8_t* const in = at < c.have ? c.in + at : read(at, end - at, w);
    assert(at >= c.have || end <= c.have);
    produced +=
        w.splitter.Decode<kCountInWord>(table, in, end - at, position, c.out.get() + produced, w.uses.data());
    at = end;
  }
  c.spans[0] = {c.out.get(), produced};
  c.span_count = 1;
  assert(produced <= table.max_yield() * (c.length - from));
  return produced;
}

}  // namespace decoding
