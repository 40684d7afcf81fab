// decode_slots.cpp - the decode pass's slots, workers' states and spare
// outputs, from their making to their pages given back
#include "engine/passes/decode_slots.h"

#include <algorithm>
#include <new>
#include <utility>

namespace decoding {

void decode_slots::MakeFirst(std::size_t capacity, std::size_t room) { slots_.emplace_back(capacity, room); }

void decode_slots::Make(std::size_t slots, std::size_t workers, std::size_t spares, std::size_t capacity,
                        std::size_t room) {
  room_ = room;
  for (;;) {
    try {
      pages_ = platform::Pages((slots - 1) * chunk::Room(capacity, room) + workers * walker::Room(table_.entries()));
      buffer_source from{pages_.data()};
      while (slots_.size() < slots) slots_.emplace_back(capacity, room, &from);
      while (walkers_.size() < workers) walkers_.emplace_back(table_.entries(), &from);
      LendSpares(spares);
      Counted();
      return;
    } catch (const std::bad_alloc&) {
      spares_.clear();
      walkers_.clear();
      slots_.erase(slots_.begin() + 1, slots_.end());
      pages_ = platform::Pages();
      if (slots == 1 && workers == 1) break;
      slots = std::max<std::size_t>(1, slots / 2);
      workers = std::max<std::size_t>(1, workers / 2);
      spares = 0;
    }
  }
  walkers_.emplace_back(table_.entries());
  Counted();
}

void decode_slots::Counted() {
  given_back_.assign(slots_.size(), 0);
  sums_.assign(walkers_.size(), std::array<std::uint32_t, 256>{});
  summed_.assign(walkers_.size(), 0);
  spares_share_ = (spares_.size() + walkers_.size() - 1) / walkers_.size();
}

void decode_slots::LendSpares(std::size_t n) {
  while (spares_.size() < n) spares_.push_back(MakeBuffer(room_, nullptr));
}

std::size_t decode_slots::BorrowSpares(chunk& c, std::size_t n) {
  const std::lock_guard<std::mutex> lock(spares_mutex_);
  n = std::min(n, spares_.size());
  for (std::size_t k = 0; k < n; ++k) {
    c.spares[k] = std::move(spares_.back());
    spares_.pop_back();
  }
  return n;
}

void decode_slots::GiveBackSpares(chunk& c, std::size_t kept) {
  if (kept > 0) std::swap(c.out, c.spares[kept - 1]);
  const std::lock_guard<std::mutex> lock(spares_mutex_);
  for (buffer& b : c.spares) {
    if (b) spares_.push_back(std::move(b));
  }
}

void decode_slots::GiveBack(std::size_t s) {
  const chunk& c = slots_[s];
  platform::ReleasePages(c.raw.get(), c.raw_room);
  platform::ReleasePages(c.out.get(), room_);
  given_back_[s] = c.at + 1;
}

void decode_slots::SumWalker(std::size_t w) noexcept {
  const walker& mine = walkers_[w];
  const std::uint32_t* const uses = mine.uses.data();
  table_.SumCounts(&uses, 1, 0, table_.counters(), sums_[w]);
  summed_[w] = 1;
  // On one thread the pages go with the buffers.
  if (mine.scratch != nullptr && slots_.size() > 1) {
    platform::ReleasePages(mine.scratch, walker::Room(table_.entries()));
  }
}

void decode_slots::Leave(std::size_t w) noexcept {
  SumWalker(w);
  // The spare outputs are all back once every chunk is placed; past a
  // failure, ones that a chunk still in work borrowed stay its own.
  for (std::size_t k = 0; k < spares_share_; ++k) {
    buffer spare;
    {
      const std::lock_guard<std::mutex> lock(spares_mutex_);
      if (spares_.empty()) return;
      spare = std::move(spares_.back());
      spares_.pop_back();
    }
    platform::ReleasePages(spare.get(), room_);
    const std::lock_guard<std::mutex> lock(spares_mutex_);
    given_spares_.push_back(std::move(spare));
  }
}

// The placer's counters and the pages left, on the calling thread: freed
// one slot after another, 13 slots of 4 MiB (25 MB of them used) took 3.5
// to 7.5 ms on a busy machine, which the workers mostly spare it (Retire,
// Leave); the counters, summed on one thread, 0.7 to 0.8 ms of 100 MiB of
// text on every core (most of their pages never written, each read in for
// the first time).
void decode_slots::Finish(const walker& placer, std::array<std::uint32_t, 256>& used) {
  std::array<std::uint32_t, 256> sum{};
  const std::uint32_t* const uses = placer.uses.data();
  table_.SumCounts(&uses, 1, 0, table_.counters(), sum);
  for (std::size_t v = 0; v < 256; ++v) used[v] += sum[v];
  for (std::size_t w = 0; w < walkers_.size(); ++w) {
    if (summed_[w] == 0) SumWalker(w);
    for (std::size_t v = 0; v < 256; ++v) used[v] += sums_[w][v];
  }
  // On one thread the pages go with the buffers.
  if (slots_.size() < 2) return;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (given_back_[s] != slots_[s].at + 1) GiveBack(s);
  }
  for (const buffer& spare : spares_) platform::ReleasePages(spare.get(), room_);
}

}  // namespace decoding
