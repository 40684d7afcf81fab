// pipeline.cpp - the chunk pipeline: the threads' loop over reading,
// working, placing and writing chunks, and the plans of the passes
#include "engine/passes/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/parallel/workers.h"
#include "platform/toolkit.h"

namespace engine {

namespace {

// Below this many bytes a mapping costs more than it saves.
constexpr std::int64_t kMapAtLeast = std::int64_t{4} << 20;
// From this many threads on, an output mapped and filled by every worker
// at once is faster than one writer's write() calls, which take turns in
// the kernel on tmpfs. 100 MB of text on tmpfs, packed, in the same
// rounds: mapped against one writer 1.02 times the time on 4 threads, 0.75
// on 8, 0.80 on 15; beside one busy loop per core (and other work on the
// machine), 1.07 on 15. Unpacked, once the workers read the archive side
// by side and copy chunks of 4 MiB (whose copies seldom share a page
// table, whose lock every page's fault takes): 1 GiB of text on 15
// threads, beside others' 3 to 6 busy cores, 0.55 times one writer's time.
constexpr std::size_t kMapThreads = 8;

pipeline_hook* armed_hook = nullptr;

thread_local bool calling_thread = false;

void Hook(pipeline_step step, std::size_t chunk) {
  if (armed_hook != nullptr) (*armed_hook)(step, chunk);
}

// Before a thread with no step to take sleeps, it spins this long: on a
// loaded machine a sleeping thread runs again only once the scheduler comes
// back to it, milliseconds after it was woken, while the step it waits for
// (a slot written, a chunk offered) mostly comes within this. Beside one
// busy loop per core, 100 MiB of text on tmpfs (its output written in turn)
// unpacked 2.2 times as fast as with 50 us spins (2.3 times -T 1 against
// 1.05) and packed 1.7 times as fast; without the loops as fast as
// before, at more processor time.
constexpr auto kSpin = std::chrono::microseconds(500);
// Tries at the run's lock before sleeping on it (each a few pauses): its
// holders keep it for a few lines of bookkeeping.
constexpr int kLockTries = 200;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Written side by side (anywhere), a chunk gives its slot back once it is
// written, so the others may go on past one whose thread the machine holds
// back, by up to this many slot counts; the first chunk not written bounds
// how far they run ahead of it.
constexpr std::size_t kAheadSlots = 4;

// One run over a pool of threads. Every thread runs the same loop, taking
// whichever step is ready, in this order: write the next placed chunk (any
// one of them, anywhere; in turn, the write turn taken by whichever thread
// finds it free, so that no chunk waits for a thread the machine has put
// aside), place every worked chunk in order (whoever finds the next one
// worked), read the next chunk and work it (in order: work it first, once
// the one before it is placed, see pipeline_plan). The one more thread a
// plan with a writer has keeps no state of the pass: it writes, places and
// reads ahead, and never works. A thread waits only when no step is ready, and
// spins a little first (kSpin). Chunk k's entry is ring_[k % ring_.size()]:
// a chunk is read only once the chunk a ring's length before it is written,
// so that writes side by side never run further ahead of the first one not
// done than kAheadSlots slot counts (on a disk that fills up meanwhile,
// what they took would shorten the prefix left); in turn the ring is the
// slots.
class Run {
 public:
  Run(chunk_stages& stages, const pipeline_plan& plan)
      : stages_(stages), plan_(plan),
        ring_(plan.output == chunk_output::anywhere ? kAheadSlots * plan.slots : plan.slots), end_(plan.chunks) {
    for (std::size_t s = plan.slots; s-- > 0;) free_.push_back(s);
  }

  // Chunk 0 read on the calling thread, before any worker runs.
  void ReadFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (end_ == 0) return;
    const std::size_t slot = free_.back();
    free_.pop_back();
    ring_[0] = {0, slot, false};
    next_read_ = 1;
    lock.unlock();
    bool read = false;
    try {
      read = stages_.Read(slot, 0);
    } catch (...) {
      lock.lock();
      Fail(0);
      Release(0);
      return;
    }
    lock.lock();
    if (!read) {
      end_ = 0;
      Release(0);
      return;
    }
    pending_ = 0;
  }

