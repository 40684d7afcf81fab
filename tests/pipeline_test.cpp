// pipeline_test.cpp - the chunk pipeline on its own, over a pass of numbers:
// placing and writing in order whatever order the workers finish in, no
// chunk waiting for its own worker, a failure in any stage, an interrupt
#include "engine/passes/pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using engine::chunk_output;
using engine::pipeline_step;

// Longer than any wait of a sound run, even on a loaded machine: a seam
// still waiting then has met a pipeline that waits for the held thread.
constexpr auto kDeadline = std::chrono::seconds(60);

// What a stage of the pass throws.
struct stage_failed : std::runtime_error {
  stage_failed(pipeline_step at, std::size_t k) : std::runtime_error("failed"), step(at), chunk(k) {}
  pipeline_step step;
  std::size_t chunk;
};

// A pass over chunks of numbers: chunk k is the number k, its work is
// k * k, and the placer keeps the sum of the squares so far (the state a
// settled chunk must see). Records the order of every stage.
class numbers final : public engine::chunk_stages {
 public:
  numbers(std::size_t chunks, std::size_t slots) : chunks_(chunks), slot_chunk_(slots), slot_value_(slots) {}

  bool Read(std::size_t slot, std::size_t k) override {
    if (k == fail_at && fail_step == pipeline_step::read) throw stage_failed(pipeline_step::read, k);
    if (k >= chunks_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    read.push_back(k);
    slot_chunk_[slot] = k;
    slot_of_.resize(std::max(slot_of_.size(), k + 1));
    slot_of_[k] = slot;
    return true;
  }
  void Work(std::size_t, std::size_t slot, std::size_t k, bool settled) override {
    if (k == fail_at && fail_step == pipeline_step::worked) throw stage_failed(pipeline_step::worked, k);
    EXPECT_EQ(slot_chunk_[slot], k);
    const int at_once = ++working_;
    for (int most = most_working.load(); at_once > most && !most_working.compare_exchange_weak(most, at_once);) {
    }
    // Settled: every chunk before it is placed, and the placer's state shows it.
    if (settled) {
      EXPECT_EQ(sum_.load(), SquaresBelow(k)) << "chunk " << k;
    } else {
      ++unsettled;
    }
    slot_value_[slot] = static_cast<std::uint64_t>(k) * k;
    --working_;
  }
  void Place(std::size_t slot, std::size_t k) override {
    if (k == fail_at && fail_step == pipeline_step::placed) throw stage_failed(pipeline_step::placed, k);
    EXPECT_EQ(slot_chunk_[slot], k);
    sum_.store(sum_.load() + slot_value_[slot]);
    std::lock_guard<std::mutex> lock(mutex_);
    placed.push_back(k);
    written_changed.notify_all();
  }
  void Write(std::size_t slot, std::size_t k) override {
    if (k == fail_at && fail_step == pipeline_step::write) throw stage_failed(pipeline_step::write, k);
    EXPECT_EQ(slot_chunk_[slot], k);
    std::lock_guard<std::mutex> lock(mutex_);
    written.push_back(k);
    written_changed.notify_all();
  }
  void Retire(std::size_t slot) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    retired.push_back({slot, read.size(), placed.size(), written.size()});
  }
  void Leave(std::size_t worker) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    left.push_back(worker);
  }

  static std::uint64_t SquaresBelow(std::size_t k) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < k; ++i) sum += static_cast<std::uint64_t>(i) * i;
    return sum;
  }
  // Waits until chunk k is written; false at the deadline.
  bool WaitWritten(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_changed.wait_for(lock, kDeadline, [&] {
      return std::find(written.begin(), written.end(), k) != written.end();
    });
  }
  // Waits until n chunks are placed; false at the deadline.
  bool WaitPlaced(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_changed.wait_for(lock, kDeadline, [&] { return placed.size() >= n; });
  }

  std::size_t fail_at = SIZE_MAX;
  pipeline_step fail_step = pipeline_step::read;
  std::vector<std::size_t> read, placed, written;
  // A slot retired, with the chunks read, placed and written by then.
  struct retirement {
    std::size_t slot, read, placed, written;
  };
  std::vector<retirement> retired;
  std::vector<std::size_t> left;  // the workers that left, in order
  std::size_t SlotOf(std::size_t k) const { return slot_of_.at(k); }
  std::atomic<int> most_working{0};  // chunks worked at once, at the most
  std::atomic<int> unsettled{0};     // chunks worked before the one before them was placed

 private:
  const std::size_t chunks_;
  std::atomic<int> working_{0};
  std::vector<std::size_t> slot_chunk_;
  std::vector<std::size_t> slot_of_;  // the slot chunk k was read into
  std::vector<std::uint64_t> slot_value_;
  std::atomic<std::uint64_t> sum_{0};
  std::mutex mutex_;
  std::condition_variable written_changed;
};

