// decode.cpp - table-driven decoding of the payload, chunk by chunk on every
// core, and the checks of the result against the header
#include "engine/huffman/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/huffman/bytemap.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/histogram.h"
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

// Payload bytes per read and per chunk: the file layer's block.
constexpr auto kBlockSize = static_cast<std::size_t>(platform::kBlockSize);
// The largest write: copies into the page cache of more at once ran slower
// here.
constexpr std::size_t kMaxWrite = 128 * 1024;
// The most values one payload byte can yield: eight 1-bit codes.
constexpr std::size_t kMaxYield = 8;
// Room for the values of length payload bytes: every step stores a whole
// 8-byte word, up to 8 bytes past the last value.
constexpr std::size_t OutRoom(std::size_t length) { return kMaxYield * length + 8; }
// Interleaved walks in one chunk (see SplitDecoder).
constexpr std::size_t kWalks = 4;
// Payload bytes the writer walks from the true position at a chunk's start
// to meet the chunk's guessed walk; past it the chunk is decoded again from
// the true walk. Text and most programs meet within a hundred bytes; in the
// largest libraries tried here a chunk took up to 3.6 KiB and a few did not
// meet within the bound, and some inputs never meet (see
// DecodeFallbackCount).
constexpr std::size_t kSyncBound = 4096;
// Chunk buffers at most, both sets together: about 1 MiB each.
constexpr std::size_t kMaxChunks = 32;
// A chunk's payload and its values together at most this: a chunk is as
// many blocks as that allows, so that a worker's task outweighs starting it.
constexpr std::size_t kChunkRoom = 1024 * 1024;

// From this many threads on, one worker reads the payload while the calling
// thread writes; below it the calling thread does both and every worker
// decodes.
constexpr int kWorkerReadsFrom = 8;

static_assert(kBlockSize % kWalks == 0);
static_assert(OutRoom(kBlockSize) <= INT32_MAX);
static_assert(kSyncBound <= kBlockSize);
static_assert(kMaxWrite <= INT32_MAX);

std::uint64_t fallbacks = 0;

