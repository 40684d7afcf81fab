// decode.cpp - the decode pass over the chunk pipeline. Owns how the
// payload is cut in chunks, what each chunk's worker decodes
// before the true walk at its start is known (every walk it may be on, see
// walk_groups.h), how the placer keeps the true one and the values up to
// the size, how they are written (in turn, at their places in a mapped
// output, into a sink), and the checks of what was written against the
// header (counts, size, fill bits); a short payload whose walks stay apart
// is decoded in order. A chunk and its decoding along one walk are
// decode_chunk.h's; the slots' memory is decode_slots.h's; reading the
// payload is payload_reader.h's
#include "engine/passes/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/walk_groups.h"
#include "engine/parallel/workers.h"
#include "engine/passes/decode_chunk.h"
#include "engine/passes/decode_slots.h"
#include "engine/passes/payload_reader.h"
#include "engine/passes/pipeline.h"
#include "engine/passes/value_counts.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace decoding {
namespace {

// The largest write: mostly a chunk's values in one call. Into ext4's page
// cache, from the writer's own caches, 1 MiB writes ran faster here than
// 128 KiB ones (1 GiB of text on every core: 372 against 490 ms; one
// thread, 100 MiB: 132 against 140 ms), on tmpfs as fast.
constexpr std::size_t kMaxWrite = 1024 * 1024;
// The most workers of a pass into a sink (hfn test), which takes every
// worker's writes at once.
constexpr std::size_t kMaxWorkers = 16;
// The most workers where the output is written in turn by one writer. It
// copies about 2 GB/s into new pages here, and four to six workers decode
// text at twice that; more only wait, and take processor time from it on a
// shared machine.
constexpr std::size_t kMostInTurnWorkers = 6;
// The slots beyond two a worker where the output is written in turn: the
// pipeline's plan keeps 24 for six workers, whose pages are most of the
// run's set-up (each first written, at about 2.4 us a page here) and of its
// teardown. 100 MiB of text unpacked to ext4 on every core, 16 against 24,
// in three runs of interleaved rounds, others keeping 3 to 9 cores busy:
// 37.7 against 39.0, 38.9 against 39.8 and 52.4 against 55.9 ms, peak
// memory 14.4 against 18.3 MB.
constexpr std::size_t kInTurnSpareSlots = 4;
// Where the output is mapped, each worker copies its own chunks into it:
// chunks of up to this many payload bytes and values, so that the copies
// going on at once seldom share a page table (whose lock every page's
// fault takes), and the most workers and the slots beyond one a worker
// that memory allows (about 45 MB at the most). 1 GiB of text on tmpfs,
// every core, others keeping 3 to 4 cores busy: 0.43 s with 1 MiB chunks
// and 8 workers, 0.34 s with 4 MiB, 0.31 s with 4 MiB and 11 workers (the
// mapping filled by 8 threads alone: 0.27 s); 8 MiB chunks took 80 MB.
constexpr std::size_t kMappedChunkRoom = 4 * 1024 * 1024;
constexpr std::size_t kMostMappedWorkers = 11;
constexpr std::size_t kMappedSpareSlots = 2;
// A chunk's payload and its values together at most this: a chunk is as
// many blocks as that allows, so that a worker's task outweighs starting it.
constexpr std::size_t kChunkRoom = 1024 * 1024;
// The same on one thread, where the chunk is read, decoded and written in
// turn: 100 MiB of text unpacked to ext4 took 0.96 of the processor time
// of 1 MiB chunks with 2 MiB (0.5 MiB more memory), 0.96 with 4 MiB, 0.98
// with 8 MiB, and 1.06 with 0.5 MiB.
constexpr std::size_t kAloneChunkRoom = 2 * kChunkRoom;
// A chunk decoded in several walks (walk_groups::kMost at most) needs an
// output for each: where the first chunk's walks stay apart, the chunks are
// cut this many times smaller, and every slot has outputs for every walk;
// elsewhere there are outputs for one chunk's walks at a time. The first
// chunk is cut so small wherever several threads may work.
constexpr std::size_t kApartCut = walk_groups::kMost;
// Where walks stay apart, a worker for every this many chunks at the most
// (two at the least): each chunk's work is short then (a quarter of the
// room), and a worker more than the chunks keep busy costs its start, its
// buffers' pages and its waits, and takes a core from the others on a
// shared machine. 10 MB of "\x01" + "abcdefgh" x N (20 chunks) unpacked on
// tmpfs, 15 threads, others keeping 6 to 8 cores busy, 13 interleaved
// rounds: 10 workers 20.2 ms, 6 13.8 (-T 1: 22.5); "abcde" in runs of 10^6
// (16 chunks): 8 workers 14.7 ms, 5 12.4 (-T 1: 15.4); 1,600 fewer page
// faults. Beyond about 25 MB of such input it caps nothing.
constexpr std::size_t kApartChunksPerWorker = 3;

// Payloads of up to this many bytes whose first chunk's walks stay apart
// are decoded in order, a chunk at a time along the true walk by one
// worker while one more thread writes, where the machine has fewer idle
// processors than the workers decoding along every walk would take and one
// walk decodes the payload's start at the window kernel's speed. Along
// every walk, a chunk costs two to three times the processor time of one
// walk, and each waits for the one before it to be placed: an idle machine
// pays that for its workers side by side, a busy one makes each worker
// wait its turn for a processor, chunk after chunk. 10 MB of "abcde" in
// runs of 10^6 unpacked on tmpfs beside 15 busy loops (others keeping 1 to
// 3 cores busy too), 25 interleaved rounds: -T 1 33.0 ms, every walk 37.6,
// in order 32.4; in another run 30.5, 30.4, 26.0. Where one walk is slow,
// every walk was the faster, busy as the machine was ("\x01" + "abcdefgh"
// x N: -T 1 45.5, every walk 25.6, in order 36.4 ms), and past about 25 MB
// of such input too (30 MB of runs, others keeping 7 to 9 cores busy: every
// walk 27.4, in order 33.7 ms, -T 1 35.2).
constexpr std::int64_t kInOrderMost = std::int64_t{8} << 20;
// Decoded in order, a chunk is a block and its values, and four slots let
// the worker go on while the writer writes the chunks before it.
constexpr std::size_t kInOrderChunkRoom = kChunkRoom / kApartCut;
constexpr std::size_t kInOrderSlots = 4;
// Decoded in order, the blocks after one whose guessed pieces missed the
// true walk that are decoded along one walk byte by byte.
constexpr std::size_t kBytewiseBlocks = 4;

static_assert(kMaxWrite <= INT32_MAX);

std::atomic<std::uint64_t> fallbacks{0};
std::atomic<std::uint64_t> aparts{0};
std::atomic<std::uint64_t> in_orders{0};
std::atomic<std::int64_t> in_order_most{-1};  // for tests; negative: kInOrderMost, by the machine's load

// One run of DecodePayload, as the pipeline's stages. Each chunk is read in
// order, then decoded by a worker: from the true position where every chunk
// before it is placed, else along every walk it may start on (GroupWalks):
// on text they become one within a few bytes, and the chunk is decoded once
// from there; where some stay apart, the chunk is decoded along each of them
// at once (DecodeTogether), into outputs of their own. The placer takes the
// chunks in order: it walks the true position over the bytes before the
// walks stand apart or as one, and keeps the output of the walk that
// stands where the true one does (the others' outputs go back to be lent
// again); it keeps the values up to the size, hashes them (taps.written)
// and hands them to the writer. The values of a walk kept of several are
// counted where they are written side by side, by whoever writes them, so
// that the walks not kept are never counted; where they are written in
// turn, by the workers, every walk's, off the one writer. A short payload
// whose first chunk's walks stay apart, on a busy machine, is decoded in
// order instead where one walk decodes it quickly (the pipeline's
// in_order): each chunk once the one before it is placed, along the true
// walk alone, by one worker, while one more thread writes.
template <bool kCountInWord>
class PayloadDecoder final : public engine::chunk_stages {
 public:
  PayloadDecoder(const DecodeTable& table, std::int64_t size, std::int64_t needed, platform::File& in,
                 platform::File& out, const decode_taps& taps)
      : table_(table),
        size_(std::max<std::int64_t>(size, 0)),
        needed_(needed),
        out_(out),
        taps_(taps),
        slots_(table),
        reader_(in, needed, taps),
        placer_(table.entries()) {
    // Room for what a block yields, kept small where entries yield few values.
    block_room_ = table.max_yield() * Block() + 8;
    Cut(engine::ThreadCount() <= 1 ? kAloneChunkRoom : kChunkRoom);
  }

