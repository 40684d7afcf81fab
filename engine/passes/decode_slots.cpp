// decode_slots.cpp - the decode pass's slots, workers' states and spare
// outputs, from their making to their pages given back
#include "engine/passes/decode_slots.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/parallel/workers.h"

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
      given_back_.assign(slots_.size(), 0);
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
  given_back_.assign(slots_.size(), 0);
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

// A walk a task, side by side on the workers' threads, each worker's
// counters and scratch given back once summed. Freed one slot after
// another, 13 slots of 4 MiB (25 MB of them used) took 3.5 to 7.5 ms on a
// busy machine; the counters, summed on one thread, 0.7 to 0.8 ms of 100
// MiB of text on every core (most of their pages never written, each read
// in for the first time), and their pages left to the unmapping of the
// run's pages 0.3 ms more.
void decode_slots::Finish(std::size_t threads, const walker& placer, std::array<std::uint32_t, 256>& used) {
  // The walks' counters: the placer's, then each worker's. On one thread
  // the pages go with the buffers.
  const std::size_t walks = 1 + walkers_.size();
  const std::size_t slots = slots_.size() < 2 ? 0 : slots_.size();
  const std::size_t spares = slots == 0 ? 0 : spares_.size();
  std::vector<std::array<std::uint32_t, 256>> sums(walks, std::array<std::uint32_t, 256>{});
  const auto item = [&](std::size_t t) {
    if (t < walks) {
      // A walk's counters summed, then (a worker's, cut from the run's
      // pages) given back with its scratch.
      const walker& w = t == 0 ? placer : walkers_[t - 1];
      const std::uint32_t* const uses = w.uses.data();
      table_.SumCounts(&uses, 1, 0, table_.counters(), sums[t]);
      if (slots != 0 && w.scratch != nullptr) {
        platform::ReleasePages(w.scratch, walker::Room(table_.entries()));
      }
      return;
    }
    if (t < walks + slots) {
      if (given_back_[t - walks] != slots_[t - walks].at + 1) GiveBack(t - walks);
      return;
    }
    platform::ReleasePages(spares_[t - walks - slots].get(), room_);
  };
  // On as many threads as the run took: more would be started for this.
  const std::size_t items = walks + slots + spares;
  const std::size_t tasks = std::min(items, threads);
  if (tasks > 1) {
    engine::RunParallel(tasks, [&](std::size_t t) {
      for (std::size_t i = t; i < items; i += tasks) item(i);
    });
  } else {
    for (std::size_t i = 0; i < items; ++i) item(i);
  }
  for (const auto& walk : sums) {
    for (std::size_t v = 0; v < 256; ++v) used[v] += walk[v];
  }
}

}  // namespace decoding