std::vector<std::size_t> Iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

class Pipeline : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::SetPipelineHook(nullptr);
    engine::SetThreadCount(0);
    engine::FailThreadStartsAfter(-1);
  }
  platform::RecordingToolkit toolkit;
};

constexpr chunk_output kOutputs[] = {chunk_output::none, chunk_output::in_turn, chunk_output::anywhere};

// Four chunks in work at once, finishing in each of the 24 orders: each is
// placed once, in order, and written once (in order where writes take
// turns), by whichever thread is there.
TEST_F(Pipeline, PlacesInOrderUnderEveryOrderOfCompletion) {
  constexpr std::size_t kChunks = 4;
  std::vector<std::size_t> order = Iota(kChunks);
  do {
    for (const chunk_output output : kOutputs) {
      SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                   std::to_string(order[3]) + ", output " + std::to_string(static_cast<int>(output)));
      // Chunk order[i] finishes its work only once order[0..i) have.
      std::mutex mutex;
      std::condition_variable turn;
      std::size_t finished = 0;
      engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
        if (step != pipeline_step::read) return;
        const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), k) - order.begin());
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(turn.wait_for(lock, kDeadline, [&] { return finished == at; })) << "chunk " << k;
        ++finished;
        turn.notify_all();
      });
      engine::pipeline_plan plan = engine::PlanPipeline(kChunks + 1, kChunks, output, kChunks);
      plan.workers = kChunks;
      plan.slots = kChunks;
      engine::SetThreadCount(static_cast<int>(kChunks + 1));
      numbers pass(kChunks, plan.slots);
      const std::size_t written = engine::RunPipeline(pass, plan);
      EXPECT_EQ(written, kChunks);
      EXPECT_EQ(pass.read, Iota(kChunks));
      EXPECT_EQ(pass.placed, Iota(kChunks));
      std::vector<std::size_t> got = pass.written;
      if (output == chunk_output::anywhere) std::sort(got.begin(), got.end());
      EXPECT_EQ(got, output == chunk_output::none ? std::vector<std::size_t>{} : Iota(kChunks));
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// A worker held back once its chunk is worked, as a thread the machine does
// not schedule: the other workers place that chunk and the ones after it,
// and write them, while it waits. It is held before its work too, until
// the others have worked every chunk the slots let them (or a second has
// passed), so that they are done and waiting when its chunk is offered.
TEST_F(Pipeline, NoChunkWaitsForItsOwnWorker) {
  constexpr std::size_t kChunks = 12;
  for (const chunk_output output : {chunk_output::in_turn, chunk_output::anywhere}) {
    for (std::size_t held = 0; held < 4; ++held) {
      SCOPED_TRACE("held chunk " + std::to_string(held) + ", output " + std::to_string(static_cast<int>(output)));
      engine::SetThreadCount(5);
      engine::pipeline_plan plan = engine::PlanPipeline(5, kChunks, output, 4);
      numbers pass(kChunks, plan.slots);
      std::mutex mutex;
      std::condition_variable worked;
      std::size_t others = 0;  // other chunks worked
      const std::size_t room = std::min(kChunks - held - 1, plan.slots - 1);
      engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
        if (step == pipeline_step::read && k == held) {
          std::unique_lock<std::mutex> lock(mutex);
          worked.wait_for(lock, std::chrono::seconds(1), [&] { return others >= room; });
        } else if (step == pipeline_step::worked && k == held) {
          EXPECT_TRUE(pass.WaitWritten(held + 2)) << "held chunk " << held << ", output "
                                                  << static_cast<int>(output) << ": not placed by another thread";
        } else if (step == pipeline_step::worked) {
          std::lock_guard<std::mutex> lock(mutex);
          ++others;
          worked.notify_all();
        }
      });
      EXPECT_EQ(engine::RunPipeline(pass, plan), kChunks);
      EXPECT_EQ(pass.placed, Iota(kChunks));
    }
  }
}

