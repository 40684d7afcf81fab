// workers.h - worker threads for the passes over a file, with the calling
// thread left free to dispatch the window's events
#pragma once

#include <cstddef>
#include <functional>

namespace engine {

// How many threads packing and unpacking may use: 0 means every core the
// process may run on (the default), 1 the single-threaded engine.
void SetThreadCount(int count);
// The count in effect, resolved: 1 or more.
int ThreadCount();
// The machine's processors that no thread runs or waits to run on right
// now, the calling one aside (from the system's count of runnable threads),
// at most ThreadCount(); ThreadCount() where that count cannot be read.
int IdleProcessors();

// Runs task(0), task(1), ..., task(tasks - 1), each exactly once, on up to
// ThreadCount() worker threads, and returns when all have ended. Meanwhile
// the calling thread keeps dispatching events (Application.ProcessMessages),
// so the tasks themselves must not pump, show messages or touch the engine's
// globals. If tasks throw, the exception of the lowest-numbered failed task
// is rethrown once all have ended; tasks not yet started are then skipped.
// The worker threads are kept between calls and woken for each. They block
// SIGINT, SIGTERM, SIGHUP and SIGQUIT from their start, so that those reach
// the calling thread, and they end before the process forks. Where threads
// cannot be started (a limit on the process's threads or address space),
// the call goes on with those there are; with none, the calling thread runs
// meanwhile to its end and then the tasks in order, dispatching between
// them. Calls are made one at a time, from the thread that dispatches the
// events; a task never calls RunParallel.
void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task);
// The same, and meanwhile the calling thread calls meanwhile() between its
// dispatches, each call a short piece of work on what the tasks do not
// touch, until it returns false; returns when that and the tasks are done.
// meanwhile must not wait for the tasks: without worker threads it runs to
// its end before the first of them. An exception from meanwhile ends its
// calls and is rethrown, before any of the tasks', once the tasks have ended.
void RunParallel(std::size_t tasks, const std::function<void(std::size_t)>& task,
                 const std::function<bool()>& meanwhile);

// For tests: ends the threads kept between calls, then lets the next starts
// thread starts succeed and fails every one after, as a process that may
// make no more threads; a negative count lets every start succeed again.
// Not during a call.
void FailThreadStartsAfter(int starts);

}  // namespace engine
