// decode.cpp - the pass over a payload: read, decoded chunk by chunk on
// every core, joined, written, and checked against the header
#include "engine/passes/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/huffman/cells.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/histogram.h"
#include "engine/huffman/split_decode.h"
#include "engine/huffman/walk_join.h"
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

// Payload bytes are read, and decoded, a block of the file layer at a time.
constexpr std::size_t Block() { return static_cast<std::size_t>(platform::kBlockSize); }
// The largest write: copies into the page cache of more at once ran slower
// here.
constexpr std::size_t kMaxWrite = 128 * 1024;
// Payload bytes the writer walks from the true position at a chunk's start
// to meet the chunk's guessed walk; past it the chunk is decoded again from
// the true walk. Text and most programs meet within a hundred bytes; in the
// largest libraries tried here a chunk took up to 3.6 KiB and a few did not
// meet within the bound, and some inputs never meet (see
// DecodeFallbackCount and kMissesToWalkOn).
constexpr std::size_t kSyncBound = 4096;
// Guesses never met, at least half of those tried, after which the decoder
// stops guessing chunk starts for the rest of the payload: a set of chunks
// whose pieces' guesses were mostly not met (see SplitDecoder), or chunks
// not met when they were written. One worker then decodes each set in turn,
// every chunk from where the one before it ended, while the calling thread
// writes the set before: decoding and writing still overlap, so such
// payloads are never slower than on one thread, where guessing would decode
// most chunks twice, the second time on the thread that writes.
constexpr std::size_t kMissesToWalkOn = 2;
// Chunk buffers at most, both sets together: about 1 MiB each.
constexpr std::size_t kMaxChunks = 32;
// A chunk's payload and its values together at most this: a chunk is as
// many blocks as that allows, so that a worker's task outweighs starting it.
constexpr std::size_t kChunkRoom = 1024 * 1024;

// From this many threads on, one worker reads the payload while the calling
// thread writes; below it the calling thread does both and every worker
// decodes.
constexpr int kWorkerReadsFrom = 8;

static_assert(Block() % SplitDecoder::kWalks == 0);
static_assert(OutRoom(Block()) <= INT32_MAX);
static_assert(kSyncBound <= Block());
static_assert(kMaxWrite <= INT32_MAX);

std::uint64_t fallbacks = 0;

using value_counts = std::array<std::int64_t, 256>;

// Adds sign times the number of occurrences of each byte value in
// [p, p + n) to counts.
void CountValues(const std::uint8_t* p, std::size_t n, std::int64_t sign, value_counts& counts) {
  byte_histogram part;
  part.Add(p, n);
  for (int v = 0; v < 256; ++v) counts[static_cast<std::size_t>(v)] += sign * std::int64_t{part.Count(v)};
}

// A buffer left uninitialised, so that pages a run never touches are never
// made.
using buffer = std::unique_ptr<std::uint8_t[]>;
buffer MakeBuffer(std::size_t size) { return buffer(new std::uint8_t[size]); }

// One chunk of the payload with what its walk made of it.
struct chunk {
  chunk(std::size_t capacity, std::size_t room, std::size_t entries)
      : in(MakeBuffer(capacity)), out(MakeBuffer(room)), uses(DecodeTable::CountersFor(entries), 0) {}
  buffer in;
  std::size_t length = 0;  // payload bytes in in
  std::size_t start = 0;   // the position (times 256) its walk starts at: true or guessed
  std::size_t end = 0;     // the position (times 256) its walk ends at
  buffer out;
  std::size_t produced = 0;  // values in out
  // The table's counters (DecodeTable::counters) of the true walks of all
  // chunks decoded in this buffer so far (modulo 2^32: a correction may
  // wrap for a while).
  std::vector<std::uint32_t> uses;
  std::unique_ptr<SplitDecoder> splitter{new SplitDecoder(Block())};
};

