// workers_test.cpp - the worker threads: every task once, the lowest
// failure rethrown, the interrupt signals left to the calling thread, and
// calls that go on when threads cannot be started
#include "engine/parallel/workers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

// AddressSanitizer and ThreadSanitizer reserve far more address space than
// any limit below allows. ThreadSanitizer also runs its own handler first
// and defers the program's: under it the handler of a signal sent to the
// process was seen not to run within a minute.
#if defined(__SANITIZE_THREAD__)
#define HFN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HFN_THREAD_SANITIZER 1
#endif
#endif
#if defined(HFN_THREAD_SANITIZER) || defined(__SANITIZE_ADDRESS__)
#define HFN_HUGE_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HFN_HUGE_ADDRESS_SPACE 1
#endif
#endif

namespace {

using testing_support::bytes;
using testing_support::kThreadCounts;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

// Each test leaves the default thread count and thread starts that succeed.
class Workers : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::FailThreadStartsAfter(-1);
    engine::SetThreadCount(0);
  }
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

// Threads that keep a processor busy are not idle ones, whatever else the
// machine runs; and there are never more idle ones than the threads in
// effect.
TEST_F(Workers, IdleProcessorsLeaveOutBusyThreads) {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(processors, 0);
  for (int threads : kThreadCounts) {
    engine::SetThreadCount(threads);
    const int idle = engine::IdleProcessors();
    EXPECT_GE(idle, 0);
    EXPECT_LE(idle, engine::ThreadCount());
  }
  engine::SetThreadCount(0);
  constexpr int kBusy = 2;
  std::atomic<int> running{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int k = 0; k < kBusy; ++k) {
    busy.emplace_back([&] {
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (running.load() < kBusy) std::this_thread::yield();
  EXPECT_LE(engine::IdleProcessors(), std::max<long>(0, processors - kBusy));
  stop.store(true);
  for (std::thread& t : busy) t.join();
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

// meanwhile runs on the calling thread until it returns false, with workers
// and without; its exception comes before a task's.
TEST_F(Workers, MeanwhileRunsOnTheCallingThreadUntilItReturnsFalse) {
  for (int starts : {-1, 0}) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", starts " + std::to_string(starts));
      engine::SetThreadCount(threads);
      engine::FailThreadStartsAfter(starts);
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> tasks_run{0};
      int steps = 0;
      bool elsewhere = false;
      engine::RunParallel(
          6, [&](std::size_t) { tasks_run.fetch_add(1); },
          [&] {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            return ++steps < 40;
          });
      EXPECT_EQ(steps, 40);
      EXPECT_FALSE(elsewhere);
      EXPECT_EQ(tasks_run.load(), 6);

      bool caught = false;
      try {
        engine::RunParallel(
            3, [](std::size_t k) { throw task_failed{k}; }, []() -> bool { throw std::runtime_error("meanwhile"); });
      } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "meanwhile";
      } catch (const task_failed&) {
      }
      EXPECT_TRUE(caught) << "meanwhile's exception first";
    }
  }
}

// The signals that end the command line reach the thread that knows what it
// writes: no worker, whenever it started, takes them, and the calling
// thread's mask is as it was.
TEST_F(Workers, TheInterruptSignalsAreHeldBackFromEveryWorker) {
  sigset_t interrupts;
  ::sigemptyset(&interrupts);
  for (int s : kInterrupts) ::sigaddset(&interrupts, s);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &interrupts, &before), 0);
  sigset_t caller;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &caller);
  engine::FailThreadStartsAfter(-1);  // every thread started in this test
  for (int round = 0; round < 2; ++round) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      std::atomic<int> open{0};
      engine::RunParallel(static_cast<std::size_t>(2 * engine::ThreadCount()), [&](std::size_t) {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        for (int s : kInterrupts) {
          if (::sigismember(&mask, s) != 1) open.fetch_add(1);
        }
      });
      EXPECT_EQ(open.load(), 0);
      sigset_t after;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
      for (int s = 1; s < NSIG; ++s) ASSERT_EQ(::sigismember(&after, s), ::sigismember(&caller, s)) << "signal " << s;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Set by the handler (lock-free atomics, as a handler may use).
