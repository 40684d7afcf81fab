// workers.cpp - a pool of worker threads kept between calls: tasks taken in
// order by each worker
#include "engine/parallel/workers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/toolkit.h"

namespace engine {

namespace {

int requested_threads = 0;

// Thread starts that may still succeed (FailThreadStartsAfter); negative:
// every one.
std::atomic<int> starts_left{-1};

// A worker's stack. The tasks keep their buffers on the heap: the deepest
// stack one used, measured over the tests here, was under 10 KiB, with
// AddressSanitizer too. At the default of 8 MiB a thread the workers of
// every core would not fit in an address space of 64 MiB.
constexpr std::size_t kWorkerStack = 1024 * 1024;

// The thread is running a task of a call.
thread_local bool in_task = false;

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

// One call of RunParallel: its tasks, taken in order by every thread that
// works on it, and what they threw.
struct call {
  call(std::size_t count, const std::function<void(std::size_t)>& work) : tasks(count), task(work), errors(count) {}

  const std::size_t tasks;
  const std::function<void(std::size_t)>& task;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};  // a task threw: the rest are skipped
  std::vector<std::exception_ptr> errors;
  std::exception_ptr meanwhile_error;
};

// A thread's part of a call: tasks in order until none is left or one
// failed, dispatching events after each when dispatch is set (the calling
// thread without workers).
void TakeTasks(call& c, bool dispatch) {
  for (;;) {
    const std::size_t i = c.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= c.tasks || c.failed.load(std::memory_order_relaxed)) return;
    in_task = true;
    try {
      c.task(i);
    } catch (...) {
      c.errors[i] = std::current_exception();
      c.failed.store(true, std::memory_order_relaxed);
    }
    in_task = false;
    if (dispatch) Application.PollEvents();
  }
}

// The calling thread's part, with lock held on the mutex that guards
// running: meanwhile's steps while it asks for more, then waits until running
// is 0, dispatching events after every step and at least every 2 ms, well
// inside the window's 20 ms budget between dispatches.
void WaitDispatching(call& c, const std::function<bool()>& meanwhile, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& done, const std::size_t& running) {
  bool more = static_cast<bool>(meanwhile);
  while (running != 0 || more) {
    lock.unlock();
    if (more) {
      try {
        more = meanwhile();
      } catch (...) {
        c.meanwhile_error = std::current_exception();
        more = false;
      }
    }
    Application.PollEvents();
    lock.lock();
    if (!more && running != 0) done.wait_for(lock, std::chrono::milliseconds(2));
  }
}

// A call on the calling thread alone: meanwhile to its end, then the tasks
// in order.
void RunHere(call& c, const std::function<bool()>& meanwhile) {
  std::mutex mutex;
  std::condition_variable done;
  const std::size_t running = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    WaitDispatching(c, meanwhile, lock, done, running);
  }
  TakeTasks(c, true);
}

// Once every thread has left the call: meanwhile's exception, else the
// lowest-numbered task's.
void RethrowFirst(const call& c) {
  if (c.meanwhile_error) std::rethrow_exception(c.meanwhile_error);
  for (const std::exception_ptr& error : c.errors) {
    if (error) std::rethrow_exception(error);
  }
}