// One run of DecodePayload. The payload is read in 64 KiB blocks into
// chunks of a few blocks each. On one thread each chunk is decoded from the
// true position and written. On several there are two sets of chunk
// buffers: while the workers decode one set, each chunk on its own, the
// calling thread writes the set decoded before, so that decoding and the
// writes overlap. A chunk whose start the chunks before it have not yet
// fixed is decoded from a guess: from the root at the last bit position at
// or before the chunk's start that is a multiple of the code lengths'
// common divisor, since only those can be code boundaries. The one writer
// takes the chunks in order. Where a chunk's guessed start is not the true
// position, it walks the true one and the guessed one on together until
// they stand on the same node at the same byte border, and from there the
// guessed output is the true one; within kSyncBound bytes, or the chunk is
// decoded again from the true walk. Each chunk buffer counts the table
// entries its walks use; the writer corrects those counts for the walks it
// replaced, and takes off the values past the size, which it does not write.
class PayloadDecoder {
 public:
  PayloadDecoder(const DecodeTable& table, std::int64_t size, std::int64_t needed, platform::File& in,
                 platform::File& out, const decode_taps& taps)
      : table_(table), size_(std::max<std::int64_t>(size, 0)), needed_(needed), in_(in), out_(out), taps_(taps) {
    const auto threads = static_cast<std::size_t>(engine::ThreadCount());
    // Room for what a block yields, kept small where entries yield few values.
    block_room_ = table.max_yield() * Block() + 8;
    blocks_ = std::max<std::size_t>(1, kChunkRoom / (Block() + block_room_));
    chunk_size_ = blocks_ * Block();
    const auto payload_chunks = static_cast<std::size_t>((needed + static_cast<std::int64_t>(chunk_size_) - 1) /
                                                         static_cast<std::int64_t>(chunk_size_));
    parallel_ = threads > 1 && payload_chunks > 1;
    worker_reads_ = threads >= kWorkerReadsFrom;
    // Two sets of chunk buffers on several threads: one decoded while the
    // other is written.
    set_size_ = std::max<std::size_t>(1, std::min({parallel_ ? threads : 1, kMaxChunks / 2, payload_chunks}));
    const std::size_t count = parallel_ ? 2 * set_size_ : 1;
    chunks_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) chunks_.emplace_back(chunk_size_, blocks_ * block_room_, table.entries());
  }

  template <bool kCountInWord>
  void Run() {
    std::uint8_t last_byte = 0xFF;
    chunk* written = chunks_.data();  // the set being written, waiting chunks of it
    std::size_t waiting = 0;
    chunk* decoded = chunks_.data();  // the set being decoded
    // The first batch is read before anything else can run.
    ReadBatch(decoded);
    std::size_t batch = batch_;
    std::int64_t batch_start = batch_start_;
    while (batch > 0) {
      last_byte = decoded[batch - 1].in[decoded[batch - 1].length - 1];
      // The set just decoded tells from its pieces whether guesses meet:
      // where most of them did not, chunks will not either.
      if (!walk_on_ && waiting > 0) {
        std::size_t tried = 0, missed = 0;
        for (const chunk& c : chunks_) {
          tried += c.splitter->tried();
          missed += c.splitter->missed();
        }
        if (missed >= kMissesToWalkOn * (SplitDecoder::kWalks - 1) && 2 * missed >= tried) walk_on_ = true;
      }
      if (walk_on_ && !written_walked_on_) {
        // Guesses that keep failing: what waits is written now, so that the
        // walk goes on from the true position.
        for (std::size_t k = 0; k < waiting; ++k) {
          Settle<kCountInWord>(written[k]);
          Application.PollEvents();
        }
        waiting = 0;
      }
      // The true start is known when nothing waits to be written, and when
      // the chunks waiting were walked on from it.
      if (waiting == 0) {
        decoded[0].start = truth_;
      } else if (walk_on_) {
        decoded[0].start = written[waiting - 1].end;
      } else {
        decoded[0].start = Guess(batch_start, written[waiting - 1].in[chunk_size_ - 1]);
      }
      const bool walk_on = walk_on_;
      for (std::size_t k = 1; k < batch && !walk_on; ++k) {
        decoded[k].start =
            Guess(batch_start + static_cast<std::int64_t>(k * chunk_size_), decoded[k - 1].in[chunk_size_ - 1]);
      }
      // Runs on a worker thread: touches its own chunks and the table only.
      // Walking on, one task decodes the whole batch, each chunk from where
      // the one before it ended.
      auto task = [this, decoded, batch, walk_on](std::size_t k) {
        for (std::size_t j = k; j < (walk_on ? batch : k + 1); ++j) {
          chunk& c = decoded[j];
          if (walk_on && j > 0) c.start = decoded[j - 1].end;
          c.end = c.start;
          c.produced = DecodeChunk<kCountInWord>(c, 0, &c.end);
        }
      };
      const std::size_t tasks = walk_on ? 1 : batch;
      const bool more = offset_ < needed_ && !cut_;
      if (!parallel_) {
        task(0);
        Settle<kCountInWord>(decoded[0]);
        batch = 0;
        if (more) {
          ReadBatch(decoded);
          batch = batch_;
          batch_start = batch_start_;
        }
        continue;
      }
      // Meanwhile the calling thread writes the other set, a chunk a call,
      // and the next batch is read into it, each chunk once it is written:
      // on many threads by one of the workers, so that the calling thread
      // only writes; on a few by the calling thread after its writes, so
      // that every worker decodes (each measured faster here).
      chunk* const ahead = decoded == chunks_.data() ? chunks_.data() + set_size_ : chunks_.data();
      const std::size_t readers = more && worker_reads_ ? 1 : 0;
      bool reading = more && !worker_reads_;
      bool begun = false;
      bool read_failed = false;
      std::atomic<std::size_t> settled{0};   // chunks of the written set written so far
      std::atomic<bool> stop{false};         // the writes failed: the reader stops
      std::atomic<std::uint64_t> read{0};    // bytes read, not yet pumped for
      std::exception_ptr read_error;
      auto read_ahead = [&, waiting]() {
        try {
          BeginBatch(ahead);
          for (;;) {
            while (batch_ < waiting && settled.load(std::memory_order_acquire) <= batch_) {
              if (stop.load(std::memory_order_relaxed)) return;
              std::this_thread::yield();
            }
            std::uint64_t got = 0;
            const bool again = ReadBlock(&got);
            read.fetch_add(got, std::memory_order_relaxed);
            if (!again) break;
          }
        } catch (...) {
          read_error = std::current_exception();
        }
      };
      auto pump_reads = [&] {
        const std::uint64_t got = read.exchange(0, std::memory_order_relaxed);
        if (got > 0) Application.ProcessMessages(9 * got);
      };
      std::size_t next = 0;
      try {
        engine::RunParallel(
            readers + tasks,
            [&](std::size_t k) {
              if (k < readers) {
                read_ahead();
              } else {
                task(k - readers);
              }
            },
            [&, written, waiting]() {
              pump_reads();
              if (next == waiting) {
                if (!reading) return false;
                if (!begun) {
                  BeginBatch(ahead);
                  begun = true;
                }
                std::uint64_t got = 0;
                try {
                  reading = ReadBlock(&got);
                } catch (...) {
                  read_failed = true;
                  throw;
                }
                Application.ProcessMessages(9 * got);
                return reading;
              }
              try {
                Settle<kCountInWord>(written[next]);
              } catch (...) {
                stop.store(true, std::memory_order_relaxed);
                throw;
              }
              ++next;
              settled.store(next, std::memory_order_release);
              return true;
            });
      } catch (...) {
        if (read_failed) {
          for (std::size_t k = 0; k < batch; ++k) Settle<kCountInWord>(decoded[k]);
        }
        throw;
      }
      pump_reads();
      if (read_error) {
        // A failed read: what was decoded before it is still written.
        for (std::size_t k = 0; k < batch; ++k) Settle<kCountInWord>(decoded[k]);
        std::rethrow_exception(read_error);
      }
      written = decoded;
      written_walked_on_ = walk_on;
      waiting = batch;
      decoded = ahead;
      batch = readers > 0 || begun ? batch_ : 0;
      batch_start = batch_start_;
    }
    for (std::size_t k = 0; k < waiting; ++k) {
      Settle<kCountInWord>(written[k]);
      Application.PollEvents();
    }
    if (offset_ < needed_) throw DamagedPayload("the payload ends early");
    // What follows the payload is read and ignored.
    for (;;) {
      const std::int32_t got = in_.ReadUpTo(chunks_[0].in.get(), static_cast<std::int32_t>(Block()));
      Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
      if (got == 0) break;
      if (taps_.surplus) taps_.surplus(chunks_[0].in.get(), static_cast<std::size_t>(got));
    }
    last_byte_ = last_byte;
  }

  std::int64_t written() const { return written_; }
  // How often each value was written.
  value_counts counts() const {
    std::vector<std::uint32_t> uses(table_.counters(), 0);
    for (const chunk& c : chunks_) {
      for (std::size_t e = 0; e < uses.size(); ++e) uses[e] += c.uses[e];
    }
    value_counts counts = counts_;
    table_.AddCounts(uses.data(), counts);
    return counts;
  }
  std::uint8_t last_byte() const { return last_byte_; }

 private:
  // Starts reading the next batch of chunks into set.
  void BeginBatch(chunk* set) {
    filling_ = set;
    batch_ = 0;
    fill_ = 0;
    batch_start_ = offset_;
  }

  // Reads one block of the payload into the batch begun last, touching only
  // the chunk it fills, and adds the bytes read to *got; returns whether the
  // batch takes more. Does not pump: the caller does, on its own thread.
  bool ReadBlock(std::uint64_t* got_total) {
    if (batch_ == set_size_ || offset_ >= needed_ || cut_) return false;
    chunk& c = filling_[batch_];
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(Block(), needed_ - offset_));
    const std::int32_t got = in_.ReadUpTo(c.in.get() + fill_, want);
    *got_total += static_cast<std::uint64_t>(got);
    fill_ += static_cast<std::size_t>(got);
    c.length = fill_;
    offset_ += got;
    if (got < want) cut_ = true;
    if (fill_ == chunk_size_ || offset_ >= needed_ || cut_) {
      if (fill_ > 0) ++batch_;
      fill_ = 0;
    }
    return batch_ < set_size_ && offset_ < needed_ && !cut_;
  }

  // Reads a whole batch into set on the calling thread.
  void ReadBatch(chunk* set) {
    BeginBatch(set);
    for (bool more = true; more;) {
      std::uint64_t got = 0;
      more = ReadBlock(&got);
      Application.ProcessMessages(9 * got);
    }
  }

  // The guessed start position (times 256) of the chunk at payload byte at,
  // whose previous byte is before.
  std::size_t Guess(std::int64_t at, std::uint8_t before) const {
    const std::int64_t gcd = table_.length_gcd();
    const std::int64_t bit = 8 * at / gcd * gcd;
    if (bit == 8 * at) return 0;
    return table_.WalkFrom(before, static_cast<int>(bit - 8 * (at - 1))) << 8;
  }

  // Decodes chunk c's payload from byte from on, from *position, into its
  // output, a block at a time; returns how many values.
  template <bool kCountInWord>
  std::size_t DecodeChunk(chunk& c, std::size_t from, std::size_t* position) const {
    std::size_t produced = 0;
    for (std::size_t at = from; at < c.length; at += Block()) {
      const std::size_t length = std::min(Block(), c.length - at);
      produced += c.splitter->Decode<kCountInWord>(table_, c.in.get() + at, length, position, c.out.get() + produced,
                                                   c.uses.data());
    }
    assert(produced <= table_.max_yield() * (c.length - from));
    return produced;
  }

  // Writes chunk c's true output and sets the true position for the next.
  template <bool kCountInWord>
  void Settle(chunk& c) {
    const decode_tables t(table_);
    std::size_t skipped = 0;  // values of the guessed walk that are not the truth
    if (c.start != truth_) {
      ++guessed_;
      if (!fix_) fix_ = MakeBuffer(OutRoom(kSyncBound));
      std::uint8_t* end = fix_.get();
      std::uint32_t* const uses = c.uses.data();
      const walk_join join = JoinWalks(t, c.in.get(), std::min(kSyncBound, c.length), &truth_, c.start, &end, uses);
      skipped = join.skipped;
      const auto fixed = static_cast<std::size_t>(end - fix_.get());
      if (join.met && fixed <= skipped) {
        // In place of the guessed values it replaces: one write for both.
        skipped -= fixed;
        std::memcpy(c.out.get() + skipped, fix_.get(), fixed);
      } else {
        Emit(fix_.get(), fixed);
      }
      if (!join.met) {
        // Not met: the rest of the chunk from the true walk, its guessed
        // walk's entries no longer counted.
        const std::size_t j = join.walked;
        if (j < c.length) {
          ++fallbacks;
          ++misses_;
          // A few chunks whose guesses were not met, most of those tried:
          // the rest of the payload is walked on from the true position.
          if (misses_ >= kMissesToWalkOn && misses_ * 2 >= guessed_) walk_on_ = true;
        }
        TakeBackWalk(t, c.in.get() + j, c.length - j, join.guessed, uses);
        c.produced = DecodeChunk<kCountInWord>(c, join.walked, &truth_);
        c.end = truth_;
        skipped = 0;
      }
    }
    Emit(c.out.get() + skipped, c.produced - skipped);
    truth_ = c.end;
  }

  // Writes values in order, straight from the chunk's buffer in writes of
  // at most kMaxWrite; values past the size are not written and not
  // counted.
  void Emit(const std::uint8_t* p, std::size_t n) {
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - written_));
    if (keep < n) CountValues(p + keep, n - keep, -1, counts_);
    written_ += static_cast<std::int64_t>(keep);
    for (std::size_t at = 0; at < keep; at += kMaxWrite) {
      const std::size_t piece = std::min(kMaxWrite, keep - at);
      out_.Write(p + at, static_cast<std::int32_t>(piece));
      if (taps_.written) taps_.written(p + at, piece);
    }
  }

  const DecodeTable& table_;
  const std::int64_t size_;
  const std::int64_t needed_;
  platform::File& in_;
  platform::File& out_;
  const decode_taps& taps_;
  std::size_t block_room_ = 0;  // output room for one block
  std::size_t blocks_ = 1;      // blocks per chunk
  std::size_t chunk_size_ = Block();
  bool parallel_ = false;
  bool worker_reads_ = false;  // a worker reads the payload, not the calling thread
  std::size_t set_size_ = 1;  // chunks in each set
  std::vector<chunk> chunks_;
  std::size_t truth_ = 0;  // the true position (times 256) at the next chunk's start
  std::int64_t offset_ = 0;  // payload bytes read
  bool cut_ = false;         // the payload ended before its length
  chunk* filling_ = nullptr;  // the set being read
  std::size_t batch_ = 0;     // whole chunks read into it
  std::size_t fill_ = 0;      // bytes read into the chunk after those
  std::int64_t batch_start_ = 0;  // the payload offset of its first chunk
  buffer fix_;
  std::size_t guessed_ = 0;  // chunks settled whose guessed start was not the true one
  std::size_t misses_ = 0;   // those of them never met within the bound
  bool walk_on_ = false;     // guesses are given up: each chunk starts where the one before ended
  bool written_walked_on_ = false;  // the set being written was decoded that way
  std::int64_t written_ = 0;
  value_counts counts_{};
  std::uint8_t last_byte_ = 0xFF;
};

}  // namespace