std::atomic<pthread_t> handled_on{};
std::atomic<bool> handled{false};
static_assert(std::atomic<pthread_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void RecordHandlingThread(int) {
  handled_on.store(::pthread_self());
  handled.store(true);
}

// For real: each signal sent to the process while every worker runs is
// handled on the thread that made the call. That thread is not the main
// one, and the main thread holds the signals back: the kernel hands a
// process's signal to its main thread first whenever that may take it.
TEST_F(Workers, AnInterruptSentToTheProcessIsHandledOnTheCallingThread) {
#ifdef HFN_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizer defers signal handlers; the masks are checked above";
#endif
  sigset_t interrupts, before;
  ::sigemptyset(&interrupts);
  for (int s : kInterrupts) ::sigaddset(&interrupts, s);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupts, &before), 0);
  engine::FailThreadStartsAfter(-1);  // the workers start from the calling thread
  for (int threads : kThreadCounts) {
    engine::SetThreadCount(threads);
    for (int s : kInterrupts) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", signal " + std::to_string(s));
      struct sigaction action {}, previous{};
      action.sa_handler = RecordHandlingThread;
      ::sigemptyset(&action.sa_mask);
      ASSERT_EQ(::sigaction(s, &action, &previous), 0);
      handled.store(false);
      std::atomic<bool> seen{true};
      pthread_t calling{};
      std::thread caller([&] {
        calling = ::pthread_self();
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, s);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        engine::RunParallel(static_cast<std::size_t>(engine::ThreadCount()), [&](std::size_t k) {
          if (k == 0) ::kill(::getpid(), s);
          if (!WaitFor([] { return handled.load(); })) seen.store(false);
        });
      });
      caller.join();
      ::sigaction(s, &previous, nullptr);
      ASSERT_TRUE(seen.load()) << "never handled";
      EXPECT_TRUE(::pthread_equal(handled_on.load(), calling)) << "handled on another thread";
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// No thread can be started: the calling thread runs meanwhile to its end,
// then every task in order; tasks may wait for what meanwhile did, as the
// decoder's reader waits for the chunks written. A failure still ends the
// rest.
TEST_F(Workers, WithoutThreadsTheCallingThreadRunsMeanwhileThenTheTasksInOrder) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    engine::SetThreadCount(threads);
    engine::FailThreadStartsAfter(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> order;
    std::atomic<std::size_t> steps{0};
    bool elsewhere = false;
    engine::RunParallel(
        5,
        [&](std::size_t k) {
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
          order.push_back("task " + std::to_string(k));
        },
        [&] {
          order.push_back("meanwhile");
          return steps.fetch_add(1) + 1 < 3;
        });
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(order, (std::vector<std::string>{"meanwhile", "meanwhile", "meanwhile", "task 0", "task 1", "task 2",
                                               "task 3", "task 4"}));

    std::vector<std::size_t> ran;
    try {
      engine::RunParallel(4, [&](std::size_t k) {
        ran.push_back(k);
        if (k >= 2) throw task_failed{k};
      });
      ADD_FAILURE() << "nothing rethrown";
    } catch (const task_failed& e) {
      EXPECT_EQ(e.task, 2u);
    }
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// Only some threads can be started: the call goes on with those, the
// calling thread still only dispatching and running meanwhile; tasks that
// wait for meanwhile's steps are not held up.
TEST_F(Workers, WithFewerThreadsThanWantedTheCallGoesOnWithThose) {
  for (int starts : {1, 2, 5}) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", starts " + std::to_string(starts));
      engine::SetThreadCount(threads);
      engine::FailThreadStartsAfter(starts);
      for (int call = 0; call < 2; ++call) {  // the second with the threads kept
        constexpr std::size_t kTasks = 12;
        std::vector<std::atomic<int>> runs(kTasks);
        std::atomic<std::size_t> steps{0};
        std::atomic<bool> waited{true};
        threads_seen seen;
        engine::RunParallel(
            kTasks,
            [&](std::size_t k) {
              if (!WaitFor([&] { return steps.load() > k; })) waited.store(false);
              runs[k].fetch_add(1);
              seen.Add();
            },
            [&] { return steps.fetch_add(1) + 1 < kTasks + 1; });
        EXPECT_TRUE(waited.load());
        for (std::size_t k = 0; k < kTasks; ++k) ASSERT_EQ(runs[k].load(), 1) << "task " << k;
        EXPECT_LE(seen.size(), static_cast<std::size_t>(std::min(starts, engine::ThreadCount())));
        EXPECT_FALSE(seen.Has(std::this_thread::get_id()));
      }
    }
  }
}

// A file of text-like bytes large enough for every core of a large machine
// in every pass.
bytes Skewed(std::size_t n, unsigned seed) {
  bytes out = RandomBytes(n, seed);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + __builtin_ctz(b | 0x100u) * 3 + b % 3);
  return out;
}