  // A thread's part: worker w's steps, or (w == plan.workers) the steps of
  // the thread that works no chunk.
  void Take(std::size_t w) {
    const bool works = w < plan_.workers;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    Lock(lock);
    for (;;) {
      // In order, the next chunk is worked before anything is written, so
      // that the thread working goes on from chunk to chunk.
      if (works && plan_.in_order && TakeWork(w, lock)) continue;
      if (plan_.output != chunk_output::none && TakeWrite(lock)) continue;
      if (TakePlace(lock)) continue;
      if (works ? TakeWork(w, lock) : TakeRead(lock)) continue;
      if (TakeRetire(lock)) continue;
      // Nothing more to read, place, write or retire: the chunks still in
      // work are their threads' to finish, and their slots theirs to
      // retire. A thread waiting meanwhile may have seen the end still
      // ahead (a chunk read ahead that this one then worked past the end
      // of a failed run, which changed nothing else): it looks again.
      if (next_read_ >= end_ && pending_ == kNone && !reading_ && placed_ >= end_ &&
          (plan_.output == chunk_output::none || next_write_ >= end_) &&
          (!plan_.retire || (free_.empty() && retiring_ == 0))) {
        WakeAll();
        lock.unlock();
        if (works) stages_.Leave(w);
        return;
      }
      Idle(lock);
    }
  }

  // Once every thread has left: the failure of the lowest chunk.
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }
  std::size_t written() const { return plan_.output == chunk_output::none ? placed_ : next_write_; }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct entry {
    std::size_t chunk = kNone;
    std::size_t slot = 0;
    bool worked = false;
  };