// The thread that wrote a chunk held back once it has let the write turn
// go, as a thread the machine does not schedule: another takes the turn
// and writes the chunks after it, whichever thread it is (the one more
// thread that works no chunk, or one of two workers or more).
TEST_F(Pipeline, NoChunkWaitsForTheThreadThatWroteTheOneBefore) {
  constexpr std::size_t kChunks = 12;
  for (const int threads : {3, 5}) {
    for (std::size_t held = 0; held < 4; ++held) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", held after chunk " + std::to_string(held));
      engine::SetThreadCount(threads);
      const engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(threads), kChunks,
                                                              chunk_output::in_turn, 4);
      ASSERT_TRUE(plan.writer);
      numbers pass(kChunks, plan.slots);
      engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
        if (step == pipeline_step::written && k == held) {
          EXPECT_TRUE(pass.WaitWritten(held + 2)) << "chunk " << held + 2 << " not written by another thread";
        }
      });
      EXPECT_EQ(engine::RunPipeline(pass, plan), kChunks);
      EXPECT_EQ(pass.written, Iota(kChunks));
    }
  }
}

// The thread holding the write turn held back in a write, as a thread the
// machine does not schedule: nothing after it can be written meanwhile, but
// the others read, work and place every chunk the slots hold.
TEST_F(Pipeline, AHeldWriteLetsTheOthersPlaceAsFarAsTheSlotsGo) {
  constexpr std::size_t kChunks = 40;
  for (std::size_t held = 0; held < 3; ++held) {
    SCOPED_TRACE("held in the write of chunk " + std::to_string(held));
    engine::SetThreadCount(5);
    const engine::pipeline_plan plan = engine::PlanPipeline(5, kChunks, chunk_output::in_turn, 4);
    ASSERT_LT(held + plan.slots, kChunks);
    numbers pass(kChunks, plan.slots);
    engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
      if (step == pipeline_step::write && k == held) {
        EXPECT_TRUE(pass.WaitPlaced(held + plan.slots)) << "placed only as far as chunk " << pass.placed.size();
      }
    });
    EXPECT_EQ(engine::RunPipeline(pass, plan), kChunks);
    EXPECT_EQ(pass.placed, Iota(kChunks));
    EXPECT_EQ(pass.written, Iota(kChunks));
  }
}

// Worked in order: every chunk settled and alone; while a write is held
// back (as a thread the machine does not schedule) the others work and
// place every chunk the slots hold, whichever thread holds it.
TEST_F(Pipeline, InOrderWorksEachChunkSettledAloneWhileAWriteIsHeld) {
  constexpr std::size_t kChunks = 30;
  for (const chunk_output output : {chunk_output::in_turn, chunk_output::anywhere}) {
    for (const int threads : {3, 5}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", output " + std::to_string(static_cast<int>(output)));
      engine::SetThreadCount(threads);
      // Two workers: where one holds the write, the other works.
      engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(threads), kChunks, output, 2);
      ASSERT_EQ(plan.workers, 2u);
      plan.in_order = true;
      ASSERT_LT(plan.slots, kChunks);
      numbers pass(kChunks, plan.slots);
      engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
        if (step == pipeline_step::write && k == 1) {
          EXPECT_TRUE(pass.WaitPlaced(1 + plan.slots)) << "placed only as far as chunk " << pass.placed.size();
        }
      });
      EXPECT_EQ(engine::RunPipeline(pass, plan), kChunks);
      EXPECT_EQ(pass.placed, Iota(kChunks));
      std::vector<std::size_t> got = pass.written;
      if (output == chunk_output::anywhere) std::sort(got.begin(), got.end());
      EXPECT_EQ(got, Iota(kChunks));
      EXPECT_EQ(pass.most_working.load(), 1);
      EXPECT_EQ(pass.unsettled.load(), 0);
    }
  }
}

