// decode_slots.h - the decode pass's slots, workers' states and spare
// outputs: made (all but the first slot in one block of pages), lent and
// given back, and once every chunk is written their pages given back and
// the walks' counters summed
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/huffman/decode_table.h"
#include "engine/passes/decode_chunk.h"
#include "engine/passes/decode_memory.h"
#include "platform/memory.h"

namespace decoding {

class decode_slots {
 public:
  explicit decode_slots(const DecodeTable& table) : table_(table) {}

  // Makes the first slot, its own allocation, for chunks of up to
  // capacity payload bytes and room bytes of values: it is read before the
  // run is planned.
  void MakeFirst(std::size_t capacity, std::size_t room);

  // Makes the slots and the walkers up to slots and workers, all but the
  // first slot (read before the plan) and the placer's in one block of
  // pages, and spares outputs (room bytes each) for the walks of chunks
  // past their first. Buffers that cannot be had are met as threads that
  // cannot be made: fewer workers, and half as many of them tried without
  // spares, so that the threads' stacks and the rest of the run find room.
  void Make(std::size_t slots, std::size_t workers, std::size_t spares, std::size_t capacity, std::size_t room);

  std::size_t size() const { return slots_.size(); }
  chunk& operator[](std::size_t s) { return slots_[s]; }
  std::size_t workers() const { return walkers_.size(); }
  walker& worker(std::size_t w) { return walkers_[w]; }

  // Lends chunk c up to n outputs; returns how many.
  std::size_t BorrowSpares(chunk& c, std::size_t n);
  // Gives back the outputs lent to chunk c but output kept, which stays c's.
  void GiveBackSpares(chunk& c, std::size_t kept);

  // Gives back the pages of slot s, whose chunk is written (its output
  // may be a spare by now, its own one lent on: every output is at least
  // room long, made at the last Cut but the first slot's, made before).
  void GiveBack(std::size_t s);

  // As worker w leaves the run, on its thread: sums the values its walks
  // decoded, by their counters of table entries, and gives back their pages
  // and its share of the spare outputs'.
  void Leave(std::size_t w) noexcept;

  // Once every thread has left the run: gives back the pages the slots'
  // chunks were read and decoded into and the spare outputs', where not
  // given back yet, and adds the values the walks decoded (the placer's,
  // then each worker's) to used.
  void Finish(const walker& placer, std::array<std::uint32_t, 256>& used);

 private:
  // Makes n outputs for the walks of chunks past their first.
  void LendSpares(std::size_t n);
  // Readies the bookkeeping of the slots, walkers and spares made.
  void Counted();
  // Sums walker w's counters into sums_[w]; gives back its pages where
  // they are the run's.
  void SumWalker(std::size_t w) noexcept;

  const DecodeTable& table_;
  std::size_t room_ = 0;   // the values' room of a slot made in the one block, and of a spare
  platform::Pages pages_;  // the slots' and the walkers' buffers but the first slot's
  std::vector<chunk> slots_;
  // Per slot: 1 + the payload offset of the chunk after which its pages
  // were given back (0: never).
  std::vector<std::int64_t> given_back_;
  std::vector<walker> walkers_;  // one a worker
  // Outputs for the walks of chunks past their first, lent to the workers
  // and given back by the placer.
  std::mutex spares_mutex_;
  std::vector<buffer> spares_;
  std::vector<buffer> given_spares_;  // spare outputs whose pages went back (Leave)
  std::size_t spares_share_ = 0;      // the spare outputs each leaving worker gives back
  // Per walker: its values by its counters, once summed.
  std::vector<std::array<std::uint32_t, 256>> sums_;
  std::vector<char> summed_;
};

}  // namespace decoding