  // Takes mutex_, spinning a little before sleeping on it (kLockTries).
  void Lock(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kLockTries; ++i) {
      if (lock.try_lock()) return;
      for (int j = 0; j < 8; ++j) Pause();
    }
    lock.lock();
  }

  // Some step may have become ready, with mutex_ held: one waiting thread
  // is woken to look (the thread that made it looks itself).
  void Changed() {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (sleeping_ > 0) ready_.notify_one();
  }
  // The run's end may have come: every waiting thread looks.
  void WakeAll() {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (sleeping_ > 0) ready_.notify_all();
  }

  // No step is ready, with mutex_ held: spins until another thread changes
  // something or kSpin has passed, then sleeps until one does.
  void Idle(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1; changes_.load(std::memory_order_acquire) == seen; ++i) {
      Pause();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    Lock(lock);
    if (changes_.load(std::memory_order_relaxed) != seen) return;
    ++sleeping_;
    ready_.wait(lock, [&] { return changes_.load(std::memory_order_relaxed) != seen; });
    --sleeping_;
  }

  // Records a failure at chunk, with mutex_ held: the run ends before it.
  void Fail(std::size_t chunk) {
    if (chunk < error_chunk_) {
      error_chunk_ = chunk;
      error_ = std::current_exception();
    }
    end_ = std::min(end_, chunk);
    WakeAll();
  }

  // Frees chunk's slot and entry, with mutex_ held.
  void Release(std::size_t chunk) {
    entry& e = ring_[chunk % ring_.size()];
    assert(e.chunk == chunk);
    free_.push_back(e.slot);
    e.chunk = kNone;
    while (first_held_ < next_read_ && ring_[first_held_ % ring_.size()].chunk != first_held_) ++first_held_;
    Changed();
  }

  // Whether the next chunk may be read now, with mutex_ held: no read going
  // on, a slot free, a chunk left, and the ring not run past the first
  // chunk still held.
  bool CanRead() const {
    return !reading_ && !free_.empty() && next_read_ < end_ && next_read_ < first_held_ + ring_.size();
  }

  // Reads the next chunk into a free slot, unless one read waits for a
  // worker already or none may be read now; with mutex_ held, let go
  // during the read. Returns the chunk read, or kNone (also when the read
  // failed or the input ended, which ends the run there).
  std::size_t ReadNext(std::unique_lock<std::mutex>& lock) {
    if (!CanRead()) return kNone;
    const std::size_t k = next_read_++;
    const std::size_t slot = free_.back();
    free_.pop_back();
    ring_[k % ring_.size()] = {k, slot, false};
    reading_ = true;
    lock.unlock();
    bool read = false;
    std::exception_ptr failed;
    try {
      read = stages_.Read(slot, k);
    } catch (...) {
      failed = std::current_exception();
    }
    Lock(lock);
    reading_ = false;
    if (failed || !read) {
      if (failed) {
        try {
          std::rethrow_exception(failed);
        } catch (...) {
          Fail(k);
        }
      }
      end_ = std::min(end_, k);
      Release(k);
      WakeAll();
      return kNone;
    }
    // The next chunk may be read; once none is left, the threads waiting
    // for one leave.
    if (next_read_ >= end_) {
      WakeAll();
    } else {
      Changed();
    }
    return k;
  }

  // Once the last chunk is read, a slot let go is never taken again: it
  // goes to Retire, outside the lock.
  bool TakeRetire(std::unique_lock<std::mutex>& lock) {
    if (!plan_.retire || next_read_ < end_ || free_.empty()) return false;
    const std::size_t slot = free_.back();
    free_.pop_back();
    ++retiring_;
    lock.unlock();
    stages_.Retire(slot);
    Lock(lock);
    --retiring_;
    return true;
  }

  // The thread that works no chunk: reads the next one ahead for a worker.
  bool TakeRead(std::unique_lock<std::mutex>& lock) {
    if (pending_ != kNone || !CanRead()) return false;
    const std::size_t k = ReadNext(lock);
    if (k != kNone) {
      pending_ = k;
      Changed();
    }
    return true;
  }

  // Reads the next chunk (or takes the one read ahead) and works it, then
  // places what is ready; false when there is none to take now (in order:
  // also while the chunk before it is not placed).
  bool TakeWork(std::size_t w, std::unique_lock<std::mutex>& lock) {
    if (plan_.in_order && (pending_ != kNone ? pending_ : next_read_) != placed_) return false;
    std::size_t k;
    if (pending_ != kNone) {
      k = pending_;
      pending_ = kNone;
    } else {
      if (!CanRead()) return false;
      k = ReadNext(lock);
      if (k == kNone) return true;
    }
    entry& e = ring_[k % ring_.size()];
    const bool settled = placed_ == k;
    lock.unlock();
    Hook(pipeline_step::read, k);
    try {
      stages_.Work(w, e.slot, k, settled);
    } catch (...) {
      Lock(lock);
      Fail(k);
      Release(k);
      return true;
    }
    if (calling_thread) Application.PollEvents();
    Lock(lock);
    e.worked = true;
    if (armed_hook != nullptr) {
      // Offered for placing: the hook may hold this thread back as if it
      // were not scheduled, and the others place the chunk.
      Changed();
      lock.unlock();
      Hook(pipeline_step::worked, k);
      Lock(lock);
    }
    Place(lock);
    return true;
  }

  // A chunk worked by a thread that has not placed it yet.
  bool TakePlace(std::unique_lock<std::mutex>& lock) {
    if (placing_ || placed_ >= end_) return false;
    const entry& next = ring_[placed_ % ring_.size()];
    if (next.chunk != placed_ || !next.worked) return false;
    Place(lock);
    return true;
  }

  // Places every worked chunk in order, unless another thread is placing
  // (it sees what this one marked worked before it stops).
  void Place(std::unique_lock<std::mutex>& lock) {
    if (placing_) return;
    placing_ = true;
    while (placed_ < end_) {
      const std::size_t k = placed_;
      entry& e = ring_[k % ring_.size()];
      if (e.chunk != k || !e.worked) break;
      lock.unlock();
      try {
        stages_.Place(e.slot, k);
      } catch (...) {
        Lock(lock);
        Fail(k);
        break;
      }
      Hook(pipeline_step::placed, k);
      Lock(lock);
      ++placed_;
      if (placed_ >= end_) WakeAll();
      if (plan_.output == chunk_output::none) {
        next_write_ = placed_;
        Release(k);
      } else if (plan_.output == chunk_output::anywhere || writing_ || plan_.in_order) {
        // Written side by side: another thread may write it. In turn, the
        // thread writing takes it on; else this one, next. In order, a
        // worker waiting for it may work the next chunk.
        Changed();
      }
    }
    placing_ = false;
  }

  // Writes the next placed chunk: any thread may (anywhere), or whichever
  // holds the write turn (in_turn), which it lets go after each chunk and
  // takes again while more are placed; false when none can be taken now.
  bool TakeWrite(std::unique_lock<std::mutex>& lock) {
    if (next_write_ >= std::min(placed_, end_)) return false;
    const bool in_turn = plan_.output == chunk_output::in_turn;
    if (in_turn && writing_) return false;
    const std::size_t k = next_write_++;
    if (next_write_ >= end_) WakeAll();  // the threads waiting for the end leave
    if (in_turn) writing_ = true;
    const entry& e = ring_[k % ring_.size()];
    lock.unlock();
    Hook(pipeline_step::write, k);
    std::exception_ptr failed;
    try {
      stages_.Write(e.slot, k);
    } catch (...) {
      failed = std::current_exception();
    }
    if (calling_thread) Application.PollEvents();
    Lock(lock);
    if (in_turn) writing_ = false;
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (...) {
        Fail(k);
      }
    }
    Release(k);
    if (armed_hook != nullptr && !failed) {
      // The turn let go: the hook may hold this thread back, and the
      // others write the chunks after it.
      lock.unlock();
      Hook(pipeline_step::written, k);
      Lock(lock);
    }
    return true;
  }

  chunk_stages& stages_;
  const pipeline_plan& plan_;
  std::mutex mutex_;
  std::condition_variable ready_;          // a step may be ready: for threads in Idle
  std::atomic<std::uint64_t> changes_{0};  // changed under mutex_ whenever a step may have become ready
  std::size_t sleeping_ = 0;               // threads waiting on ready_
  std::vector<entry> ring_;
  std::vector<std::size_t> free_;  // slots holding no chunk
  std::size_t end_;                // the chunks of the run: lowered by an early end or a failure
  std::size_t next_read_ = 0;      // chunks read or being read
  std::size_t first_held_ = 0;     // the first chunk not yet written (released)
  std::size_t pending_ = kNone;    // a chunk read, not yet taken for work
  bool reading_ = false;
  std::size_t retiring_ = 0;  // Retire calls in progress
  std::size_t placed_ = 0;  // chunks placed, all in order
  bool placing_ = false;
  std::size_t next_write_ = 0;  // chunks taken for writing, in order
  bool writing_ = false;        // in_turn: a thread holds the write turn
  std::size_t error_chunk_ = kNone;
  std::exception_ptr error_;
};