std::int32_t DecodePayload(platform::File& in, platform::File& out, const decode_taps& taps) {
  const DecodeTable table(cur_file.root);
  value_counts expected{};
  std::int64_t bits = 0;
  for (int k = 0; k <= cur_file.last; ++k) {
    const byte_jachejka& cell = *cur_file.cells[static_cast<std::size_t>(k)];
    if (cell.count == 0) continue;
    // No accepted header gives a longer code to a value that occurs.
    if (table.length(cell.symbol) > kMaxCodeLength) throw DamagedPayload("a code longer than a header allows");
    expected[cell.symbol] += cell.count;
    bits += std::int64_t{cell.count} * table.length(cell.symbol);
  }
  const std::int64_t needed = (bits + 7) / 8;
  PayloadDecoder decoder(table, cur_file.size, needed, in, out, taps);
  if (table.count_in_word()) {
    decoder.Run<true>();
  } else {
    decoder.Run<false>();
  }
  // Checks of what the header fixes. When every value was decoded as often
  // as the table says, the codes of the first cur_file.size values add up
  // to exactly the bits computed above, so the size is reached at the bit
  // position the table implies. The counts come from the table entries the
  // walks used, though, not from the bytes written, so the bytes written
  // are checked against the size too. What no check here can find, only
  // the optional trailer's hash:
  //  - a header entry's byte value changed to a value the table does not
  //    list: the same tree, the same counts, another byte in the output;
  //  - changes that only reorder the values and keep every count, such as
  //    two codes of one length swapped;
  //  - in an archive of one value, any change outside the fill bits: every
  //    bit decodes to that value;
  //  - changes past the payload's last byte, which is read and ignored.
  if (decoder.counts() != expected) throw MismatchedPayload("the counts differ from the header");
  if (decoder.written() != std::max<std::int64_t>(cur_file.size, 0)) {
    throw MismatchedPayload("fewer bytes than the header's size");
  }
  const std::int64_t fill = 8 * needed - bits;
  const unsigned mask = (1u << fill) - 1;
  if (needed > 0 && (decoder.last_byte() & mask) != mask) throw MismatchedPayload("fill bits other than 1");
  return static_cast<std::int32_t>(decoder.written());
}

std::uint64_t DecodeFallbackCount() { return fallbacks; }
