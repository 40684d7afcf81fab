// pipeline.h - the chunk pipeline every pass over a file runs on: a reader
// in order, workers in any order, a placer in order, a writer; and the rules
// for how many threads a pass takes and when its output is mapped
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace engine {

// Where a pass's chunks go once they are placed.
enum class chunk_output {
  none,      // nowhere (the count): a placed chunk is done
  in_turn,   // written in order, one chunk at a time (a stream, a file whose writes take turns)
  anywhere,  // written at their places, many at once (a mapped output, a sink)
};

// How a run of the pipeline is shared out.
struct pipeline_plan {
  std::size_t chunks = 0;     // the input's chunks at most (Read may end them sooner)
  chunk_output output = chunk_output::none;
  bool alone = true;          // everything on the calling thread, which dispatches between chunks
  std::size_t workers = 1;    // threads that read, work, place and write chunks
  bool writer = false;        // one more thread that writes, places and reads, but works none (in_turn)
  std::size_t slots = 1;      // chunks in work at once, each in a buffer of the pass's
  bool retire = false;        // once the last chunk is read, each slot goes to Retire as it is let go
  // Chunks worked one at a time, in order, each settled (once the one
  // before it is placed); the thread that placed a chunk takes the next
  // first, the others write meanwhile (and work where that thread is held).
  bool in_order = false;
};

// The one rule for the threads of a pass: threads (engine::ThreadCount())
// counts every thread that works, the writer included; a pass of one chunk,
// or on one thread, runs on the calling thread alone. most caps the workers
// (the rest would only wait for the writer). The slots asked for let each
// worker go on past a chunk that waits for the one before it.
pipeline_plan PlanPipeline(std::size_t threads, std::size_t chunks, chunk_output output, std::size_t most);

// Where the pass could not have all the buffers the plan asks for: the plan
// for the slots and the workers' states it has (both at least 1).
void FitPlan(pipeline_plan& plan, std::size_t slots, std::size_t workers);

// Whether a pass, writing bytes [from, to) of out on threads threads,
// writes them through a mapping, every worker copying its own chunks side
// by side, instead of in turn by one writer: readies the mapping
// (platform::File::ReadyWrites) and returns whether it was made. The one
// place that decides it, for the encoder and the decoder alike (see
// pipeline.cpp for the figures).
bool MapOutput(platform::File& out, std::int64_t from, std::int64_t to, std::size_t threads);
// The same rule before the output is made: whether a pass would map about
// bytes written on threads threads into a file whose writes may be mapped
// (platform::File::WritesMappable).
bool MayMapOutput(bool mappable, std::int64_t bytes, std::size_t threads);

// What a failed run leaves in an output its chunks are written into side
// by side (a mapped output): the bytes up to the first chunk not written,
// and what reached the file of that one. The placer records where each
// chunk ends as it places it; the thread that writes a chunk records that
// it did, or how much of it reached the file before its write failed.
class written_prefix {
 public:
  written_prefix() = default;
  explicit written_prefix(std::size_t chunks) : ends_(chunks, 0), done_(chunks, 0), part_(chunks, 0) {}
  // Chunk k ends at byte end of the pass's output.
  void Placed(std::size_t k, std::int64_t end) { ends_[k] = end; }
  // Chunk k is written.
  void Written(std::size_t k) { done_[k] = 1; }
  // Of chunk k, whose write failed, its first length bytes reached the file.
  void Failed(std::size_t k, std::int64_t length) { part_[k] = length; }
  // Once every thread of the run has left: the bytes of the output kept.
  std::int64_t Kept() const;
  // Ends the writes of out, where the pass's output starts at base, after
  // the bytes kept; a failure to do so is dropped, the run's own being the
  // one passed on.
  void EndWrites(platform::File& out, std::int64_t base) const noexcept;

 private:
  std::vector<std::int64_t> ends_;
  std::vector<char> done_;
  std::vector<std::int64_t> part_;
};

// A pass's output written in turn, in writes that end where the file's
// offset is a multiple of kAlign (but for the last): the bytes after the
// last such place are held for the next write. A new file on ext4 is
// written faster so, its page cache taking such writes in larger pages.
class aligned_writes {
 public:
  static constexpr std::size_t kAlign = std::size_t{64} << 10;
  // Writes to out from its position on (a stream: from 0), in writes of
  // at most most bytes (a multiple of kAlign). Where the room for what is
  // held cannot be had, each Write is written as it is.
  aligned_writes(platform::File& out, std::size_t most);
  // Writes the next length bytes at data, but for those held.
  void Write(const std::uint8_t* data, std::size_t length);
  // The same for the count pieces in turn, gathered in as few writes as
  // the bytes take (platform::File::WriteGather).
  void Write(const platform::write_piece* pieces, std::size_t count);
  // The same, where data has kAlign bytes of room before it: the bytes held
  // are moved there, to go out in one write with it.
  void WriteWithRoom(std::uint8_t* data, std::size_t length);
  // Writes what is held: once the writes have ended, or before a failure is
  // passed on.
  void WriteHeld();

 private:
  // The most pieces a Write gathers (more are written one by one).
  static constexpr std::size_t kMostPieces = 16;
  void Write(const std::uint8_t* data, std::size_t length, std::uint8_t* room_end);
  // Writes length bytes at data from the file offset at_ on, in writes
  // that end at multiples of most_ (but for the last).
  void Put(const std::uint8_t* data, std::size_t length);
  // Writes the first length bytes of pieces (at most kMostPieces + 1 of
  // them), in writes of at most most_ bytes that end at multiples of kAlign
  // in the file (but for the last), from at_ on, which moves past them.
  void PutGathered(const platform::write_piece* pieces, std::size_t length);

  platform::File& out_;
  const std::size_t most_;
  std::uint64_t at_ = 0;                  // the file offset of the first byte held
  std::unique_ptr<std::uint8_t[]> held_;  // kAlign bytes
  std::size_t held_bytes_ = 0;            // less than kAlign
};

// What a pass does with each chunk. A slot is one of plan.slots buffers of
// the pass, holding one chunk from its read until it is written; worker is
// 0 to plan.workers - 1, one state of the pass's own a thread.
class chunk_stages {
 public:
  virtual ~chunk_stages() = default;
  // Reads chunk into slot; false when the input has no such chunk (it ended
  // early). Called in order of chunk, one at a time; chunk 0 on the calling
  // thread, before any other runs.
  virtual bool Read(std::size_t slot, std::size_t chunk) = 0;
  // Works chunk in slot, on worker's state. settled: every chunk before it
  // was placed before this call began, so the state Place keeps is that
  // after chunk - 1. Any order, many at once.
  virtual void Work(std::size_t worker, std::size_t slot, std::size_t chunk, bool settled) = 0;
  // Places chunk: in order of chunk, one at a time, on whichever thread
  // finds it worked (never waiting for its own worker).
  virtual void Place(std::size_t slot, std::size_t chunk) = 0;
  // Writes placed chunk: in order and one at a time (in_turn), or in any
  // order, many at once (anywhere). Not called for none.
  virtual void Write(std::size_t slot, std::size_t chunk) = 0;
  // Where plan.retire is set, on a thread of the run: slot holds no chunk
  // and never will again (the last chunk is read), so that its buffers may
  // go back while the run goes on. Once a slot, many at once; not alone.
  virtual void Retire(std::size_t /*slot*/) noexcept {}
  // On worker's thread, as it leaves the run (but alone): it takes no step
  // more, and worker's state is the pass's again.
  virtual void Leave(std::size_t /*worker*/) noexcept {}
};

// Runs stages over chunks 0, 1, ... as plan says, until Read returns false
// or a stage throws. A failure at a chunk ends the run at it: the chunks
// before it still go through every stage (so a failed read or write leaves
// what came before it written), the ones after it are dropped (but for
// those written side by side with a failed write), and once
// every thread has left, the failure of the lowest chunk is rethrown. The
// calling thread dispatches events meanwhile (engine::RunParallel), and
// calls meanwhile, if given, between its dispatches until it returns false;
// alone, it runs meanwhile to its end first, then every chunk's stages in
// turn, dispatching between them. Returns the chunks written (placed, for
// none).
std::size_t RunPipeline(chunk_stages& stages, const pipeline_plan& plan,
                        const std::function<bool()>& meanwhile = nullptr);

// For tests: the steps at which hook is called, with the chunk, on the
// thread that takes the step; the hook may hold that thread back, as a
// loaded machine does. nullptr disarms it.
enum class pipeline_step {
  read,     // chunk is read, about to be worked
  worked,   // chunk is worked and offered for placing, by this thread or any other
  placed,   // chunk is placed, about to be offered for writing
  write,    // chunk is about to be written (in_turn: by the thread holding the write turn)
  written,  // chunk is written (in_turn: the turn let go, for any thread to take for the next)
};
using pipeline_hook = std::function<void(pipeline_step step, std::size_t chunk)>;
void SetPipelineHook(pipeline_hook hook);

// True on the thread that called RunPipeline (the one that dispatches).
bool OnCallingThread();

}  // namespace engine