// Whether one more thread start may succeed, counting it.
bool MayStartThread() {
  int left = starts_left.load(std::memory_order_relaxed);
  while (left > 0 && !starts_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left != 0;
}

// Threads kept waiting between calls, so that a call costs a wake-up, not
// the start of a thread. One call at a time uses it.
class Pool {
 public:
  // The pool of this process. Never destroyed: its threads wait until the
  // process ends. Before a fork its threads end, so that the child starts
  // from one thread as it would without the pool; a child forked during a
  // call has none of its parent's threads and gets a pool of its own.
  static Pool& Get() {
    std::lock_guard<std::mutex> lock(instance_mutex_);
    if (instance_ == nullptr || instance_->pid_ != ::getpid()) {
      // A parent's pool is left as it is: its threads are not this process's.
      instance_ = new Pool;
      static const int registered = ::pthread_atfork(BeforeFork, nullptr, nullptr);
      static_cast<void>(registered);
    }
    return *instance_;
  }

  // Held by the call using the pool.
  std::mutex& busy() { return busy_; }

  // Runs the call on the pool's threads, starting those it lacks (which
  // take part once all are started, see StartThreads); on the calling
  // thread alone when there are none and none can be started.
  void Run(call& c, const std::function<bool()>& meanwhile) {
    const std::size_t wanted = std::min<std::size_t>(c.tasks, static_cast<std::size_t>(ThreadCount()));
    std::size_t workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers = std::min(wanted, threads_.size());
      call_ = &c;
      wanted_ = workers;
      joined_ = 0;
      running_ = workers;
      ++generation_;
    }
    if (workers > 0) wake_.notify_all();
    workers += StartThreads(wanted);
    if (workers == 0) {
      call_ = nullptr;
      RunHere(c, meanwhile);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    WaitDispatching(c, meanwhile, lock, done_, running_);
    call_ = nullptr;
  }

  // Ends the pool's threads; the caller holds busy().
  void StopThreads() {
    {
      std::lock_guard<std::mutex> state(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (const pthread_t thread : threads_) ::pthread_join(thread, nullptr);
    threads_.clear();
    stop_ = false;
  }

 private:
  Pool() : pid_(::getpid()) {}

  // Ends the threads of the process's pool unless a call is using it.
  static void BeforeFork() {
    std::lock_guard<std::mutex> lock(instance_mutex_);
    Pool* const pool = instance_;
    if (pool == nullptr || pool->pid_ != ::getpid() || !pool->busy_.try_lock()) return;
    pool->StopThreads();
    pool->busy_.unlock();
  }

  // Starts threads until there are count or one cannot be started, each
  // counted in the call in progress (if any) before it starts, so that it
  // takes part in it; returns how many it started. The new threads take
  // part once the last is started (15 starts take 0.5 ms): one that worked
  // at once was often put on this thread's processor and held it off for a
  // tick of 4 ms, and the starts after it with it (beside others' load of 5
  // to 9 cores, the first call's workers of a 100 MiB pack on 15 threads
  // began 1, 6, 10 and 12 ms into a count of 12 ms). Each starts with the
  // calling thread's signals held back, and the calling thread's mask is as
  // it was afterwards.
  std::size_t StartThreads(std::size_t count) {
    if (threads_.size() >= count) return 0;
    try {
      threads_.reserve(count);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return 0;
    ::pthread_attr_setstacksize(&attributes, kWorkerStack);
    // The interrupts are held back from every worker, so that they reach
    // the calling thread, whose handlers know what the operation is writing.
    const sigset_t held = platform::InterruptSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    std::size_t started = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starting_ = true;
    }
    while (threads_.size() < count && MayStartThread()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wanted_;
        ++running_;
      }
      pthread_t thread;
      if (::pthread_create(&thread, &attributes, Start, this) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        --wanted_;
        --running_;
        break;
      }
      threads_.push_back(thread);
      ++started;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starting_ = false;
    }
    wake_.notify_all();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
    return started;
  }

  static void* Start(void* pool) {
    static_cast<Pool*>(pool)->Work();
    return nullptr;
  }

  // A worker: waits for each call after the one it has seen, and takes part
  // in it while the call wants more workers.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread is started for the call in progress, which counts on it and
    // so cannot end before it has taken part: the call seen last is the one
    // before.
    std::uint64_t seen = generation_ - 1;
    wake_.wait(lock, [&] { return !starting_ || stop_; });
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen || stop_; });
      if (stop_) return;
      seen = generation_;
      if (joined_ >= wanted_) continue;
      ++joined_;
      call& c = *call_;
      lock.unlock();
      TakeTasks(c, false);
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  static inline std::mutex instance_mutex_;
  static inline Pool* instance_ = nullptr;
  const pid_t pid_;
  std::vector<pthread_t> threads_;  // touched by the call holding busy_ only
  bool stop_ = false;               // set, under mutex_, to end the threads
  bool starting_ = false;           // set, under mutex_, while threads are started: the new ones wait
  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a new call
  std::condition_variable done_;  // the last worker of a call ended
  // The call in progress, set under mutex_.
  std::uint64_t generation_ = 0;
  call* call_ = nullptr;
  std::size_t wanted_ = 0;   // workers it takes
  std::size_t joined_ = 0;   // workers that took part so far
  std::size_t running_ = 0;  // workers not yet done with it
};

}  // namespace

void SetThreadCount(int count) { requested_threads = count < 0 ? 0 : count; }

int ThreadCount() { return requested_threads > 0 ? requested_threads : CoresAvailable(); }

int IdleProcessors() {
  const int threads = ThreadCount();
  // "0.50 0.40 0.30 3/512 1234": the fourth field's first number counts
  // the threads running or runnable, this one among them.
  char text[128];
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return threads;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return threads;
  text[got] = '\0';
  const char* at = text;
  for (int field = 0; field < 3 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  if (at == nullptr) return threads;
  char* end = nullptr;
  const long runnable = std::strtol(at, &end, 10);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (end == at || *end != '/' || runnable < 1 || processors < 1) return threads;
  return static_cast<int>(std::clamp<long>(processors - (runnable - 1), 0, threads));
}

void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  RunParallel(tasks, task, nullptr);
}

void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task,
                 const std::function<bool()>& meanwhile) {
  // A task calling in would wait for the pool its own call holds.
  assert(!in_task && "a task never calls RunParallel");
  call c(tasks, task);
  if (tasks == 0) {
    RunHere(c, meanwhile);
  } else {
    Pool& pool = Pool::Get();
    std::lock_guard<std::mutex> hold(pool.busy());
    pool.Run(c, meanwhile);
  }
  RethrowFirst(c);
}

void FailThreadStartsAfter(int starts) {
  Pool& pool = Pool::Get();
  std::lock_guard<std::mutex> hold(pool.busy());
  pool.StopThreads();
  starts_left.store(starts < 0 ? -1 : starts, std::memory_order_relaxed);
}

}  // namespace engine