// Every chunk's stages in turn on the calling thread.
std::size_t RunAlone(chunk_stages& stages, const pipeline_plan& plan) {
  std::size_t k = 0;
  for (; k < plan.chunks; ++k) {
    if (!stages.Read(0, k)) break;
    Hook(pipeline_step::read, k);
    stages.Work(0, 0, k, true);
    Hook(pipeline_step::worked, k);
    stages.Place(0, k);
    Hook(pipeline_step::placed, k);
    if (plan.output != chunk_output::none) {
      Hook(pipeline_step::write, k);
      stages.Write(0, k);
    }
    Application.PollEvents();
  }
  return k;
}

// Marks the calling thread for the scope of a run.
struct calling_scope {
  calling_scope() { calling_thread = true; }
  ~calling_scope() { calling_thread = false; }
};

}  // namespace

pipeline_plan PlanPipeline(std::size_t threads, std::size_t chunks, chunk_output output, std::size_t most) {
  pipeline_plan plan;
  plan.chunks = chunks;
  plan.output = output;
  plan.alone = threads <= 1 || chunks <= 1;
  if (plan.alone) return plan;
  plan.writer = output == chunk_output::in_turn;
  const std::size_t workers = plan.writer ? threads - 1 : threads;
  plan.workers = std::max<std::size_t>(1, std::min({workers, most, chunks}));
  // The workers go on past a chunk that waits to be placed, or whose
  // worker the machine holds back, by more than one chunk each; in turn,
  // a few more wait to be written. Where nothing is placed in order (none),
  // the slots hold nothing of the pass's: every chunk may be in work.
  plan.slots = output == chunk_output::none ? chunks
                                            : std::min(chunks, 2 * plan.workers + 8 + (plan.writer ? 4 : 0));
  return plan;
}