// The decoding table. A walk position is a merged node of the tree (or the
// root cell of a one-cell tree), numbered in the order of a walk from the
// root, 0 being the root; a tree over at most 256 cells has at most 255
// merged nodes, so a position fits a byte. Inside the walks a position is
// kept multiplied by 256, so that position | payload byte is the index of
// its entry. Each entry says what the eight bits of the payload byte do from
// that position, in three arrays:
//
//   next[e]     1 byte   the position the eight bits end at
//   count[e]    1 byte   how many values they yield, 0 to 8
//   values[e]   8 bytes  those values in order, the first in the low byte:
//
//       byte   7        6       5       4       3       2       1       0
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//            | v8 or  |  v7   |  v6   |  v5   |  v4   |  v3   |  v2   |  v1   |
//            | count  |       |       |       |       |       |       |       |
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//
// Eight values occur only where eight codes of 1 bit fit in the byte (the
// one-cell tree, or a tree whose shortest code has 1 bit). When no entry
// yields eight, byte 7 holds the count too (the count-in-word form), which
// saves a load per step. The shape follows from the walk: one step per
// payload byte needs every (position, byte) pair; 8 bytes hold the most a
// byte can yield and are stored with one unaligned store whatever the
// count; and next is kept apart in a table of single bytes, small enough to
// stay near the first-level cache, because it is the one value each step
// waits for.
class DecodeTable {
 public:
  explicit DecodeTable(const byte_jachejka* root) {
    Number(root);
    const std::size_t entries = nodes_.size() * 256;
    next_.resize(entries);
    count_.resize(entries);
    values_.resize(entries);
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
      for (int value = 0; value < 256; ++value) Walk(at, value);
    }
    max_yield_ = *std::max_element(count_.begin(), count_.end());
    count_in_word_ = max_yield_ < kMaxYield;
    // Every code 8 bits long: from the root each payload byte is one value.
    byte_wise_ = std::all_of(next_.begin(), next_.begin() + 256, [](std::uint8_t n) { return n == 0; }) &&
                 std::all_of(count_.begin(), count_.begin() + 256, [](std::uint8_t c) { return c == 1; });
    for (int value = 0; value < 256; ++value) byte_value_[value] = static_cast<std::uint8_t>(values_[value]);
    if (count_in_word_) {
      for (std::size_t e = 0; e < entries; ++e) values_[e] |= std::uint64_t{count_[e]} << 56;
    }
  }
  const std::uint8_t* next() const { return next_.data(); }
  const std::uint8_t* count() const { return count_.data(); }
  const std::uint64_t* values() const { return values_.data(); }
  std::size_t entries() const { return next_.size(); }
  // The most values one entry yields: 1 to kMaxYield.
  std::size_t max_yield() const { return max_yield_; }
  bool count_in_word() const { return count_in_word_; }
  // True when every code is 8 bits long: the walk never leaves the root, and
  // payload byte b stands for byte_value()[b].
  bool byte_wise() const { return byte_wise_; }
  const std::uint8_t* byte_value() const { return byte_value_.data(); }
  // The code length of byte value s, 0 when s has no cell in the tree.
  int length(std::uint8_t s) const { return length_[s]; }
  // The greatest common divisor of all code lengths: every code boundary of
  // the payload lies at a multiple of it.
  int length_gcd() const { return gcd_; }

  // The position a walk from the root reaches over the bits of b from bit
  // first (0: the most significant) to the last.
  std::size_t WalkFrom(std::uint8_t b, int first) const {
    const byte_jachejka* const root = nodes_[0];
    const byte_jachejka* at = root;
    for (int bit = 7 - first; bit >= 0; --bit) {
      if (!IsLeaf(at)) at = ((b >> bit) & 1) ? at->right : at->left;
      if (IsLeaf(at)) at = root;
    }
    return index_.at(at);
  }

 private:
  void Number(const byte_jachejka* root) {
    std::vector<std::pair<const byte_jachejka*, int>> todo{{root, 0}};
    while (!todo.empty()) {
      const auto [node, depth] = todo.back();
      todo.pop_back();
      if (IsLeaf(node) && node != root) {
        length_[node->symbol] = depth;
        gcd_ = std::gcd(gcd_, depth);
        continue;
      }
      index_.emplace(node, static_cast<std::uint8_t>(nodes_.size()));
      nodes_.push_back(node);
      if (IsLeaf(node)) {  // a one-cell tree: its only code is "0"
        length_[node->symbol] = gcd_ = 1;
        continue;
      }
      for (const byte_jachejka* child : {node->right, node->left}) todo.emplace_back(child, depth + 1);
    }
    assert(nodes_.size() <= 255);
  }
  void Walk(std::size_t from, int value) {
    const byte_jachejka* const root = nodes_[0];
    std::uint64_t values = 0;
    unsigned count = 0;
    const byte_jachejka* at = nodes_[from];
    for (int bit = 7; bit >= 0; --bit) {
      // A one-cell tree: every bit reaches the root cell.
      if (!IsLeaf(at)) at = ((value >> bit) & 1) ? at->right : at->left;
      if (IsLeaf(at)) {
        values |= std::uint64_t{at->symbol} << (8 * count);
        ++count;
        at = root;
      }
    }
    const std::size_t entry = from * 256 + static_cast<std::size_t>(value);
    next_[entry] = index_.at(at);
    count_[entry] = static_cast<std::uint8_t>(count);
    values_[entry] = values;
  }

  std::vector<const byte_jachejka*> nodes_;
  std::unordered_map<const byte_jachejka*, std::uint8_t> index_;
  std::vector<std::uint8_t> next_;
  std::vector<std::uint8_t> count_;
  std::vector<std::uint64_t> values_;
  std::size_t max_yield_ = 0;
  bool count_in_word_ = false;
  bool byte_wise_ = false;
  std::array<std::uint8_t, 256> byte_value_{};
  std::array<int, 256> length_{};
  int gcd_ = 0;
};

// The table's arrays as plain pointers: stores of decoded bytes may alias
// anything, and would make the compiler load them again at every step.
struct tables {
  explicit tables(const DecodeTable& table) : next(table.next()), count(table.count()), values(table.values()) {}
  const std::uint8_t* next;
  const std::uint8_t* count;
  const std::uint64_t* values;
};