  void Run() {
    const auto threads = static_cast<std::size_t>(engine::ThreadCount());
    // A sink takes every worker's writes at once; a mapped output too (see
    // engine::MapOutput), each worker copying its own chunks, as large as
    // the memory allows, so that the workers' copies seldom share a page
    // table; else one writer writes in turn.
    if (!out_.IsSink() && chunks_ > 1 && out_.Positional()) {
      base_ = out_.Position();
      mapped_ = engine::MapOutput(out_, base_, base_ + size_, threads);
      if (mapped_) Cut(kMappedChunkRoom);
    }
    slots_.MakeFirst(chunk_size_, room_);
    // Where several threads may work, the first chunk is read as large as
    // where walks stay apart: whether they do in it decides how large the
    // rest are (and it is the one chunk that no other's work overlaps).
    const std::size_t room = chunk_size_ + room_;
    const bool split = threads > 1 && chunks_ > 1;
    if (split) Cut(room / kApartCut);
    const bool first = reader_.Next(slots_[0], chunk_size_, true, true);
    const bool apart = first && split && WalksApart(slots_[0]);
    // Short, quickly decoded along one walk, and the machine too busy for
    // the workers decoding along every walk: in order, one worker decoding,
    // the output written in turn beside it (a mapping's writes are one
    // thread's then, and each of its pages costs more than a write's).
    in_order_ = apart && InOrder(std::min(threads, std::max<std::size_t>(2, chunks_ / kApartChunksPerWorker)));
    if (in_order_ && mapped_) {
      out_.EndWrites(base_);
      mapped_ = false;
    }
    if (in_order_) {
      Cut(kInOrderChunkRoom);
    } else if (split) {
      Cut(apart ? room / kApartCut : room);
    }
    if (mapped_) prefix_ = engine::written_prefix(chunks_);
    const engine::chunk_output output =
        out_.IsSink() || mapped_ ? engine::chunk_output::anywhere : engine::chunk_output::in_turn;
    count_at_write_ = output == engine::chunk_output::anywhere;
    std::size_t most = output == engine::chunk_output::in_turn ? kMostInTurnWorkers
                       : mapped_                               ? kMostMappedWorkers
                                                               : kMaxWorkers;
    if (apart) most = std::min(most, std::max<std::size_t>(2, chunks_ / kApartChunksPerWorker));
    if (in_order_) most = 1;
    engine::pipeline_plan plan = engine::PlanPipeline(threads, first ? chunks_ : 0, output, most);
    plan.in_order = in_order_;
    if (mapped_) plan.slots = std::min(chunks_, plan.workers + kMappedSpareSlots);
    if (output == engine::chunk_output::in_turn) {
      plan.slots = std::min(plan.slots, 2 * plan.workers + kInTurnSpareSlots);
    }
    if (in_order_) plan.slots = std::min(plan.slots, kInOrderSlots);
    slots_.Make(
        plan.slots, plan.workers,
        plan.workers > 1 && !in_order_ ? (apart ? (walk_groups::kMost - 1) * plan.slots : walk_groups::kMost - 1) : 0,
        chunk_size_, room_);
    engine::FitPlan(plan, slots_.size(), slots_.workers());
    in_place_ = plan.alone;
    plan.retire = true;
    blockwise_ = !plan.alone && reader_.positional();
    if (output == engine::chunk_output::in_turn) in_turn_.emplace(out_, kMaxWrite);
    if (in_order_) in_orders.fetch_add(1, std::memory_order_relaxed);
    try {
      engine::RunPipeline(*this, plan);
      if (in_turn_) in_turn_->WriteHeld();
    } catch (...) {
      if (mapped_) prefix_.EndWrites(out_, base_);
      if (in_turn_) {
        // What was held precedes the failure.
        try {
          in_turn_->WriteHeld();
        } catch (...) {
        }
      }
      throw;
    }
    if (mapped_) out_.EndWrites(base_ + written_);
    slots_.Finish(placer_, used_);
    reader_.Finish(slots_[0].in);
  }