// A failure at a chunk in any stage ends the run there: it is rethrown,
// every chunk before it is placed and written, none after it is written
// (but where writes go side by side and a write failed);
// on one thread, on several, and where fewer threads start than planned.
TEST_F(Pipeline, AFailureInAnyStageKeepsTheChunksBeforeIt) {
  constexpr std::size_t kChunks = 9;
  const pipeline_step steps[] = {pipeline_step::read, pipeline_step::worked, pipeline_step::placed,
                                 pipeline_step::write};
  for (const int threads : {1, 4}) {
    for (const int starts : {-1, 0, 1}) {
      for (const chunk_output output : kOutputs) {
        for (const pipeline_step step : steps) {
          if (step == pipeline_step::write && output == chunk_output::none) continue;
          for (const std::size_t at : {std::size_t{0}, std::size_t{4}, kChunks - 1}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", starts " + std::to_string(starts) + ", output " +
                         std::to_string(static_cast<int>(output)) + ", step " +
                         std::to_string(static_cast<int>(step)) + ", chunk " + std::to_string(at));
            engine::FailThreadStartsAfter(starts);
            engine::SetThreadCount(threads);
            const engine::pipeline_plan plan =
                engine::PlanPipeline(static_cast<std::size_t>(threads), kChunks, output, 8);
            numbers pass(kChunks, plan.slots);
            pass.fail_at = at;
            pass.fail_step = step;
            try {
              engine::RunPipeline(pass, plan);
              ADD_FAILURE() << "no failure";
            } catch (const stage_failed& e) {
              EXPECT_EQ(e.chunk, at);
              EXPECT_EQ(static_cast<int>(e.step), static_cast<int>(step));
            }
            const std::vector<std::size_t> before = Iota(at);
            std::vector<std::size_t> placed(pass.placed.begin(),
                                            pass.placed.begin() + static_cast<std::ptrdiff_t>(std::min(at, pass.placed.size())));
            EXPECT_EQ(placed, before);
            std::vector<std::size_t> written = pass.written;
            std::sort(written.begin(), written.end());
            if (output == chunk_output::anywhere && step == pipeline_step::write) {
              // Writes side by side: the chunks after the failed one may be
              // written already.
              EXPECT_TRUE(std::includes(written.begin(), written.end(), before.begin(), before.end()));
            } else if (output != chunk_output::none) {
              EXPECT_EQ(written, before);
            }
            if (step != pipeline_step::write) {
              EXPECT_EQ(pass.placed, before);
            }
          }
        }
      }
    }
  }
}

// An input that ends before the chunks planned: the run ends with it.
TEST_F(Pipeline, AnInputThatEndsEarlyEndsTheRun) {
  for (const int threads : {1, 3, 8}) {
    for (const chunk_output output : kOutputs) {
      for (const std::size_t there : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunks " + std::to_string(there));
        engine::SetThreadCount(threads);
        const engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(threads), 20, output, 8);
        numbers pass(there, plan.slots);
        EXPECT_EQ(engine::RunPipeline(pass, plan), there);
        EXPECT_EQ(pass.placed, Iota(there));
      }
    }
  }
}

