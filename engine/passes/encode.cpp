// encode.cpp - the payload in chunks: encoded in parallel, joined, written at their place or in order
#include "engine/passes/encode.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/huffman/byte_order.h"
#include "engine/passes/count.h"
#include "engine/parallel/workers.h"
#include "platform/toolkit.h"

namespace {

// From this size on the pair table pays for its making.
constexpr std::int32_t kPairTableInput = kChunkSize;

// The most workers of the second pass into a stream or a file whose writes
// take turns. Its speed is the one writer's (a new file's pages are made at
// 1.6 to 2.5 GB/s here); measured on 100 MiB of text, 4 to 8 workers keep
// it busy, and more only take memory bandwidth and processor time from it.
// Writes by offset from every worker, one at a time, with twice as many
// buffers as workers so that none waits for the writer, were no faster on
// ext4.
constexpr std::size_t kMostWorkers = 8;
// The most workers of the second pass into a file that is mapped, where
// they write side by side.
constexpr std::size_t kMostMappedWorkers = 16;
// From this many workers on the output is mapped where that lets them write
// side by side (platform::File::ReadyWrites): on 1 GiB of text on tmpfs one
// worker filled the mapping at 0.8 times the speed of pwrite, four at about
// the same, eight and every core at 1.3 to 1.6 times.
constexpr std::size_t kMapWorkers = 6;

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

// A placed chunk's output, waiting for its turn to be written.
struct slot {
  std::uint8_t* buf = nullptr;  // its bits from the top bit of buf[0] on, the first byte's
                                // bits from the chunks before it 0
  std::uint64_t total = 0;      // bits in buf
  bool ready = false;           // waits to be written
};

// What the workers share, under mutex. Chunks are taken in order and a
// worker takes its next one only once its chunk is written, so the chunks
// in work are fewer than the workers and consecutive; each is placed (its
// start in the bit stream learnt from the chunks before it) and then
// written in the order of the input.
struct pipeline {
  explicit pipeline(std::size_t workers) : turn(workers), slots(workers) {}
  // Wakes the worker of chunk, if it waits. The chunks in work are fewer
  // than the workers, so each has a condition of its own, but a worker
  // whose chunk was just written may still sleep on it while the next
  // chunk of that condition is taken: both are woken.
  void Wake(std::size_t chunk) { turn[chunk % turn.size()].notify_all(); }
  void WakeAll() {
    for (std::condition_variable& c : turn) c.notify_all();
  }

  std::mutex mutex;
  std::vector<std::condition_variable> turn;
  std::vector<slot> slots;      // chunk k's is slots[k % workers]
  std::size_t placed = 0;       // chunks whose bit lengths are known
  unsigned phase = 0;           // their bits, mod 8
  std::size_t written = 0;      // chunks whose whole bytes are written
  bool writing = false;         // a worker is writing chunks in turn
  std::uint8_t carry = 0;       // their last, partial byte: carry_bits high bits, the rest 0
  unsigned carry_bits = 0;
  std::uint64_t whole_bytes = 0;  // payload bytes written
  bool failed = false;          // a worker failed: the others stop
};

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

// What the workers writing a mapped file share, under mutex. Chunks are
// placed in the order of the input, each once it is encoded and the one
// before it is placed; its worker then writes its whole bytes at their
// place, the first of them with the bits of the chunks before it.
struct placement {
  placement(std::size_t workers, std::size_t chunks) : turn(workers), ends(chunks, 0), done(chunks, 0), part(chunks, 0) {}
  // The chunks in work lie within `workers` of the first one not placed,
  // so that the worker of chunk k waits on turn[k % workers] alone.
  void Wake(std::size_t chunk) { turn[chunk % turn.size()].notify_all(); }
  void WakeAll() {
    for (std::condition_variable& c : turn) c.notify_all();
    progress.notify_all();
  }
  // Chunk's bytes are in the file; wakes the workers that wait to take one
  // once more are written.
  void Written(std::size_t chunk) {
    done[chunk] = 1;
    if (chunk != written) return;
    while (written < done.size() && done[written] != 0) ++written;
    progress.notify_all();
  }

  std::mutex mutex;
  std::vector<std::condition_variable> turn;
  std::condition_variable progress;  // the first chunk not written moved on
  std::size_t placed = 0;         // chunks whose place in the bit stream is known
  std::uint64_t bits = 0;         // their bits
  std::uint8_t carry = 0;         // their last partial byte: bits % 8 high bits, the rest 0
  std::vector<std::uint64_t> ends;  // chunk k's whole bytes end at payload byte ends[k]
  std::vector<char> done;         // chunk k's bytes are written
  std::vector<std::int32_t> part;  // of a chunk whose write failed, the bytes it wrote
  std::size_t written = 0;        // chunks written from the first on
  bool failed = false;            // a worker failed: no more chunks are placed
};

}  // namespace

