// encode.cpp - the encode pass over the chunk pipeline. Owns how each
// chunk's codes join the bits before it: the bit phase a chunk starts at,
// the partial byte carried from one chunk to the next, the fill byte at the
// end, and the prefix of the payload a failure keeps
#include "engine/passes/encode.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "engine/huffman/byte_order.h"
#include "engine/passes/chunk_hash.h"
#include "engine/passes/count.h"
#include "engine/passes/pipeline.h"
#include "engine/parallel/workers.h"
#include "platform/memory.h"
#include "platform/toolkit.h"

namespace {

// From this size on the pair table pays for its making.
constexpr std::int32_t kPairTableInput = kChunkSize;

// The most workers into a stream or a file written in turn. Its speed is
// the one writer's (a new file's pages are made at 1.6 to 2.5 GB/s here);
// measured on 100 MiB of text, 4 to 8 workers keep it busy, and more only
// take memory bandwidth and processor time from it.
constexpr std::size_t kMostInTurnWorkers = 8;
// The most workers into a mapped output, where they write side by side.
constexpr std::size_t kMostMappedWorkers = 16;
// The chunks' buffers together at most this, however long the codes.
constexpr std::size_t kSlotBudget = std::size_t{32} << 20;
// Written in turn, the payload goes to the file in writes that end where
// the file's offset is a multiple of this (engine::aligned_writes), each
// chunk's codes with room for the bytes held before them. A new 740 MB
// file on ext4, its blocks set aside, written by one writer in chunks of
// 350 to 370 KB after a 915-byte header: 0.90 of the time of one write a
// chunk (the page cache takes such writes in larger pages).
constexpr std::size_t kAhead = engine::aligned_writes::kAlign;
// Those writes as long as a chunk's codes and what is held.
constexpr std::size_t kMostWrite = INT32_MAX / kAhead * kAhead;

// Moves the bits packed at buf (bits of them, from the top bit of buf[0]
// on) shift places (1 to 7) on, so that the first shift bits are 0 and the
// bits after them stay 0 too. buf has room for 16 bytes past its bits.
void ShiftRight(std::uint8_t* buf, std::uint64_t bits, unsigned shift) {
  const std::size_t used = static_cast<std::size_t>((bits + 7) / 8);
  const std::size_t words = static_cast<std::size_t>((bits + shift + 63) / 64);
  std::memset(buf + used, 0, words * 8 + 8 - used);
  // From the end, so that each word still finds the byte before it unshifted.
  for (std::size_t w = words; w-- > 1;) {
    const std::size_t at = 8 * w;
    byte_order::StoreBE64(buf + at, (byte_order::LoadBE64(buf + at) >> shift) |
                                        (std::uint64_t{buf[at - 1]} << (64 - shift)));
  }
  byte_order::StoreBE64(buf, byte_order::LoadBE64(buf) >> shift);
}

// The n bits (0 to 8) of buf from bit `at` on (counted from the top bit of
// buf[0]), as the low bits of the result.
unsigned BitsAt(const std::uint8_t* buf, std::uint64_t at, unsigned n) {
  if (n == 0) return 0;
  const std::size_t i = static_cast<std::size_t>(at / 8);
  const unsigned skip = static_cast<unsigned>(at % 8);
  unsigned word = unsigned{buf[i]} << 8;
  if (skip + n > 8) word |= buf[i + 1];
  return (word >> (16 - skip - n)) & ((1u << n) - 1);
}

// The pass's plan before its buffers are had.
engine::pipeline_plan Plan(std::size_t threads, std::size_t chunks, bool mapped) {
  return engine::PlanPipeline(threads, chunks, mapped ? engine::chunk_output::anywhere : engine::chunk_output::in_turn,
                              mapped ? kMostMappedWorkers : kMostInTurnWorkers);
}

// One chunk's codes, from their packing to their write.
struct chunk {
  // memory: kAhead bytes and the room for the chunk's codes; sums: the
  // room for its share's sums.
  chunk(std::uint8_t* memory, chunk_hash_share::block_sum* sums) : buf(memory + kAhead) {
    hashed.Reserve(kChunkSize, sums);
  }
  // Its codes at buf, with kAhead bytes before them for the bytes held back
  // from the write before.
  std::uint8_t* buf;
  chunk_hash_share hashed;  // its input's share of the content hash
  unsigned start = 0;       // the bit of buf[0] its codes start at: 0, or its phase once known
  std::uint64_t bits = 0;   // its codes' bits
  // Set by the placer:
  unsigned shift = 0;       // the bit of its first payload byte it starts at
  std::uint8_t carry = 0;   // the bits of the chunks before it in that byte, the rest 0
  std::uint64_t first = 0;  // that byte's offset in the payload
  std::uint64_t whole = 0;  // the whole bytes it ends (the last partial one goes on to the next)
};

// One run of EncodePayload, as the pipeline's stages. Each chunk is packed
// by a worker, from bit 0 of its buffer or, where every chunk before it is
// placed, from the phase they leave; the placer learns its place in the bit
// stream and takes its last partial byte on to the next chunk; its whole
// bytes are then written, shifted to its phase.
class PayloadEncoder final : public engine::chunk_stages {
 public:
  PayloadEncoder(const code_table& codes, const platform::File& in, std::int32_t size, platform::File& out,
                 input_fingerprint& hashes)
      : packer_(codes, size >= kPairTableInput), in_(in), size_(size), out_(out), hashes_(hashes), chunks_((static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize),
        room_(packer_.MaxBytes(kChunkSize) + 16), content_(static_cast<std::uint64_t>(size)), prefix_(chunks_) {}

  // Returns the payload's whole bytes written.
  std::uint64_t Run(std::uint64_t expected_bits, const std::function<bool()>& meanwhile) {
    const auto threads = static_cast<std::size_t>(engine::ThreadCount());
    engine::chunk_output output = engine::chunk_output::in_turn;
    if (expected_bits != 0 && out_.Positional()) {
      base_ = out_.Position();
      if (engine::MapOutput(out_, base_, base_ + static_cast<std::int64_t>(expected_bits / 8), threads)) {
        output = engine::chunk_output::anywhere;
      }
    }
    mapped_ = output == engine::chunk_output::anywhere;
    engine::pipeline_plan plan = Plan(threads, chunks_, mapped_);
    const std::size_t most_slots = std::max<std::size_t>(plan.workers + 1, kSlotBudget / (kAhead + room_));
    MakeBuffers(std::min(plan.slots, most_slots), plan.workers);
    engine::FitPlan(plan, slots_.size(), blocks_.size());
    release_ = !plan.alone;
    // The count's form (CountedInput): alone, the content hash is the
    // fingerprint too.
    if (!plan.alone) hashes_.resize(ChunkBlocks(size_));
    if (release_) busy_.reset(new std::atomic<bool>[slots_.size()]());
    if (!mapped_) in_turn_.emplace(out_, kMostWrite);
    try {
      engine::RunPipeline(*this, plan, meanwhile);
      if (in_turn_) in_turn_->WriteHeld();
    } catch (...) {
      if (in_turn_) {
        // What was held precedes the failure.
        try {
          in_turn_->WriteHeld();
        } catch (...) {
        }
      }
      if (mapped_) prefix_.EndWrites(out_, base_);
      throw;
    }
    // The last partial byte, filled up with 1 bits.
    const std::uint64_t whole = bits_ / 8;
    const auto tail = static_cast<unsigned>(bits_ % 8);
    std::int64_t end = base_ + static_cast<std::int64_t>(whole);
    const std::uint8_t last = static_cast<std::uint8_t>(carry_ | (0xFFu >> tail));
    if (mapped_) {
      if (tail != 0) out_.WriteAt(&last, 1, end++);
      out_.EndWrites(end);
    } else if (tail != 0) {
      out_.Write(&last, 1);
    }
    return whole;
  }

  // The content hash of the input, once Run has returned.
  std::uint64_t ContentHash() const { return content_.Value(); }

  // Once the last chunk is read, no slot is taken again: the slots that
  // hold no chunk then give their pages back here, the others once they
  // are written.
  bool Read(std::size_t slot, std::size_t k) override {
    if (k >= chunks_) return false;
    if (!release_) return true;
    busy_[slot].store(true);
    if (k + 1 == chunks_) {
      read_all_.store(true);
      for (std::size_t s = 0; s < slots_.size(); ++s) {
        if (!busy_[s].load()) ReleaseBuffer(slots_[s]);
      }
    }
    return true;
  }

  // Packs chunk k's bytes, read and hashed a block at a time.
  void Work(std::size_t w, std::size_t slot, std::size_t k, bool settled) override {
    chunk& c = slots_[slot];
    c.start = settled ? static_cast<unsigned>(bits_ % 8) : 0;
    bit_cursor cursor{c.buf, 0, c.start};
    ReadChunkBlocks(in_, size_, k, blocks_[w], &c.hashed, settled ? &content_ : nullptr,
                    release_ ? hashes_.data() : nullptr, [&](const std::uint8_t* data, std::size_t length) {
      packer_.Pack(data, length, cursor);
      assert(cursor.out + 8 <= c.buf + room_);
    });
    c.bits = BitPacker::EndBits(c.buf, cursor) - c.start;
    // Once the last chunk is read this worker's block is mostly done with
    // (should it take one more, the read fills the block again).
    if (release_ && read_all_.load()) platform::ReleasePages(blocks_[w], platform::kBlockSize);
  }

  void Place(std::size_t slot, std::size_t k) override {
    chunk& c = slots_[slot];
    c.shift = static_cast<unsigned>(bits_ % 8);
    c.first = bits_ / 8;
    c.carry = carry_;
    assert(c.start == 0 || c.start == c.shift);
    // The stream's last partial byte after this chunk, from its bits as
    // they lie in its buffer now.
    const std::uint64_t total = c.shift + c.bits;
    const auto tail = static_cast<unsigned>(total % 8);
    c.whole = total / 8;
    if (tail == 0) {
      carry_ = 0;
    } else if (c.whole > 0) {
      carry_ = static_cast<std::uint8_t>(BitsAt(c.buf, c.start + 8 * c.whole - c.shift, tail) << (8 - tail));
    } else {
      carry_ = static_cast<std::uint8_t>(carry_ | (BitsAt(c.buf, c.start, static_cast<unsigned>(c.bits)) << (8 - total)));
    }
    bits_ += c.bits;
    prefix_.Placed(k, static_cast<std::int64_t>(c.first + c.whole));
    content_.Join(c.hashed);
    // Written in turn, the chunk is joined here, beside the writer, which
    // then only writes (on 1 GiB of text on ext4 the shifts had taken a
    // quarter of the one writer's time).
    if (!mapped_) Join(c);
  }

  // Writes chunk's whole bytes at their phase, with the bits of the chunks
  // before it in the first.
  void Write(std::size_t slot, std::size_t k) override {
    chunk& c = slots_[slot];
    const auto whole = static_cast<std::int32_t>(c.whole);
    if (!mapped_) {
      in_turn_->WriteWithRoom(c.buf, c.whole);
    } else {
      Join(c);
      std::int32_t put = 0;
      try {
        out_.WriteAt(c.buf, whole, base_ + static_cast<std::int64_t>(c.first), &put);
      } catch (...) {
        prefix_.Failed(k, put);
        throw;
      }
      prefix_.Written(k);
    }
    if (release_) {
      // Seen by the read of the last chunk, or this sees it.
      busy_[slot].store(false);
      if (read_all_.load()) ReleaseBuffer(c);
    }
  }

 private:
  // Every slot's buffer and its share's sums and every worker's input
  // block, in one piece of memory, made and given back in one call each.
  // Memory that cannot be had is met as threads that cannot be made: fewer
  // slots and workers, and half of what was had given back, for the
  // threads' stacks and the rest of the run.
  void MakeBuffers(std::size_t slots, std::size_t workers) {
    constexpr std::size_t kSums = chunk_hash_share::Room(kChunkSize) * sizeof(chunk_hash_share::block_sum);
    const auto make = [&](std::size_t s, std::size_t w) {
      memory_.reset(new (std::nothrow) std::uint8_t[s * (kSums + kAhead + room_) + w * platform::kBlockSize]);
      return memory_ != nullptr;
    };
    bool short_of_memory = false;
    while (!make(slots, workers)) {
      if (slots == 1 && workers == 1) throw std::bad_alloc();
      slots = std::max<std::size_t>(1, slots / 2);
      workers = std::max<std::size_t>(1, workers / 2);
      short_of_memory = true;
    }
    if (short_of_memory) {
      memory_.reset();
      slots = std::max<std::size_t>(1, slots / 2);
      workers = std::max<std::size_t>(1, workers / 2);
      if (!make(slots, workers)) throw std::bad_alloc();
    }
    // The sums first, where new[] aligns them.
    auto* const sums = reinterpret_cast<chunk_hash_share::block_sum*>(memory_.get());
    std::uint8_t* const buffers = memory_.get() + slots * kSums;
    slots_.reserve(slots);
    for (std::size_t s = 0; s < slots; ++s) {
      slots_.emplace_back(buffers + s * (kAhead + room_), sums + s * chunk_hash_share::Room(kChunkSize));
    }
    std::uint8_t* const blocks = buffers + slots * (kAhead + room_);
    for (std::size_t w = 0; w < workers; ++w) blocks_.push_back(blocks + w * platform::kBlockSize);
  }

  // Gives a slot's pages back to the system, on the thread done with it:
  // several threads at once, before the run ends (freed by the calling
  // thread as the memory went, the buffers of a 100 MiB pack on 15 threads
  // took it 1.3 ms here). Twice does no harm.
  void ReleaseBuffer(chunk& c) const { platform::ReleasePages(c.buf - kAhead, kAhead + room_); }

  // Moves a placed chunk's codes to its phase, with the bits of the chunks
  // before it in its first byte.
  static void Join(chunk& c) {
    if (c.start == 0 && c.shift != 0) ShiftRight(c.buf, c.bits, c.shift);
    c.buf[0] |= c.carry;
  }

  const BitPacker packer_;
  const platform::File& in_;
  const std::int32_t size_;
  platform::File& out_;
  input_fingerprint& hashes_;  // on several threads, each block's HashBlock
  const std::size_t chunks_;
  const std::size_t room_;  // a chunk's buffer: its longest codes, the pending bits, the stores' overrun
  std::unique_ptr<std::uint8_t[]> memory_;  // the slots' buffers, then the workers' input blocks
  std::vector<chunk> slots_;
  std::vector<std::uint8_t*> blocks_;  // a worker's input block
  bool release_ = false;               // the slots' pages go back as the run ends (on several threads)
  std::atomic<bool> read_all_{false};  // the last chunk is read
  std::unique_ptr<std::atomic<bool>[]> busy_;  // slot s holds a chunk: from its read until it is written
  // The placer's.
  std::uint64_t bits_ = 0;  // the bits of the chunks placed
  std::uint8_t carry_ = 0;  // their last partial byte: bits_ % 8 high bits, the rest 0
  ordered_hash content_;    // their input's content hash
  // Written in turn: the writes, ending at aligned places.
  std::optional<engine::aligned_writes> in_turn_;
  // A mapped output: each chunk written by offset, beside the others, and
  // what a failure keeps of them.
  bool mapped_ = false;
  std::int64_t base_ = 0;
  engine::written_prefix prefix_;
};

}  // namespace

std::size_t EncodeThreads(std::int32_t size, bool mapped) {
  const std::size_t chunks = (static_cast<std::size_t>(std::max(size, 0)) + kChunkSize - 1) / kChunkSize;
  const engine::pipeline_plan plan = Plan(static_cast<std::size_t>(engine::ThreadCount()), chunks, mapped);
  return plan.alone ? 1 : plan.workers + (plan.writer ? 1 : 0);
}

input_fingerprint EncodePayload(const code_table& codes, const platform::File& in, std::int32_t size,
                                platform::File& out, const std::function<bool()>& meanwhile,
                                std::uint64_t expected_bits, std::uint64_t* content_hash) {
  if (size <= 0) {
    const std::uint64_t empty = ordered_hash(0).Value();
    if (content_hash != nullptr) *content_hash = empty;
    return {empty};
  }
  input_fingerprint hashes;
  PayloadEncoder encoder(codes, in, size, out, hashes);
  const std::uint64_t whole_bytes = encoder.Run(expected_bits, meanwhile);
  Application.ProcessMessages(static_cast<std::uint64_t>(size) + 9 * whole_bytes);
  if (content_hash != nullptr) *content_hash = encoder.ContentHash();
  if (hashes.empty()) hashes.push_back(encoder.ContentHash());
  return hashes;
}
