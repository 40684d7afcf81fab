// decode.cpp - the pass over a payload: read, decoded chunk by chunk on
// every core, joined, written, and checked against the header
#include "engine/passes/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <cstring>
#include <memory>
#include <mutex>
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
// The largest write: mostly a chunk's values in one call. Into ext4's page
// cache, from the writer's own caches, 1 MiB writes ran faster here than
// 128 KiB ones (1 GiB of text on every core: 372 against 490 ms; one
// thread, 100 MiB: 132 against 140 ms), on tmpfs as fast.
constexpr std::size_t kMaxWrite = 1024 * 1024;
// Payload bytes the writer walks from the true position at a chunk's start
// to meet the chunk's guessed walk; past it the chunk is decoded again from
// the true walk. Text and most programs meet within a hundred bytes; in the
// largest libraries tried here a chunk took up to 3.6 KiB and a few did not
// meet within the bound, and some inputs never meet (see
// DecodeFallbackCount and kMissesToWalkOn).
constexpr std::size_t kSyncBound = 4096;
// Guesses never met, at least half of those tried, after which the decoder
// stops guessing chunk starts for the rest of the payload: pieces of the
// chunks decoded so far whose guesses were mostly not met (see
// SplitDecoder), or chunks not met when they were written. Each chunk then
// waits for the true end of the one before it: decoding and writing still
// overlap, so such payloads are never slower than on one thread, where
// guessing would decode most chunks twice, the second time while writing.
constexpr std::size_t kMissesToWalkOn = 2;
// The most chunks in work at once, one a worker: each buffer is about 1 MiB.
constexpr std::size_t kMaxChunks = 16;
// The workers that take chunks once guesses are given up (see kMissesToWalkOn).
constexpr std::size_t kWalkOnWorkers = 3;
// The most workers where the output is a file written in turn (not mapped:
// see File::ReadyWrites). Its one writer at a time copies about 2 GB/s into
// new pages here, and four to six workers decode text at twice that; more
// only wait, and slowed the writer (they take processor time from it on a
// shared machine: 100 MiB of text on tmpfs took 52 to 57 ms on 4 workers,
// 57 to 60 on 6, 79 to 87 on 15). A mapped output's pages are filled by
// every worker at once: 1 GiB of text took 656 ms on 6, 487 on 15.
constexpr std::size_t kMostFileWorkers = 6;
// A chunk's payload and its values together at most this: a chunk is as
// many blocks as that allows, so that a worker's task outweighs starting it.
constexpr std::size_t kChunkRoom = 1024 * 1024;

static_assert(Block() % SplitDecoder::kWalks == 0);
static_assert(OutRoom(Block()) <= INT32_MAX);
static_assert(kSyncBound <= Block());
static_assert(kMaxWrite <= INT32_MAX);

std::atomic<std::uint64_t> fallbacks{0};

// The next writer waits for its turn awake up to this many pauses (about 1
// ms here) before sleeping.
constexpr int kSpins = 1 << 15;
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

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
  // The splitter's counts already added to the decoder's.
  std::size_t tried = 0;
  std::size_t missed = 0;
  // The true values that replace the first ones of a guessed walk, where
  // they do not fit in their place.
  buffer fix;
  // What Settle leaves to write: up to two pieces, at their offsets in the
  // output.
  struct piece {
    const std::uint8_t* data;
    std::size_t length;
    std::int64_t at;
  };
  piece pieces[2];
  std::size_t piece_count = 0;
};

// How the guesses went of the chunks written up to one of them.
struct guess_stats {
  std::size_t tried = 0;    // pieces walked from a guess (see SplitDecoder)
  std::size_t missed = 0;   // those never met
  std::size_t guessed = 0;  // chunks whose guessed start was not the true one
  std::size_t misses = 0;   // those never met within kSyncBound
};

// Guesses not met, most of those tried, of the pieces or of the chunks:
// the rest of the payload is walked on from the true position.
bool GuessesFail(const guess_stats& s) {
  return (s.missed >= kMissesToWalkOn * (SplitDecoder::kWalks - 1) && 2 * s.missed >= s.tried) ||
         (s.misses >= kMissesToWalkOn && 2 * s.misses >= s.guessed);
}

