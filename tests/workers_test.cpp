// workers_test.cpp - the worker threads: every task once, the lowest
// failure rethrown
#include "engine/parallel/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::kThreadCounts;

// Waits until done() holds; false once a deadline far past any wait here
// has passed, so that a fault fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// What a failing task throws: its number.
struct task_failed {
  std::size_t task;
};

// Each test leaves the default thread count.
class Workers : public ::testing::Test {
 protected:
  void TearDown() override { engine::SetThreadCount(0); }
  platform::RecordingToolkit toolkit;
};

// The distinct threads that ran tasks.
class threads_seen {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
  }
  std::size_t size() const { return ids_.size(); }
  bool Has(std::thread::id id) const { return ids_.count(id) > 0; }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
};

TEST_F(Workers, EveryTaskRunsOnceOnAtMostThreadCountWorkers) {
  for (int round = 0; round < 2; ++round) {  // the second on the threads kept
    for (int threads : kThreadCounts) {
      engine::SetThreadCount(threads);
      for (std::size_t tasks : {0u, 1u, 2u, 9u, 200u}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", tasks " + std::to_string(tasks));
        std::vector<std::atomic<int>> runs(tasks);
        threads_seen seen;
        engine::RunParallel(tasks, [&](std::size_t k) {
          runs[k].fetch_add(1);
          seen.Add();
        });
        for (std::size_t k = 0; k < tasks; ++k) ASSERT_EQ(runs[k].load(), 1) << "task " << k;
        EXPECT_LE(seen.size(), std::min(tasks, static_cast<std::size_t>(engine::ThreadCount())));
        EXPECT_FALSE(seen.Has(std::this_thread::get_id())) << "the calling thread only dispatches";
      }
    }
  }
}

// Several tasks fail, the highest first: each waits until every task has
// started, so none is skipped, and a failing one throws only once the next
// failing one above it has thrown.
TEST_F(Workers, TheLowestNumberedFailedTaskIsRethrown) {
  for (int threads : kThreadCounts) {
    engine::SetThreadCount(threads);
    const auto tasks = static_cast<std::size_t>(std::max(engine::ThreadCount(), 2));
    SCOPED_TRACE("threads " + std::to_string(threads));
    if (engine::ThreadCount() == 1) {
      // One worker takes them in order: after the first failure the rest
      // are skipped.
      std::vector<std::size_t> ran;
      try {
        engine::RunParallel(4, [&](std::size_t k) {
          ran.push_back(k);
          if (k == 1 || k == 3) throw task_failed{k};
        });
        ADD_FAILURE() << "nothing rethrown";
      } catch (const task_failed& e) {
        EXPECT_EQ(e.task, 1u);
      }
      EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
      continue;
    }
    auto fails = [&](std::size_t k) { return k % 2 == 1 || k == tasks - 1; };
    std::atomic<std::size_t> started{0};
    std::vector<std::atomic<bool>> threw(tasks);
    try {
      engine::RunParallel(tasks, [&](std::size_t k) {
        started.fetch_add(1);
        if (!WaitFor([&] { return started.load() == tasks; })) throw std::runtime_error("not every task started");
        if (!fails(k)) return;
        std::size_t above = k + 1;
        while (above < tasks && !fails(above)) ++above;
        if (above < tasks && !WaitFor([&] { return threw[above].load(); })) throw std::runtime_error("no throw above");
        threw[k].store(true);
        throw task_failed{k};
      });
      ADD_FAILURE() << "nothing rethrown";
    } catch (const task_failed& e) {
      EXPECT_EQ(e.task, 1u);
    }
    for (std::size_t k = 0; k < tasks; ++k) EXPECT_EQ(threw[k].load(), fails(k)) << "task " << k;
  }
}

}  // namespace