// Once the last chunk is read, each slot goes to Retire once, when the
// chunk it held is through every stage (as the pass may give its buffers
// back), also where a worker is held back; every worker leaves once.
TEST_F(Pipeline, EverySlotIsRetiredOnceItsLastChunkIsThrough) {
  constexpr std::size_t kChunks = 20;
  for (const chunk_output output : kOutputs) {
    for (const std::size_t held : {SIZE_MAX, std::size_t{0}, std::size_t{13}, kChunks - 1}) {
      engine::SetThreadCount(4);
      engine::pipeline_plan plan = engine::PlanPipeline(4, kChunks, output, 8);
      plan.retire = true;
      numbers pass(kChunks, plan.slots);
      engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
        if (step == pipeline_step::worked && k == held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      EXPECT_EQ(engine::RunPipeline(pass, plan), kChunks);
      engine::SetPipelineHook(nullptr);
      const std::string where = "output " + std::to_string(static_cast<int>(output)) + ", held " + std::to_string(held);
      std::vector<std::size_t> slots;
      for (const auto& r : pass.retired) {
        slots.push_back(r.slot);
        // Nothing is read into it afterwards.
        for (std::size_t j = r.read; j < pass.read.size(); ++j) {
          EXPECT_NE(pass.SlotOf(pass.read[j]), r.slot) << where << ", chunk " << pass.read[j];
        }
        // The last chunk the slot held is placed, and written where there is output.
        std::size_t last = 0;
        for (std::size_t k = 0; k < kChunks; ++k) {
          if (pass.SlotOf(k) == r.slot) last = k + 1;
        }
        EXPECT_GE(r.placed, last) << where << ", slot " << r.slot;
        if (output != chunk_output::none) {
          EXPECT_TRUE(last == 0 || std::find(pass.written.begin(), pass.written.begin() +
                                                 static_cast<std::ptrdiff_t>(r.written), last - 1) !=
                                       pass.written.begin() + static_cast<std::ptrdiff_t>(r.written))
              << where << ", slot " << r.slot;
        }
      }
      std::sort(slots.begin(), slots.end());
      EXPECT_EQ(slots, Iota(plan.slots)) << where;
      std::vector<std::size_t> left = pass.left;
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, Iota(plan.workers)) << where;
    }
  }
}

// The one rule for threads: one thread or one chunk runs alone; the
// writer counts among the threads.
TEST_F(Pipeline, ThreadsCountTheWriter) {
  const struct {
    std::size_t threads, chunks;
    chunk_output output;
    bool alone;
    std::size_t workers;
    bool writer;
  } cases[] = {
      {1, 100, chunk_output::in_turn, true, 1, false},  {4, 1, chunk_output::anywhere, true, 1, false},
      {2, 100, chunk_output::in_turn, false, 1, true},  {2, 100, chunk_output::anywhere, false, 2, false},
      {8, 100, chunk_output::in_turn, false, 6, true},  {8, 3, chunk_output::none, false, 3, false},
  };
  for (const auto& c : cases) {
    const engine::pipeline_plan plan = engine::PlanPipeline(c.threads, c.chunks, c.output, 6);
    EXPECT_EQ(plan.alone, c.alone) << c.threads << " threads, " << c.chunks << " chunks";
    if (c.alone) continue;
    EXPECT_EQ(plan.workers, c.workers) << c.threads << " threads, " << c.chunks << " chunks";
    EXPECT_EQ(plan.writer, c.writer) << c.threads << " threads, " << c.chunks << " chunks";
  }
}

// What a failed run that wrote its chunks side by side keeps: the chunks up
// to the first one not written, whatever was written after it, and what
// reached the file of that one.
TEST(WrittenPrefix, KeepsTheChunksBeforeTheFirstNotWrittenAndWhatReachedTheFileOfIt) {
  // Three chunks, ending at 10, 25 and 40.
  const std::int64_t ends[3] = {10, 25, 40};
  const struct {
    bool written[3];
    std::int64_t part[3];  // of a chunk not written, what reached the file
    std::int64_t kept;
  } cases[] = {
      {{false, false, false}, {0, 0, 0}, 0},  {{false, true, true}, {4, 0, 0}, 4},
      {{true, false, true}, {0, 7, 0}, 17},   {{true, true, false}, {0, 0, 0}, 25},
      {{true, true, true}, {0, 0, 0}, 40},
  };
  for (const auto& c : cases) {
    engine::written_prefix prefix(3);
    for (std::size_t k = 0; k < 3; ++k) {
      prefix.Placed(k, ends[k]);
      if (c.written[k]) {
        prefix.Written(k);
      } else if (c.part[k] != 0) {
        prefix.Failed(k, c.part[k]);
      }
    }
    EXPECT_EQ(prefix.Kept(), c.kept) << c.written[0] << c.written[1] << c.written[2];
  }
}