// A process that may have no thread besides its first (user 65534 may run
// one process, as root may not be limited): packing and unpacking at every
// thread count through the engine give the bytes of one thread, with no
// message.
TEST_F(Workers, AProcessThatMayStartNoThreadPacksAndUnpacksTheSameBytes) {
  static constexpr char kUnlimited[] = "a thread started";
  TempDir dir;
  const bytes input = Skewed(40 * 64 * 1024 + 77, 5);
  const std::string path = dir / "in.txt";
  WriteFile(path, input);
  engine::SetThreadCount(1);
  PackFile(path);
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes archive = ReadFile(dir / "in!txt.hfn");
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    WriteFile(path, input);
    ::chmod(path.c_str(), 0666);  // opened for reading and writing by user 65534
    ::unlink((dir / "in!txt.hfn").c_str());
    ::unlink((dir / "in.txt new").c_str());
    std::string why;
    const auto outcome = testing_support::RunUnprivileged(
        [&] {
          const rlimit one{1, 1};
          if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("setrlimit failed");
          pthread_t thread;
          if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
            ::pthread_join(thread, nullptr);
            return std::string(kUnlimited);
          }
          engine::SetThreadCount(threads);
          platform::RecordingToolkit child;
          PackFile(path);
          UnpackFile(dir / "in!txt.hfn");
          return testing_support::Joined(child.messages);
        },
        &why);
    if (!outcome) GTEST_SKIP() << why;
    if (*outcome == kUnlimited) GTEST_SKIP() << "the process limit does not hold here";
    EXPECT_EQ(*outcome, "");
    EXPECT_TRUE(ReadFile(dir / "in!txt.hfn") == archive);
    EXPECT_TRUE(ReadFile(dir / "in.txt new") == input);
  }
}

#ifndef HFN_HUGE_ADDRESS_SPACE
// Runs hfn with args in folder, its address space limited to limit bytes.
testing_support::run_result RunHfnWithin(rlim_t limit, const std::string& folder,
                                         const std::vector<std::string>& args) {
  testing_support::hfn_io io;
  io.address_space = limit;
  return testing_support::RunHfn(folder, args, io);
}
#endif

// For real: an address space of 64 MiB or 120 MiB, where a worker stack of
// the default 8 MiB for every core would not fit, and where 64 threads' or
// 1000 threads' stacks and buffers would not either: threads and memory that
// cannot be had leave fewer workers. Packing and unpacking with every core,
// and with more threads than fit, give the bytes of one thread and succeed.
TEST_F(Workers, EveryCoreFitsInASmallAddressSpace) {
#ifdef HFN_HUGE_ADDRESS_SPACE
  GTEST_SKIP() << "the sanitizer's own address space exceeds the limits";
#else
  // On disk and on tmpfs, where the output is mapped.
  TempDir disk;
  testing_support::SmallDisk tmpfs("96m");
  std::vector<std::string> folders = {disk.path()};
  if (tmpfs.mounted()) folders.push_back(tmpfs.path());
  const bytes input = Skewed(16 * 1000 * 1000, 6);
  for (const std::string& folder : folders) {
    WriteFile(folder + "/in.txt", input);
    const auto reference = RunHfnWithin(RLIM_INFINITY, folder, {"pack", "-q", "-T", "1", "-o", "one.hfn", "in.txt"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const bytes archive = ReadFile(folder + "/one.hfn");
    const struct {
      rlim_t mib;
      const char* threads;
    } cases[] = {{64, "0"}, {120, "0"}, {64, "64"}, {256, "1000"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(folder + ", " + std::to_string(c.mib) + " MiB, -T " + c.threads);
      const rlim_t limit = c.mib * 1024 * 1024;
      const auto packed = RunHfnWithin(limit, folder, {"pack", "-q", "-T", c.threads, "-o", "all.hfn", "in.txt"});
      EXPECT_EQ(packed.status, 0) << packed.err;
      EXPECT_TRUE(ReadFile(folder + "/all.hfn") == archive);
      const auto unpacked = RunHfnWithin(limit, folder, {"unpack", "-q", "-T", c.threads, "-o", "out", "all.hfn"});
      EXPECT_EQ(unpacked.status, 0) << unpacked.err;
      EXPECT_TRUE(ReadFile(folder + "/out") == input);
    }
  }
#endif
}

}  // namespace