void FitPlan(pipeline_plan& plan, std::size_t slots, std::size_t workers) {
  plan.slots = std::max<std::size_t>(1, std::min(plan.slots, slots));
  plan.workers = std::max<std::size_t>(1, std::min({plan.workers, workers, plan.slots}));
}

bool MayMapOutput(bool mappable, std::int64_t bytes, std::size_t threads) {
  return mappable && threads >= kMapThreads && bytes >= kMapAtLeast;
}

bool MapOutput(platform::File& out, std::int64_t from, std::int64_t to, std::size_t threads) {
  if (!MayMapOutput(out.Positional(), to - from, threads)) return false;
  out.ReadyWrites(from, to);
  return out.WritesMapped();
}

std::int64_t written_prefix::Kept() const {
  std::size_t k = 0;
  while (k < done_.size() && done_[k] != 0) ++k;
  std::int64_t kept = k == 0 ? 0 : ends_[k - 1];
  if (k < done_.size()) kept += part_[k];
  return kept;
}

void written_prefix::EndWrites(platform::File& out, std::int64_t base) const noexcept {
  try {
    out.EndWrites(base + Kept());
  } catch (...) {
  }
}

aligned_writes::aligned_writes(platform::File& out, std::size_t most)
    : out_(out),
      most_(most),
      at_(out.Positional() ? static_cast<std::uint64_t>(out.Position()) : 0),
      held_(new (std::nothrow) std::uint8_t[kAlign]) {
  assert(most % kAlign == 0 && most > 0 && most <= INT32_MAX);
}

void aligned_writes::Write(const std::uint8_t* data, std::size_t length) { Write(data, length, nullptr); }

void aligned_writes::WriteWithRoom(std::uint8_t* data, std::size_t length) { Write(data, length, data); }

void aligned_writes::Write(const std::uint8_t* data, std::size_t length, std::uint8_t* room_end) {
  if (!held_) {
    Put(data, length);
    at_ += length;
    return;
  }
  const std::uint64_t end = at_ + held_bytes_ + length;
  const std::uint64_t cut = end - end % kAlign;
  if (cut <= at_ + held_bytes_) {
    std::memcpy(held_.get() + held_bytes_, data, length);
    held_bytes_ += length;
    return;
  }
  if (room_end != nullptr) {
    // What is held goes just before data.
    std::uint8_t* const from = room_end - held_bytes_;
    std::memcpy(from, held_.get(), held_bytes_);
    data = from;
    length += held_bytes_;
    held_bytes_ = 0;
  } else if (held_bytes_ > 0) {
    // What is held, filled up to the first multiple of kAlign after it.
    // Held bytes that a failed write may have taken in part are no longer
    // held.
    const auto fill = static_cast<std::size_t>(kAlign - at_ % kAlign) - held_bytes_;
    std::memcpy(held_.get() + held_bytes_, data, fill);
    data += fill;
    length -= fill;
    const std::size_t held = held_bytes_ + fill;
    held_bytes_ = 0;
    Put(held_.get(), held);
    at_ += held;
  }
  const auto whole = static_cast<std::size_t>(cut - at_);
  Put(data, whole);
  at_ = cut;
  held_bytes_ = length - whole;
  std::memcpy(held_.get(), data + whole, held_bytes_);
}

