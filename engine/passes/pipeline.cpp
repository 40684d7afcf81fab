// pipeline.cpp - the chunk pipeline: the threads' loop over reading,
// working, placing and writing chunks, and the plans of the passes
#include "engine/passes/pipeline.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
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

// One run over a pool of threads. Every thread but the writer runs the same
// loop, taking whatever step is ready: write a placed chunk (anywhere), read
// the next chunk and work it, place every worked chunk in order, write in
// turn while no writer has started (so that fewer threads than planned still
// finish). Chunk k's entry is ring_[k % ring_.size()], one a slot: a chunk
// is read only once the chunk a slot count before it is written, so that
// writes side by side never run further ahead of the first one not done
// (on a disk that fills up meanwhile, what they took would shorten the
// prefix left).
class Run {
 public:
  Run(chunk_stages& stages, const pipeline_plan& plan)
      : stages_(stages), plan_(plan), ring_(plan.slots), end_(plan.chunks) {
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

  void Worker(std::size_t w) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (plan_.output == chunk_output::anywhere && TakeWrite(lock)) continue;
      if (TakeWork(w, lock)) continue;
      if (plan_.output == chunk_output::in_turn && !writer_started_ && TakeWrite(lock)) continue;
      // A chunk worked by a thread that has not placed it yet.
      if (!placing_ && placed_ < end_) {
        const entry& next = ring_[placed_ % ring_.size()];
        if (next.chunk == placed_ && next.worked) {
          Place(lock);
          continue;
        }
      }
      // Nothing more to read or place: what is left to write is the
      // writer's, or (anywhere) taken by the workers writing already. Until
      // then a worker waits, to place a chunk whose own worker has not.
      if (next_read_ >= end_ && pending_ == kNone && !reading_ && placed_ >= end_ &&
          (plan_.output != chunk_output::anywhere || next_write_ >= end_)) {
        return;
      }
      work_.wait(lock);
    }
  }

  void Writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    writer_started_ = true;
    for (;;) {
      if (TakeWrite(lock)) continue;
      if (next_write_ >= end_) return;
      write_.wait(lock);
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
    work_.notify_one();
  }

  // Reads the next chunk (or takes the one read first) and works it, then
  // places what is ready; false when there is none to take now.
  bool TakeWork(std::size_t w, std::unique_lock<std::mutex>& lock) {
    std::size_t k;
    if (pending_ != kNone) {
      k = pending_;
      pending_ = kNone;
    } else {
      if (reading_ || free_.empty() || next_read_ >= end_ || next_read_ >= first_held_ + ring_.size()) return false;
      k = next_read_++;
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
      lock.lock();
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
        return true;
      }
      // The next chunk may be read; once none is left, the workers waiting
      // for one leave.
      if (next_read_ >= end_) {
        WakeAll();
      } else {
        work_.notify_one();
      }
    }
    entry& e = ring_[k % ring_.size()];
    const bool settled = placed_ == k;
    lock.unlock();
    Hook(pipeline_step::read, k);
    try {
      stages_.Work(w, e.slot, k, settled);
    } catch (...) {
      lock.lock();
      Fail(k);
      Release(k);
      return true;
    }
    if (calling_thread) Application.PollEvents();
    lock.lock();
    e.worked = true;
    if (armed_hook != nullptr) {
      // Offered for placing: the hook may hold this thread back as if it
      // were not scheduled, and the others place the chunk.
      work_.notify_one();
      lock.unlock();
      Hook(pipeline_step::worked, k);
      lock.lock();
    }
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
        lock.lock();
        Fail(k);
        break;
      }
      Hook(pipeline_step::placed, k);
      lock.lock();
      ++placed_;
      if (placed_ >= end_) WakeAll();
      if (plan_.output == chunk_output::none) {
        next_write_ = placed_;
        Release(k);
      } else if (plan_.output == chunk_output::anywhere) {
        work_.notify_one();
      } else {
        write_.notify_one();
      }
    }
    placing_ = false;
  }

  // Writes the next placed chunk: any thread may (anywhere), or one at a
  // time (in_turn); false when none can be taken now.
  bool TakeWrite(std::unique_lock<std::mutex>& lock) {
    if (next_write_ >= std::min(placed_, end_)) return false;
    if (plan_.output == chunk_output::in_turn && writing_) return false;
    const std::size_t k = next_write_++;
    if (next_write_ >= end_) WakeAll();  // the workers waiting for the end leave
    if (plan_.output == chunk_output::in_turn) writing_ = true;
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
    lock.lock();
    if (plan_.output == chunk_output::in_turn) {
      // A worker that wrote while no writer had started hands on to it.
      writing_ = false;
      write_.notify_one();
    }
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (...) {
        Fail(k);
      }
    }
    Release(k);
    return true;
  }

  chunk_stages& stages_;
  const pipeline_plan& plan_;
  std::mutex mutex_;
  // Each change that lets one more step be taken wakes one thread that may
  // take it; the end of the run wakes all.
  void WakeAll() {
    work_.notify_all();
    write_.notify_all();
  }
  std::condition_variable work_;   // a worker may take a step
  std::condition_variable write_;  // the writer may
  std::vector<entry> ring_;
  std::vector<std::size_t> free_;  // slots holding no chunk
  std::size_t end_;                // the chunks of the run: lowered by an early end or a failure
  std::size_t next_read_ = 0;      // chunks read or being read
  std::size_t first_held_ = 0;     // the first chunk not yet written (released)
  std::size_t pending_ = kNone;    // a chunk read, not yet taken for work
  bool reading_ = false;
  std::size_t placed_ = 0;  // chunks placed, all in order
  bool placing_ = false;
  std::size_t next_write_ = 0;  // chunks taken for writing, in order
  bool writing_ = false;        // a chunk is being written (in_turn: by one thread at a time)
  bool writer_started_ = false;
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
  // A worker goes on past a chunk that waits to be placed; in turn, one
  // more is being written and one waits for it.
  plan.slots = std::min(chunks, 2 * plan.workers + (plan.writer ? 2 : 0));
  return plan;
}

void FitPlan(pipeline_plan& plan, std::size_t slots, std::size_t workers) {
  plan.slots = std::max<std::size_t>(1, std::min(plan.slots, slots));
  plan.workers = std::max<std::size_t>(1, std::min({plan.workers, workers, plan.slots}));
}

bool MapOutput(platform::File& out, std::int64_t from, std::int64_t to, std::size_t threads) {
  if (threads < kMapThreads || to - from < kMapAtLeast || !out.Positional()) return false;
  out.ReadyWrites(from, to);
  return out.WritesMapped();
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
        if (task < plan.workers) {
          run.Worker(task);
        } else {
          run.Writer();
        }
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