// Written in turn, the output reaches the file in writes that end at
// multiples of aligned_writes::kAlign in it, wherever the file starts and
// however the pieces are cut, and every byte once what is held is written:
// the pieces given one by one, each with room before it for what is held,
// or gathered (all but the last in one call, then the last).
TEST(AlignedWrites, EveryWriteButTheLastEndsAtAnAlignedPlace) {
  constexpr std::size_t kAlign = engine::aligned_writes::kAlign;
  const struct {
    std::size_t start;                // bytes in the file before the writes
    std::vector<std::size_t> pieces;  // their lengths
  } cases[] = {
      {0, {kAlign}},
      {0, {kAlign - 1, 1, 2 * kAlign + 1}},
      {915, {100, kAlign, 3 * kAlign + 7, 0, 5}},
      {915, {kAlign - 915, 1}},
      {kAlign + 3, {5 << 20, 1}},
      {3, {1, 2, 3}},
  };
  enum class way { one_by_one, with_room, gathered };
  const testing_support::TempDir dir;
  for (const way given_as : {way::one_by_one, way::with_room, way::gathered}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(given_as == way::gathered ? "gathered" : given_as == way::with_room ? "with room" : "one by one");
      const std::string path = dir / "out";
      std::filesystem::remove(path);
      std::size_t total = 0;
      for (const std::size_t n : c.pieces) total += n;
      const testing_support::bytes all = testing_support::RandomBytes(c.start + total, 5);
      platform::File out;
      out.Bind(path);
      out.Create();
      if (c.start > 0) out.Write(all.data(), static_cast<std::int32_t>(c.start));
      {
        engine::aligned_writes writes(out, std::size_t{1} << 20);
        const std::uint64_t before = platform::File::TotalBytesWritten();
        std::size_t given = c.start;
        std::vector<platform::write_piece> pieces;
        for (std::size_t k = 0; k < c.pieces.size(); ++k) {
          const std::size_t n = c.pieces[k];
          if (given_as == way::gathered) {
            pieces.push_back({all.data() + given, n});
            if (k + 2 == c.pieces.size() || k + 1 == c.pieces.size()) {
              writes.Write(pieces.data(), pieces.size());
              pieces.clear();
            }
          } else if (given_as == way::with_room) {
            testing_support::bytes piece(kAlign + n);
            std::copy_n(all.data() + given, n, piece.data() + kAlign);
            writes.WriteWithRoom(piece.data() + kAlign, n);
          } else {
            writes.Write(all.data() + given, n);
          }
          given += n;
          if (!pieces.empty()) continue;
          const std::uint64_t reached = c.start + platform::File::TotalBytesWritten() - before;
          EXPECT_TRUE(reached == c.start || reached % kAlign == 0) << c.start << ": " << reached << " of " << given;
          EXPECT_LT(given - reached, kAlign) << c.start << ": " << reached << " of " << given;
        }
        writes.WriteHeld();
      }
      out.Close();
      EXPECT_EQ(testing_support::ReadFile(path), all) << c.start;
    }
  }
}

// An interrupt while a worker is held back reaches the calling thread,
// whose handler ends the process with 128 + the signal.
TEST_F(Pipeline, AnInterruptEndsTheRunWhileAWorkerIsHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the program's signal handlers";
#endif
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::InstallInterruptCleanup();
    engine::SetThreadCount(4);
    const engine::pipeline_plan plan = engine::PlanPipeline(4, 8, chunk_output::in_turn, 8);
    numbers pass(8, plan.slots);
    const pid_t self = ::getpid();
    engine::SetPipelineHook([&](pipeline_step step, std::size_t k) {
      if (step != pipeline_step::worked || k != 1) return;
      ::kill(self, SIGINT);
      std::this_thread::sleep_for(kDeadline);
    });
    engine::RunPipeline(pass, plan);
    _exit(1);  // the run ended without the interrupt
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
}

}  // namespace