  std::int64_t written() const { return written_; }
  // How often each value was written, once Run has returned.
  value_counts counts() const {
    value_counts counts = counts_;
    for (std::size_t v = 0; v < 256; ++v) counts[v] += std::int64_t{used_[v]} + written_counts_[v];
    return counts;
  }
  std::uint8_t last_byte() const { return reader_.last_byte(); }

  bool Read(std::size_t slot, std::size_t k) override {
    if (k == 0) return slots_[0].length != 0;  // read before the plan
    return reader_.Next(slots_[slot], chunk_size_, engine::OnCallingThread(), false);
  }

  void Work(std::size_t w, std::size_t slot, std::size_t, bool settled) override {
    chunk& c = slots_[slot];
    reader_.Read(c, blockwise_ ? Block() : c.length);
    c.walks = 0;
    c.span_count = 0;
    if (settled) {
      c.groups = walk_groups{};
      c.groups.count = 1;
      c.groups.positions[0] = truth_;
      c.groups.complete = true;
    } else {
      c.groups = GroupWalks(table_, c.in, c.have, c.at, kSyncBound);
      if (c.groups.count == 0) return;  // too short: the placer decodes it
    }
    walker& mine = slots_.worker(w);
    const std::size_t from = c.groups.byte;
    // Apart: along as many of them as there are outputs for.
    const std::size_t n = c.groups.count == 1 ? 1 : 1 + slots_.BorrowSpares(c, c.groups.count - 1);
    if (n == 1) {
      c.ends[0] = c.groups.positions[0];
      c.made[0] = in_order_ ? DecodeInOrder(mine, c, &c.ends[0])
                            : DecodeChunk<kCountInWord>(table_, mine, c, from, &c.ends[0], reader_.BlockReader(c), in_place_);
      c.walks = 1;
      return;
    }
    std::uint8_t* outs[walk_groups::kMost];
    for (std::size_t k = 0; k < n; ++k) {
      outs[k] = c.outs(k);
      c.ends[k] = c.groups.positions[k];
    }
    reader_.Read(c, c.length);
    DecodeTogether<kCountInWord>(table_, c.in + from, c.length - from, n, c.ends, outs, c.made);
    if (!count_at_write_) {
      for (std::size_t k = 0; k < n; ++k) {
        c.values[k] = {};
        CountValues(outs[k], c.made[k], 1, c.values[k]);
      }
    }
    c.walks = n;
    aparts.fetch_add(1, std::memory_order_relaxed);
  }