void aligned_writes::Write(const platform::write_piece* pieces, std::size_t count) {
  if (!held_ || count > kMostPieces) {
    for (std::size_t k = 0; k < count; ++k) Write(static_cast<const std::uint8_t*>(pieces[k].data), pieces[k].length);
    return;
  }
  // What is held, then the pieces: the bytes up to the last multiple of
  // kAlign written, the rest held.
  platform::write_piece all[kMostPieces + 1];
  std::size_t n = 0;
  std::size_t length = 0;
  const std::size_t held = held_bytes_;
  if (held > 0) all[n++] = {held_.get(), held};
  for (std::size_t k = 0; k < count; ++k) {
    all[n++] = pieces[k];
    length += pieces[k].length;
  }
  const std::uint64_t end = at_ + held + length;
  const std::uint64_t cut = end - end % kAlign;
  std::size_t written = 0;
  if (cut > at_) {
    // Then every byte held is written (they never reach past the first
    // multiple of kAlign after at_), and those that a failed write may
    // have taken in part are no longer held.
    written = static_cast<std::size_t>(cut - at_);
    held_bytes_ = 0;
    PutGathered(all, written);
  }
  // The pieces' bytes past what was written.
  std::size_t skip = written > held ? written - held : 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = std::min(skip, pieces[k].length);
    skip -= from;
    std::memcpy(held_.get() + held_bytes_, static_cast<const std::uint8_t*>(pieces[k].data) + from,
                pieces[k].length - from);
    held_bytes_ += pieces[k].length - from;
  }
}

void aligned_writes::PutGathered(const platform::write_piece* pieces, std::size_t length) {
  std::size_t k = 0;     // the piece the next write starts in
  std::size_t from = 0;  // and where in it
  while (length > 0) {
    std::size_t n = std::min(length, most_);
    if (n < length) n -= static_cast<std::size_t>((at_ + n) % kAlign);
    platform::write_piece part[kMostPieces + 1];
    std::size_t parts = 0;
    for (std::size_t left = n; left > 0;) {
      const std::size_t take = std::min(left, pieces[k].length - from);
      part[parts++] = {static_cast<const std::uint8_t*>(pieces[k].data) + from, take};
      left -= take;
      from += take;
      if (from == pieces[k].length) ++k, from = 0;
    }
    out_.WriteGather(part, parts);
    at_ += n;
    length -= n;
  }
}

void aligned_writes::WriteHeld() {
  const std::size_t held = held_bytes_;
  held_bytes_ = 0;
  Put(held_.get(), held);
  at_ += held;
}

void aligned_writes::Put(const std::uint8_t* data, std::size_t length) {
  std::uint64_t at = at_;
  for (std::size_t from = 0; from < length;) {
    const std::size_t n = std::min(length - from, static_cast<std::size_t>(most_ - at % most_));
    out_.Write(data + from, static_cast<std::int32_t>(n));
    from += n;
    at += n;
  }
}

std::size_t RunPipeline(chunk_stages& stages, const pipeline_plan& plan, const std::function<bool()>& meanwhile) {
  const calling_scope scope;
  if (plan.alone) {
    if (meanwhile) {
      while (meanwhile()) Application.PollEvents();
    }
    return RunAlone(stages, plan);
  }
  Run run(stages, plan);
  run.ReadFirst();
  const std::size_t tasks = plan.workers + (plan.writer ? 1 : 0);
  RunParallel(
      tasks,
      [&](std::size_t task) {
        run.Take(task);
      },
      meanwhile);
  run.Rethrow();
  return run.written();
}

void SetPipelineHook(pipeline_hook hook) {
  static pipeline_hook held;
  held = std::move(hook);
  armed_hook = held ? &held : nullptr;
}

bool OnCallingThread() { return calling_thread; }

}  // namespace engine