std::vector<std::uint64_t> EncodePayload(const code_table& codes, const platform::File& in, std::int32_t size,
                                         platform::File& out, const std::function<bool()>& meanwhile,
                                         std::uint64_t expected_bits) {
  std::vector<std::uint64_t> hashes((static_cast<std::size_t>(std::max(size, 0)) + platform::kBlockSize - 1) / platform::kBlockSize);
  if (size <= 0) return hashes;
  const BitPacker packer(codes, size >= kPairTableInput);
  const std::size_t chunks = (static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize;
  std::size_t workers = std::min({chunks, kMostMappedWorkers, static_cast<std::size_t>(engine::ThreadCount())});
  const std::size_t room = packer.MaxBytes(kChunkSize) + 16;
  std::atomic<std::size_t> next{0};

  // Packs chunk's bytes at c, leaving their hashes; returns its bits.
  auto encode = [&](std::size_t chunk, std::uint8_t* block, bit_cursor& c) {
    const std::uint8_t* const buf = c.out;
    const unsigned start = c.nbits;
    const std::int64_t from = static_cast<std::int64_t>(chunk) * kChunkSize;
    const std::int64_t to = std::min<std::int64_t>(from + kChunkSize, size);
    for (std::int64_t at = from; at < to; at += platform::kBlockSize) {
      const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(platform::kBlockSize, to - at));
      in.ReadAt(block, length, at);
      packer.Pack(block, static_cast<std::size_t>(length), c);
      hashes[static_cast<std::size_t>(at / platform::kBlockSize)] = HashBlock(block, static_cast<std::size_t>(length));
      assert(c.out + 8 <= buf + room);
    }
    return BitPacker::EndBits(buf, c) - start;
  };

  std::uint64_t whole_bytes = 0;  // payload bytes written
  // Into a file that can be mapped so that the workers write side by side,
  // every core takes part; elsewhere the one writing is the limit.
  std::int64_t base = 0;
  if (out.Positional() && expected_bits != 0 && workers >= kMapWorkers) {
    base = out.Position();
    out.ReadyWrites(base, base + static_cast<std::int64_t>(expected_bits / 8));
  }
  if (out.WritesMapped()) {
    // The chunks are written by offset, each once it is placed: no worker
    // waits for the one before it to be written, only to be placed.
    placement p(workers, chunks);
    const std::size_t ahead = 2 * workers;
    auto work = [&](std::size_t) {
      std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[platform::kBlockSize]);
      std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room]);
      std::uint8_t* const buf = buffer.get();
      std::unique_lock<std::mutex> lock(p.mutex);
      try {
        for (;;) {
          // No chunk is taken more than `ahead` chunks past the first one
          // not written: a worker held up after placing its chunk lets the
          // others write only so far past it (on a disk that fills up
          // meanwhile, what they took would shorten the prefix left).
          p.progress.wait(lock, [&] {
            const std::size_t taken = next.load(std::memory_order_relaxed);
            return p.failed || taken >= chunks || taken < p.written + ahead;
          });
          const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
          if (chunk >= chunks || p.failed) return;
          // A chunk whose start is known already is packed in place; any
          // other from bit 0 of its buffer, and shifted once it is placed.
          bit_cursor c{buf, 0, 0};
          if (p.placed == chunk) c.nbits = static_cast<unsigned>(p.bits & 7);
          lock.unlock();
          const unsigned start = c.nbits;
          const std::uint64_t bits = encode(chunk, block.get(), c);

          lock.lock();
          p.turn[chunk % workers].wait(lock, [&] { return p.failed || p.placed == chunk; });
          if (p.failed) return;
          const auto shift = static_cast<unsigned>(p.bits & 7);
          const std::uint64_t first = p.bits / 8;  // the payload byte the chunk starts in
          const std::uint8_t carry = p.carry;      // the bits before it in that byte
          assert(start == 0 || start == shift);
          // The stream's last partial byte after this chunk, from its bits
          // as they lie in buf now.
          const std::uint64_t total = shift + bits;
          const auto tail = static_cast<unsigned>(total % 8);
          const std::uint64_t whole = total / 8;
          if (tail == 0) {
            p.carry = 0;
          } else if (whole > 0) {
            p.carry = static_cast<std::uint8_t>(BitsAt(buf, start + 8 * whole - shift, tail) << (8 - tail));
          } else {
            p.carry = static_cast<std::uint8_t>(carry | (BitsAt(buf, start, static_cast<unsigned>(bits)) << (8 - total)));
          }
          p.bits += bits;
          p.ends[chunk] = first + whole;
          ++p.placed;
          lock.unlock();
          p.Wake(chunk + 1);
          // A placed chunk is written even when a later one has failed, so
          // that the payload's prefix is as long as it can be.
          if (start == 0 && shift != 0) ShiftRight(buf, bits, shift);
          buf[0] |= carry;
          std::int32_t put = 0;
          try {
            out.WriteAt(buf, static_cast<std::int32_t>(whole), base + static_cast<std::int64_t>(first), &put);
          } catch (...) {
            lock.lock();
            p.part[chunk] = put;
            throw;
          }
          lock.lock();
          p.Written(chunk);
        }
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        p.failed = true;
        lock.unlock();
        p.WakeAll();
        throw;
      }
    };
    try {
      // One chunk takes well under a millisecond: no thread is worth starting.
      if (chunks == 1) {
        work(0);
      } else {
        engine::RunParallel(workers, work, meanwhile);
      }
    } catch (...) {
      // The file keeps the payload's bytes up to the first chunk not written,
      // and what reached the file of that one.
      std::uint64_t kept = p.written == 0 ? 0 : p.ends[p.written - 1];
      if (p.written < chunks) kept += static_cast<std::uint64_t>(p.part[p.written]);
      try {
        out.EndWrites(base + static_cast<std::int64_t>(kept));
      } catch (...) {
      }
      throw;
    }
    whole_bytes = p.bits / 8;
    const auto tail = static_cast<unsigned>(p.bits % 8);
    std::int64_t end = base + static_cast<std::int64_t>(whole_bytes);
    if (tail != 0) {
      const std::uint8_t last = static_cast<std::uint8_t>(p.carry | (0xFFu >> tail));
      out.WriteAt(&last, 1, end);
      ++end;
    }
    out.EndWrites(end);
  } else {
    // Into a stream or a file whose writes take turns: the chunks are
    // written in turn, by whoever finds the turn at its own chunk.
    workers = std::min(workers, kMostWorkers);
    pipeline p(workers);
    auto work = [&](std::size_t) {
      std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[platform::kBlockSize]);
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[room]);
      bool writer = false;  // this worker is writing chunks in turn
      try {
        for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
          // A chunk whose start is known already is packed in place; any
          // other from bit 0 of its buffer, and shifted once it is placed.
          bool in_place;
          bit_cursor c{buf.get(), 0, 0};
          {
            std::lock_guard<std::mutex> lock(p.mutex);
            if (p.failed) return;
            in_place = p.placed == chunk;
            if (in_place) c.nbits = p.phase;
          }
          const std::uint64_t bits = encode(chunk, block.get(), c);

          unsigned shift;
          {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.turn[chunk % workers].wait(lock, [&] { return p.failed || p.placed == chunk; });
            if (p.failed) return;
            shift = p.phase;
            p.phase = static_cast<unsigned>((p.phase + bits) & 7);
            ++p.placed;
          }
          p.Wake(chunk + 1);
          if (!in_place && shift != 0) ShiftRight(buf.get(), bits, shift);
          const std::uint64_t total = bits + shift;

          // Written in turn: whoever finds the turn at its own chunk, with no
          // one writing, writes every chunk that is ready from there on, so a
          // ready chunk does not wait for its worker to wake up.
          std::unique_lock<std::mutex> lock(p.mutex);
          p.slots[chunk % workers] = {buf.get(), total, true};
          if (!p.writing && p.written == chunk) {
            p.writing = writer = true;
            for (slot* s; !p.failed && (s = &p.slots[p.written % workers])->ready;) {
              const std::size_t current = p.written;
              const auto whole = static_cast<std::int32_t>(s->total / 8);
              s->buf[0] |= p.carry;
              lock.unlock();
              if (whole > 0) out.Write(s->buf, whole);
              lock.lock();
              p.carry_bits = static_cast<unsigned>(s->total % 8);
              p.carry = p.carry_bits != 0 ? s->buf[static_cast<std::size_t>(whole)] : 0;
              p.whole_bytes += static_cast<std::uint64_t>(whole);
              s->ready = false;
              ++p.written;
              if (current != chunk) p.Wake(current);
            }
            p.writing = writer = false;
            if (p.failed) p.WakeAll();
          } else {
            // By the count written: the slot may hold a later chunk by the time
            // this worker wakes. After a failure, buf may go only once no one
            // writes from it.
            p.turn[chunk % workers].wait(
                lock, [&] { return p.written > chunk || (p.failed && !p.writing); });
          }
          if (p.failed) return;
          lock.unlock();
          p.Wake(chunk + 1);
        }
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(p.mutex);
          p.failed = true;
          if (writer) p.writing = false;
        }
        p.WakeAll();
        throw;
      }
    };
    // One chunk takes well under a millisecond: no thread is worth starting.
    if (chunks == 1) {
      work(0);
    } else {
      engine::RunParallel(workers, work, meanwhile);
    }
    if (p.carry_bits != 0) {
      const std::uint8_t last = static_cast<std::uint8_t>(p.carry | (0xFFu >> p.carry_bits));
      out.Write(&last, 1);
    }
    whole_bytes = p.whole_bytes;
  }
  Application.ProcessMessages(static_cast<std::uint64_t>(size) + 9 * whole_bytes);
  return hashes;
}