  void Place(std::size_t slot, std::size_t k) override {
    chunk& c = slots_[slot];
    c.piece_count = 0;
    c.out_at = written_;
    Settle(c);
    if (taps_.written) {
      for (std::size_t p = 0; p < c.piece_count; ++p) taps_.written(c.pieces[p].data, c.pieces[p].length);
    }
    if (mapped_) prefix_.Placed(k, written_);
  }

  // Writes what the placer left of a chunk, in writes of at most kMaxWrite:
  // in turn (in writes that end at aligned places in the file), or at its
  // place beside the others (mapped, or into a sink).
  void Write(std::size_t slot, std::size_t chunk_index) override {
    const chunk& c = slots_[slot];
    if (in_turn_) {
      // The pieces in one gathered write, however many spans the walks
      // left (100 MiB of text unpacked to ext4 on one thread: 0.95 of the
      // processor time of a write a span).
      platform::write_piece gather[std::size(c.pieces)];
      for (std::size_t k = 0; k < c.piece_count; ++k) {
        assert(!c.pieces[k].count);
        gather[k] = {c.pieces[k].data, c.pieces[k].length};
      }
      in_turn_->Write(gather, c.piece_count);
      return;
    }
    std::int64_t at = c.out_at;
    std::int32_t put = 0;
    value_counts counts{};
    bool counted = false;
    try {
      for (std::size_t k = 0; k < c.piece_count; ++k) {
        const chunk::piece& piece = c.pieces[k];
        for (std::size_t from = 0; from < piece.length; from += kMaxWrite) {
          const auto n = static_cast<std::int32_t>(std::min(kMaxWrite, piece.length - from));
          if (mapped_) {
            out_.WriteAt(piece.data + from, n, base_ + at, &put);
          } else {
            out_.Write(piece.data + from, n);
          }
          // Counted just after the copy, while the values are in the
          // caches still.
          if (piece.count) CountValues(piece.data + from, static_cast<std::size_t>(n), 1, counts);
          at += n;
        }
        counted = counted || piece.count;
      }
      if (counted) {
        const std::lock_guard<std::mutex> lock(written_counts_mutex_);
        for (std::size_t v = 0; v < 256; ++v) written_counts_[v] += counts[v];
      }
    } catch (...) {
      if (mapped_) prefix_.Failed(chunk_index, at - c.out_at + put);
      throw;
    }
    if (mapped_) prefix_.Written(chunk_index);
  }

