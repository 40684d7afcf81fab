// workers.cpp - a pool started per call: tasks taken in order by each worker
#include "engine/parallel/workers.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/toolkit.h"

namespace engine {

namespace {

int requested_threads = 0;

int CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

void SetThreadCount(int count) { requested_threads = count < 0 ? 0 : count; }

int ThreadCount() { return requested_threads > 0 ? requested_threads : CoresAvailable(); }

void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  RunParallel(tasks, task, nullptr);
}

void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task,
                 const std::function<bool()>& meanwhile) {
  bool more = static_cast<bool>(meanwhile);
  std::exception_ptr meanwhile_error;
  auto step = [&] {
    try {
      more = meanwhile();
    } catch (...) {
      meanwhile_error = std::current_exception();
      more = false;
    }
    Application.PollEvents();
  };
  if (tasks == 0) {
    while (more) step();
    if (meanwhile_error) std::rethrow_exception(meanwhile_error);
    return;
  }
  const std::size_t workers = std::min<std::size_t>(tasks, static_cast<std::size_t>(ThreadCount()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(tasks);
  std::mutex mutex;
  std::condition_variable done_cv;
  std::size_t running = workers;

  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= tasks || failed.load(std::memory_order_relaxed)) break;
      try {
        task(i);
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) done_cv.notify_one();
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running != 0 || more) {
      if (more) {
        lock.unlock();
        step();
        lock.lock();
        continue;
      }
      // Well inside the window's 20 ms budget between dispatches.
      done_cv.wait_for(lock, std::chrono::milliseconds(2));
      lock.unlock();
      Application.PollEvents();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  if (meanwhile_error) std::rethrow_exception(meanwhile_error);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace engine