// One step of a walk: from position at (times 256) over payload byte b,
// storing the values it yields at out (8 bytes are stored), advancing out
// past them, and counting the entry's use. The checks need how often each
// value was decoded; counting entries (one per payload byte, off the path
// each step waits for) costs less than counting values, and the values
// follow from the entries once at the end.
template <bool kCountInWord>
inline void Step(const tables& t, std::size_t& at, std::uint8_t b, std::uint8_t*& out, std::uint32_t* uses) {
  const std::size_t entry = at | b;
  ++uses[entry];
  at = std::size_t{t.next[entry]} << 8;
  const std::uint64_t values = t.values[entry];
  std::memcpy(out, &values, 8);
  out += kCountInWord ? values >> 56 : t.count[entry];
}

// Decodes length payload bytes from walk position *position (times 256),
// storing the values at out (OutRoom(length) bytes) and counting the
// entries used in uses; returns how many values.
template <bool kCountInWord>
std::size_t DecodeBytes(const tables& t, const std::uint8_t* in, std::size_t length, std::size_t* position,
                        std::uint8_t* out, std::uint32_t* uses) {
  std::size_t at = *position;
  std::uint8_t* end = out;
  for (std::size_t i = 0; i < length; ++i) Step<kCountInWord>(t, at, in[i], end, uses);
  *position = at;
  return static_cast<std::size_t>(end - out);
}