  // Once the last chunk is read, each slot's pages go back as soon as its
  // chunk is written, on whichever thread has nothing else to do, and each
  // worker's as it leaves, rather than all at the end (Finish).
  void Retire(std::size_t slot) noexcept override { slots_.GiveBack(slot); }
  void Leave(std::size_t w) noexcept override { slots_.Leave(w); }

 private:
  // Cuts the payload in chunks of as many blocks as room holds with their
  // values (what is left of it, where a chunk was read already).
  void Cut(std::size_t room) {
    const std::size_t blocks = std::max<std::size_t>(1, room / (Block() + block_room_));
    chunk_size_ = blocks * Block();
    room_ = std::max(blocks * block_room_, SplitDecoder::SpanRoom(table_.max_yield(), chunk_size_));
    const auto size = static_cast<std::int64_t>(chunk_size_);
    const std::int64_t offset = reader_.offset();
    chunks_ = (offset > 0 ? 1 : 0) + static_cast<std::size_t>((needed_ - offset + size - 1) / size);
  }

  // Whether the payload, its first chunk's walks apart, is decoded in
  // order, where decoding along every walk would take workers.
  bool InOrder(std::size_t workers) {
    const std::int64_t most = in_order_most.load(std::memory_order_relaxed);
    if (most >= 0) return needed_ <= most;
    return needed_ <= kInOrderMost && static_cast<std::size_t>(engine::IdleProcessors()) < workers &&
           OneWalkMeets(slots_[0]);
  }

  // Whether one walk decodes the start of chunk c, the payload's first, at
  // the window kernel's speed: its guessed pieces meet the true walk. Where
  // they miss, one walk makes the values twice or byte by byte, and in
  // order one worker takes that long for the whole payload.
  bool OneWalkMeets(const chunk& c) const {
    SplitDecoder trial(kSyncBound);
    zeroed_counters uses(table_.counters(), nullptr);
    std::size_t position = 0;
    trial.Decode<kCountInWord>(table_, c.in, std::min(kSyncBound, c.length), &position, c.out.get(), uses.data());
    return 2 * trial.missed() <= trial.tried();
  }

  // Decodes chunk c along its true walk from *position, a block at a time,
  // with w: by the window kernel, but for a few blocks after one whose
  // guessed pieces missed the true walk, one walk byte by byte. On a
  // payload whose walks never meet the kernel's pieces never meet either,
  // and their values are made twice; one walk makes them once.
  std::size_t DecodeInOrder(walker& w, chunk& c, std::size_t* position) {
    const decode_tables t(table_);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < c.length;) {
      const std::size_t end = std::min(c.length, (at / Block() + 1) * Block());
      const std::uint8_t* const in = at < c.have ? c.in + at : reader_.ReadBlock(c, at, end - at, w);
      std::uint8_t* const out = c.out.get() + produced;
      if (bytewise_left_ > 0) {
        --bytewise_left_;
        produced += DecodeBytes<kCountInWord>(t, in, end - at, position, out, w.uses.data());
      } else {
        const std::size_t tried = w.splitter.tried();
        const std::size_t missed = w.splitter.missed();
        produced += w.splitter.Decode<kCountInWord>(table_, in, end - at, position, out, w.uses.data());
        if (2 * (w.splitter.missed() - missed) > w.splitter.tried() - tried) bytewise_left_ = kBytewiseBlocks;
      }
      at = end;
    }
    c.spans[0] = {c.out.get(), produced};
    c.span_count = 1;
    return produced;
  }