// Where chunks stand, for the workers that wait on them. Chunk k's entry is
// turns[k % size]: the chunks in work are consecutive and fewer than size.
struct turn {
  std::condition_variable changed;  // the chunk before was decoded or written
  std::size_t started = SIZE_MAX;   // the chunk that began its walk from its true start last
  std::atomic<std::size_t> index{SIZE_MAX};  // the chunk decoded from its true start last
  std::size_t end = 0;              // where its walk ended (times 256)
};

// One run of DecodePayload. The payload is read in 64 KiB blocks into
// chunks of a few blocks each. On one thread each chunk is decoded from the
// true position and written. On several, each worker has a chunk buffer of
// its own and takes the next chunk of the payload in turn: reads it, decodes
// it, waits until the chunks before it are placed, then writes it itself,
// from its own caches (into a mapped output beside the other workers, else
// in turn), while the other workers decode the chunks after it; the calling
// thread only dispatches events. Every chunk but the first is decoded from a
// guess, until guesses are seen to fail: from the root at the last bit
// position at or before the chunk's start that is a multiple of the code
// lengths' common divisor, since only those can be code boundaries. Where a chunk's guessed start is not the true position, its
// writer walks the true one and the guessed one on together until they
// stand on the same node at the same byte border, and from there the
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
    // A mapped output is written by every worker at once (where its bytes
    // are hashed in order, it is written in turn).
    if (threads > 1 && payload_chunks > 1 && out_.Positional() && !taps_.written && size_ > 0) {
      base_ = out_.Position();
      out_.ReadyWrites(base_, base_ + size_);
      mapped_ = out_.WritesMapped();
    }
    const std::size_t most = out.IsSink() || mapped_ ? kMaxChunks : kMostFileWorkers;
    const std::size_t count = std::max<std::size_t>(1, std::min({threads, most, payload_chunks}));
    parallel_ = count > 1;
    chunks_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) chunks_.emplace_back(chunk_size_, blocks_ * block_room_, table.entries());
    turns_ = std::vector<turn>(count + 1);
    stats_.resize(count + 1);
  }

  template <bool kCountInWord>
  void Run() {
    if (parallel_) {
      RunShared<kCountInWord>();
    } else {
      RunAlone<kCountInWord>();
    }
    if (offset_ < needed_) throw DamagedPayload("the payload ends early");
    // What follows the payload is read and ignored.
    for (;;) {
      const std::int32_t got = in_.ReadUpTo(chunks_[0].in.get(), static_cast<std::int32_t>(Block()));
      Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
      if (got == 0) break;
      if (taps_.surplus) taps_.surplus(chunks_[0].in.get(), static_cast<std::size_t>(got));
    }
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
  // One thread: each chunk read, decoded from the true position and written.
  template <bool kCountInWord>
  void RunAlone() {
    chunk& c = chunks_[0];
    while (ReadChunk(c, true)) {
      c.start = truth_;
      c.end = c.start;
      c.produced = DecodeChunk<kCountInWord>(c, 0, &c.end);
      Settle<kCountInWord>(c);
      Put(c);
      Application.PollEvents();
    }
  }

  // Several threads: a worker a chunk buffer, taking chunks in turn.
  template <bool kCountInWord>
  void RunShared() {
    try {
      // The first chunk is read before anything else runs, pumping as it
      // goes, for the first worker.
      if (ReadChunk(chunks_[0], true)) {
        first_read_ = true;
        taken_ = 1;
        engine::RunParallel(chunks_.size(), [this](std::size_t k) { Work<kCountInWord>(chunks_[k]); });
        // The workers' reads are pumped for once they are done.
        Application.ProcessMessages(9 * static_cast<std::uint64_t>(offset_ - pumped_));
      }
    } catch (...) {
      CutBack();
      throw;
    }
    CutBack();
    // A failed write ends the run; a failed read too, once what was decoded
    // before it is written.
    if (write_error_) std::rethrow_exception(write_error_);
    if (read_error_) std::rethrow_exception(read_error_);
  }

  // A mapped output, sized to the whole, is cut back to what is whole: the
  // values of every chunk placed, or up to the first write that failed.
  void CutBack() {
    if (!mapped_) return;
    try {
      out_.EndWrites(std::min(base_ + written_, whole_to_));
    } catch (const platform::FileError&) {
      // Bytes past the prefix that cannot be cut off: nothing is kept.
      throw MismatchedPayload("the output could not be cut back to what was written");
    }
  }

  // A worker's part of RunShared, with buffer c: takes the next chunk until
  // the payload ends or a worker fails. Touches c, the table, the input
  // under read_mutex_ and, in its turn, the writer's state.
  template <bool kCountInWord>
  void Work(chunk& c) {
    try {
      while (TakeAndWrite<kCountInWord>(c)) {
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!write_error_) write_error_ = std::current_exception();
      Fail();
    }
  }

  // Takes the next chunk into c, decodes it and writes it in its turn;
  // false when there is nothing more to take or the run has failed.
  template <bool kCountInWord>
  bool TakeAndWrite(chunk& c) {
    std::size_t k;  // the chunk taken
    std::int64_t at;
    std::uint8_t before;
    {
      std::lock_guard<std::mutex> read(read_mutex_);
      if (stop_.load(std::memory_order_relaxed) || read_error_) return false;
      // Walking on, a few workers take turns: more would only hand the walk
      // from core to core.
      if (walk_on_seen_.load(std::memory_order_relaxed) && &c >= chunks_.data() + kWalkOnWorkers) return false;
      if (&c == chunks_.data() && first_read_) {
        // The first chunk, read already.
        first_read_ = false;
        at = 0;
        before = 0xFF;
        k = 0;
      } else {
        at = offset_;
        before = last_byte_;
        try {
          if (!ReadChunk(c)) return false;
        } catch (const platform::FileError&) {
          // What the chunks before it decode is still written.
          read_error_ = std::current_exception();
          return false;
        }
        k = taken_++;
      }
    }
    turn& mine = turns_[k % turns_.size()];
    const turn& previous = turns_[(k + turns_.size() - 1) % turns_.size()];
    bool true_start;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Whether guesses are given up is told by the chunks written for
      // certain by now, those at least as many as the workers before this
      // one: so the same chunks are guessed on every run.
      const std::size_t workers = chunks_.size();
      if (!walk_on_ && k >= workers) {
        assert(settled_ > k - workers);
        walk_on_ = GuessesFail(stats_[(k - workers) % stats_.size()]);
        walk_on_seen_.store(walk_on_, std::memory_order_relaxed);
      }
      // The true start is known once the chunk before is written, or
      // decoded from its own true start.
      const auto known = [&] { return settled_ == k || (k > 0 && previous.index.load() == k - 1); };
      true_start = k == 0 || walk_on_;
      // Its true start comes once the chunk before has begun its true walk
      // or its turn: a chunk's walk later.
      if (true_start &&
          !WaitAwake(
              lock, mine, 8 * kSpins, [&] { return previous.started == k - 1 || settled_ + 1 >= k; },
              [&] {
                return previous.index.load(std::memory_order_acquire) == k - 1 ||
                       settled_seen_.load(std::memory_order_acquire) == k;
              },
              known)) {
        return false;
      }
      if (failed_) return false;
      if (!true_start) {
        c.start = Guess(at, before);
      } else {
        c.start = settled_ == k ? truth_ : previous.end;
        mine.started = k;
        turns_[(k + 1) % turns_.size()].changed.notify_all();
      }
    }
    c.end = c.start;
    c.produced = DecodeChunk<kCountInWord>(c, 0, &c.end);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (true_start) {
        mine.end = c.end;
        mine.index.store(k, std::memory_order_release);
        turns_[(k + 1) % turns_.size()].changed.notify_all();
      }
      // Its turn comes once the chunk before is written: soon after that
      // one's turn has begun.
      if (!WaitAwake(
              lock, mine, kSpins, [&] { return settled_ + 1 >= k; },
              [&] { return settled_seen_.load(std::memory_order_acquire) == k; }, [&] { return settled_ == k; })) {
        return false;
      }
      // This chunk's turn has begun: the next chunk's worker wakes.
      turns_[(k + 1) % turns_.size()].changed.notify_all();
    }
    Settle<kCountInWord>(c);
    // How the guesses of the chunks so far went, in the order they are
    // written.
    tried_ += c.splitter->tried() - c.tried;
    missed_ += c.splitter->missed() - c.missed;
    c.tried = c.splitter->tried();
    c.missed = c.splitter->missed();
    stats_[k % stats_.size()] = {tried_, missed_, guessed_, misses_};
    if (!mapped_) Put(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++settled_;
      settled_seen_.store(settled_, std::memory_order_release);
      turns_[(k + 1) % turns_.size()].changed.notify_all();
    }
    // Placed: written beside the chunks after it.
    if (mapped_) Put(c);
    return true;
  }

  // Waits, with lock held on mutex_, until ready() or the run fails (then
  // false): asleep on mine until soon() says the step before has begun,
  // then awake while it takes (up to spins pauses, watching seen(), which
  // reads without the lock), then asleep again. Waking a sleeping thread
  // takes about as long here as writing a chunk, so the next worker is
  // woken when the step it waits for begins, and waits for its end awake.
  template <class Soon, class Seen, class Ready>
  bool WaitAwake(std::unique_lock<std::mutex>& lock, turn& mine, int spins, Soon soon, Seen seen, Ready ready) {
    mine.changed.wait(lock, [&] { return failed_ || ready() || soon(); });
    if (!failed_ && !ready()) {
      lock.unlock();
      for (int spin = 0; spin < spins && !seen(); ++spin) Pause();
      lock.lock();
      mine.changed.wait(lock, [&] { return failed_ || ready(); });
    }
    return !failed_;
  }

  // Ends every worker's run, with mutex_ held.
  void Fail() {
    failed_ = true;
    stop_.store(true, std::memory_order_relaxed);
    for (turn& t : turns_) t.changed.notify_all();
  }

  // Reads the next chunk of the payload into c; false when none is left.
  // The reads of a chunk are counted in offset_ as they are made, so a
  // failed one leaves the bytes read before it counted.
  // On the calling thread (pump) each block read is pumped for at once.
  bool ReadChunk(chunk& c, bool pump = false) {
    if (offset_ >= needed_ || cut_) return false;
    c.length = 0;
    while (c.length < chunk_size_ && offset_ < needed_) {
      const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(Block(), needed_ - offset_));
      const std::int32_t got = in_.ReadUpTo(c.in.get() + c.length, want);
      c.length += static_cast<std::size_t>(got);
      offset_ += got;
      if (pump) {
        Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
        pumped_ += got;
      }
      if (got < want) {
        cut_ = true;
        break;
      }
    }
    if (c.length == 0) return false;
    last_byte_ = c.in[c.length - 1];
    return true;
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
      if (!c.fix) c.fix = MakeBuffer(OutRoom(kSyncBound));
      std::uint8_t* end = c.fix.get();
      std::uint32_t* const uses = c.uses.data();
      const walk_join join = JoinWalks(t, c.in.get(), std::min(kSyncBound, c.length), &truth_, c.start, &end, uses);
      skipped = join.skipped;
      const auto fixed = static_cast<std::size_t>(end - c.fix.get());
      if (join.met && fixed <= skipped) {
        // In place of the guessed values it replaces: one write for both.
        skipped -= fixed;
        std::memcpy(c.out.get() + skipped, c.fix.get(), fixed);
      } else {
        Keep(c, c.fix.get(), fixed);
      }
      if (!join.met) {
        // Not met: the rest of the chunk from the true walk, its guessed
        // walk's entries no longer counted.
        const std::size_t j = join.walked;
        if (j < c.length) {
          ++fallbacks;
          ++misses_;
        }
        TakeBackWalk(t, c.in.get() + j, c.length - j, join.guessed, uses);
        c.produced = DecodeChunk<kCountInWord>(c, join.walked, &truth_);
        c.end = truth_;
        skipped = 0;
      }
    }
    Keep(c, c.out.get() + skipped, c.produced - skipped);
    truth_ = c.end;
  }

  // Takes the values [p, p + n) as the next of the output, to be written
  // from where they are by Put: those past the size are neither written
  // nor counted.
  void Keep(chunk& c, const std::uint8_t* p, std::size_t n) {
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - written_));
    if (keep < n) CountValues(p + keep, n - keep, -1, counts_);
    if (keep > 0) c.pieces[c.piece_count++] = {p, keep, base_ + written_};
    written_ += static_cast<std::int64_t>(keep);
  }

  // Writes what Settle left of chunk c: in turn, in writes of at most
  // kMaxWrite; or, into a mapped output, at its offsets, beside the other
  // workers' writes.
  void Put(chunk& c) {
    for (std::size_t k = 0; k < c.piece_count; ++k) {
      const chunk::piece& piece = c.pieces[k];
      for (std::size_t at = 0; at < piece.length; at += kMaxWrite) {
        const std::size_t part = std::min(kMaxWrite, piece.length - at);
        if (mapped_) {
          std::int32_t written = 0;
          try {
            out_.WriteAt(piece.data + at, static_cast<std::int32_t>(part), piece.at + static_cast<std::int64_t>(at),
                         &written);
          } catch (...) {
            // The output is whole up to here at most.
            std::lock_guard<std::mutex> lock(mutex_);
            whole_to_ = std::min(whole_to_, piece.at + static_cast<std::int64_t>(at) + written);
            throw;
          }
        } else {
          out_.Write(piece.data + at, static_cast<std::int32_t>(part));
          if (taps_.written) taps_.written(piece.data + at, part);
        }
      }
    }
    c.piece_count = 0;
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
  std::vector<chunk> chunks_;  // one a worker
  // The reading, by one worker at a time under read_mutex_.
  std::mutex read_mutex_;
  std::int64_t offset_ = 0;   // payload bytes read
  bool cut_ = false;          // the payload ended before its length
  std::uint8_t last_byte_ = 0xFF;  // the last payload byte read
  std::size_t taken_ = 0;     // chunks read
  bool first_read_ = false;   // the first chunk is read, not yet taken
  std::int64_t pumped_ = 0;   // payload bytes pumped for as they were read
  std::exception_ptr read_error_;
  std::atomic<bool> stop_{false};  // a worker failed: no more reads
  // The chunks in work, under mutex_.
  std::mutex mutex_;
  std::vector<turn> turns_;
  std::size_t settled_ = 0;   // chunks written
  std::atomic<std::size_t> settled_seen_{0};  // the same, for the workers waiting awake
  bool failed_ = false;
  std::exception_ptr write_error_;
  // Guesses are given up: each chunk starts where the one before ended.
  bool walk_on_ = false;
  std::atomic<bool> walk_on_seen_{false};  // the same, for the reads
  std::vector<guess_stats> stats_;  // those of chunk k at stats_[k % size]
  // The writer's, one chunk's writer at a time (in turn, under mutex_'s
  // hand-over).
  std::size_t truth_ = 0;  // the true position (times 256) at the next chunk's start
  // A mapped output (see File::ReadyWrites): each worker writes its chunk
  // once its turn has placed it, beside the others.
  bool mapped_ = false;
  std::int64_t base_ = 0;  // the output's offset of the first value
  std::int64_t whole_to_ = INT64_MAX;  // the output is whole before this offset (under mutex_)
  std::size_t guessed_ = 0;  // chunks settled whose guessed start was not the true one
  std::size_t misses_ = 0;   // those of them never met within the bound
  std::size_t tried_ = 0;    // pieces of the chunks settled walked from a guess
  std::size_t missed_ = 0;   // those of them whose guess was never met
  std::int64_t written_ = 0;
  value_counts counts_{};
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

std::uint64_t DecodeFallbackCount() { return fallbacks.load(std::memory_order_relaxed); }