// The same as DecodeBytes, in kWalks pieces at once. Each step waits for the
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
  static constexpr std::size_t kPiece = kBlockSize / kWalks;
  static_assert(kWalks == 4, "the walk loop below is written out for four walks");

  template <bool kCountInWord>
  std::size_t Decode(const DecodeTable& table, const std::uint8_t* in, std::size_t length, std::size_t* position,
                     std::uint8_t* out, std::uint32_t* uses) {
    const tables t(table);
    if (table.byte_wise()) {
      MapBytes(table.byte_value(), in, length, out);
      for (std::size_t i = 0; i < length; ++i) ++uses[in[i]];
      return length;
    }
    const std::size_t piece = std::min(kPiece, length / kWalks);
    if (piece < 64) return DecodeBytes<kCountInWord>(t, in, length, position, out, uses);
    // The four walks, as plain locals so that they stay in registers.
    std::size_t a0 = *position, a1 = 0, a2 = 0, a3 = 0;
    std::uint8_t *t0 = out, *t1 = scratch_[1].data(), *t2 = scratch_[2].data(), *t3 = scratch_[3].data();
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
      // Walk both again from the start of the piece until they meet; the
      // guessed walk's entries up to there are not counted.
      std::size_t again = 0;
      std::size_t skipped = 0;
      std::size_t j = 0;
      for (; j < bytes_length && truth != again; ++j) {
        Step<false>(t, truth, bytes[j], end, uses);
        const std::size_t entry = again | bytes[j];
        --uses[entry];
        again = std::size_t{t.next[entry]} << 8;
        skipped += t.count[entry];
      }
      if (truth == again) {
        const std::size_t kept = static_cast<std::size_t>(guessed_end[w] - scratch_[w].data()) - skipped;
        std::memmove(end, scratch_[w].data() + skipped, kept);
        end += kept;
        truth = guessed_at[w];
      }
    }
    *position = truth;
    return static_cast<std::size_t>(end - out);
  }

 private:
  // [0] unused. The last piece is at most kWalks - 1 bytes longer than the
  // others.
  std::array<std::array<std::uint8_t, OutRoom(kPiece + kWalks)>, kWalks> scratch_;
};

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
      : in(MakeBuffer(capacity)), out(MakeBuffer(room)), uses(entries, 0) {}
  buffer in;
  std::size_t length = 0;  // payload bytes in in
  std::size_t start = 0;   // the position (times 256) its walk starts at: true or guessed
  std::size_t end = 0;     // the position (times 256) its walk ends at
  buffer out;
  std::size_t produced = 0;  // values in out
  // Uses of each table entry by the true walks of all chunks decoded in
  // this buffer so far (modulo 2^32: a correction may wrap for a while).
  std::vector<std::uint32_t> uses;
  std::unique_ptr<SplitDecoder> splitter{new SplitDecoder};  // scratch left uninitialised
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
    block_room_ = table.max_yield() * kBlockSize + 8;
    blocks_ = std::max<std::size_t>(1, kChunkRoom / (kBlockSize + block_room_));
    chunk_size_ = blocks_ * kBlockSize;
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
      // The true start is known when nothing waits to be written.
      decoded[0].start = waiting == 0 ? truth_ : Guess(batch_start, written[waiting - 1].in[chunk_size_ - 1]);
      for (std::size_t k = 1; k < batch; ++k) {
        decoded[k].start =
            Guess(batch_start + static_cast<std::int64_t>(k * chunk_size_), decoded[k - 1].in[chunk_size_ - 1]);
      }
      // Runs on a worker thread: touches its own chunk and the table only.
      auto task = [this, decoded](std::size_t k) {
        chunk& c = decoded[k];
        c.end = c.start;
        c.produced = DecodeChunk<kCountInWord>(c, 0, &c.end);
      };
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
            readers + batch,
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
      const std::int32_t got = in_.ReadUpTo(chunks_[0].in.get(), static_cast<std::int32_t>(kBlockSize));
      Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
      if (got == 0) break;
      if (taps_.surplus) taps_.surplus(chunks_[0].in.get(), static_cast<std::size_t>(got));
    }
    last_byte_ = last_byte;
  }

  std::int64_t written() const { return written_; }
  // How often each value was written.
  value_counts counts() const {
    std::vector<std::uint32_t> uses(table_.entries(), 0);
    for (const chunk& c : chunks_) {
      for (std::size_t e = 0; e < uses.size(); ++e) uses[e] += c.uses[e];
    }
    value_counts counts = counts_;
    const tables t(table_);
    for (std::size_t e = 0; e < uses.size(); ++e) {
      if (uses[e] == 0) continue;
      const std::uint64_t values = t.values[e];
      for (unsigned i = 0; i < t.count[e]; ++i) counts[(values >> (8 * i)) & 0xFF] += uses[e];
    }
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
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kBlockSize, needed_ - offset_));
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
    for (std::size_t at = from; at < c.length; at += kBlockSize) {
      const std::size_t length = std::min(kBlockSize, c.length - at);
      produced += c.splitter->Decode<kCountInWord>(table_, c.in.get() + at, length, position, c.out.get() + produced,
                                                   c.uses.data());
    }
    assert(produced <= table_.max_yield() * (c.length - from));
    return produced;
  }

  // Writes chunk c's true output and sets the true position for the next.
  template <bool kCountInWord>
  void Settle(chunk& c) {
    const tables t(table_);
    std::size_t skipped = 0;  // values of the guessed walk that are not the truth
    if (c.start != truth_) {
      if (!fix_) fix_ = MakeBuffer(OutRoom(kSyncBound));
      std::size_t again = c.start;
      std::uint8_t* end = fix_.get();
      std::size_t j = 0;
      const std::size_t bound = std::min(kSyncBound, c.length);
      std::uint32_t* const uses = c.uses.data();
      for (; j < bound && truth_ != again; ++j) {
        Step<false>(t, truth_, c.in[j], end, uses);
        const std::size_t entry = again | c.in[j];
        --uses[entry];
        again = std::size_t{t.next[entry]} << 8;
        skipped += t.count[entry];
      }
      const auto fixed = static_cast<std::size_t>(end - fix_.get());
      if (truth_ == again && fixed <= skipped) {
        // In place of the guessed values it replaces: one write for both.
        skipped -= fixed;
        std::memcpy(c.out.get() + skipped, fix_.get(), fixed);
      } else {
        Emit(fix_.get(), fixed);
      }
      if (truth_ != again) {
        // Not met: the rest of the chunk from the true walk, its guessed
        // walk's entries no longer counted.
        if (j < c.length) ++fallbacks;
        for (std::size_t i = j; i < c.length; ++i) {
          const std::size_t entry = again | c.in[i];
          again = std::size_t{t.next[entry]} << 8;
          --uses[entry];
        }
        c.produced = DecodeChunk<kCountInWord>(c, j, &truth_);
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
  std::size_t chunk_size_ = kBlockSize;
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