  // Whether the walks that the middle of chunk c may start on stay apart.
  bool WalksApart(const chunk& c) const {
    const std::size_t half = c.length / 2;
    return GroupWalks(table_, c.in + half, c.length - half, c.at + static_cast<std::int64_t>(half), kSyncBound).count >
           1;
  }

  // Keeps the true values of chunk c: the true walk over its bytes up to
  // where its walks stand, then the output of the walk that stands where the
  // true one does, whose values are counted (a walk of its own: its
  // entries were; several: its values, and the others' are not). Where the
  // worker decoded none of them, or not the true one (more walks stayed
  // apart than there were outputs for), a single walk's values come off the
  // counts its entries added, and the placer decodes the rest of the chunk
  // from the true walk.
  void Settle(chunk& c) {
    const decode_tables t(table_);
    std::size_t truth = truth_;
    std::uint8_t* end = c.fix.get();
    const std::size_t from = c.walks == 0 ? 0 : c.groups.byte;
    for (std::size_t j = 0; j < from; ++j) Step<false>(t, truth, c.in[j], end, placer_.uses.data());
    Keep(c, c.fix.get(), static_cast<std::size_t>(end - c.fix.get()));
    std::size_t kept = 0;
    while (kept < c.walks && c.groups.positions[kept] != truth) ++kept;
    const bool at_write = c.walks > 1 && kept < c.walks && count_at_write_;
    if (c.walks > 1 && kept < c.walks && !at_write) {
      for (std::size_t v = 0; v < 256; ++v) counts_[v] += c.values[kept][v];
    }
    if (c.walks == 1 && kept == 1) {
      for (std::size_t k = 0; k < c.span_count; ++k) CountValues(c.spans[k].data, c.spans[k].length, -1, counts_);
    }
    if (kept == c.walks) {
      if (c.walks > 0) ++fallbacks;
      kept = 0;
      c.ends[0] = truth;
      c.made[0] = DecodeChunk<kCountInWord>(table_, placer_, c, from, &c.ends[0], reader_.BlockReader(c), in_place_);
    }
    if (kept == 0 && c.span_count > 0) {
      for (std::size_t k = 0; k < c.span_count; ++k) Keep(c, c.spans[k].data, c.spans[k].length);
    } else {
      Keep(c, c.outs(kept), c.made[kept], at_write);
    }
    truth_ = c.ends[kept];
    if (c.walks > 1) slots_.GiveBackSpares(c, kept);
  }

  // Takes the values [p, p + n) as the next of the output, to be written
  // from where they are: those past the size are neither written nor
  // counted. at_write: they are not counted yet, but as they are written.
  void Keep(chunk& c, const std::uint8_t* p, std::size_t n, bool at_write = false) {
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - written_));
    if (keep < n && !at_write) CountValues(p + keep, n - keep, -1, counts_);
    if (keep > 0) c.pieces[c.piece_count++] = {p, keep, at_write};
    written_ += static_cast<std::int64_t>(keep);
  }

  const DecodeTable& table_;
  const std::int64_t size_;
  const std::int64_t needed_;
  platform::File& out_;
  const decode_taps& taps_;
  std::size_t block_room_ = 0;  // output room for one block
  std::size_t chunk_size_ = Block();
  std::size_t room_ = 0;    // output room for one chunk
  std::size_t chunks_ = 0;  // chunks of the payload as long as the header implies
  decode_slots slots_;      // the slots, the workers' states and the spare outputs
  payload_reader reader_;  // one chunk at a time in order
  bool blockwise_ = false;         // chunks past their first block are read as they are decoded (payload_reader::ReadBlock)
  // A payload whose first chunk's walks stay apart, decoded in order.
  bool in_order_ = false;
  std::size_t bytewise_left_ = 0;  // blocks to decode one walk byte by byte
  // The placer's, one chunk at a time in order.
  walker placer_;
  std::size_t truth_ = 0;     // the true position (times 256) at the next chunk's start
  std::int64_t written_ = 0;  // values kept for the output
  value_counts counts_{};
  // Chunks written side by side (a mapped output, a sink): the values of
  // the walks kept of those decoded along several are counted as each is
  // written, by its writer, into written_counts_; elsewhere by the workers,
  // every walk's, the placer adding the kept one's.
  bool count_at_write_ = false;
  // Chunks decoded along one walk leave their values where the walks
  // stored them (DecodeChunk): on the calling thread alone.
  bool in_place_ = false;
  std::mutex written_counts_mutex_;
  value_counts written_counts_{};
  std::array<std::uint32_t, 256> used_{};  // values decoded, by the walks' counters (Finish)
  // A mapped output: where the values start in it, and what a failure
  // keeps of them.
  bool mapped_ = false;
  std::int64_t base_ = 0;
  engine::written_prefix prefix_;
  // Written in turn: the writes, ending at aligned places.
  std::optional<engine::aligned_writes> in_turn_;
};

template <bool kCountInWord>
std::int64_t Decode(const DecodeTable& table, std::int64_t needed, platform::File& in, platform::File& out,
                    const decode_taps& taps, value_counts* counts, std::uint8_t* last_byte) {
  PayloadDecoder<kCountInWord> decoder(table, cur_file.size, needed, in, out, taps);
  decoder.Run();
  *counts = decoder.counts();
  *last_byte = decoder.last_byte();
  return decoder.written();
}

}  // namespace
}  // namespace decoding

using decoding::value_counts;

std::int32_t DecodePayload(platform::File& in, platform::File& out, const decode_taps& taps) {
  // Built side by side where the payload is decoded so too.
  DecodeTable::runner run;
  if (engine::ThreadCount() > 1) {
    run = [](std::size_t tasks, const std::function<void(std::size_t)>& task) { engine::RunParallel(tasks, task); };
  }
  const DecodeTable table(cur_file.root, decode_kernel::automatic, run);
  value_counts expected{};
  for (int k = 0; k <= cur_file.last; ++k) {
    const byte_jachejka& cell = *cur_file.cells[static_cast<std::size_t>(k)];
    if (cell.count == 0) continue;
    // No accepted header gives a longer code to a value that occurs.
    if (table.length(cell.symbol) > kMaxCodeLength) throw DamagedPayload("a code longer than a header allows");
    expected[cell.symbol] += cell.count;
  }
  // The payload's bits, by the one count that the packer and the header's
  // PayloadLength use too.
  const std::int64_t bits = PayloadBits(cur_file.root);
  const std::int64_t needed = (bits + 7) / 8;
  value_counts counts{};
  std::uint8_t last_byte = 0xFF;
  const std::int64_t written = table.count_in_word()
                                   ? decoding::Decode<true>(table, needed, in, out, taps, &counts, &last_byte)
                                   : decoding::Decode<false>(table, needed, in, out, taps, &counts, &last_byte);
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
  if (counts != expected) throw MismatchedPayload("the counts differ from the header");
  if (written != std::max<std::int64_t>(cur_file.size, 0))
    throw MismatchedPayload("fewer bytes than the header's size");
  const std::int64_t fill = 8 * needed - bits;
  const unsigned mask = (1u << fill) - 1;
  if (needed > 0 && (last_byte & mask) != mask) throw MismatchedPayload("fill bits other than 1");
  return static_cast<std::int32_t>(written);
}

std::uint64_t DecodeFallbackCount() { return decoding::fallbacks.load(std::memory_order_relaxed); }
std::uint64_t DecodeApartCount() { return decoding::aparts.load(std::memory_order_relaxed); }
std::uint64_t DecodeInOrderCount() { return decoding::in_orders.load(std::memory_order_relaxed); }
void SetInOrderPayloadMost(std::int64_t bytes) { decoding::in_order_most.store(bytes, std::memory_order_relaxed); }
