// count.cpp - the count pass over the chunk pipeline. Owns the histogram of
// the input's byte values (each chunk counted by any worker into the
// worker's own histogram, the histograms summed at the end) and the
// fingerprint of what it read (CountedInput)
#include "engine/passes/count.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include <xxhash.h>
#if defined(__x86_64__)
// The library's choice of the widest vector unit the processor has.
#include <xxh_x86dispatch.h>
#endif

#include "engine/huffman/cells.h"
#include "engine/huffman/histogram.h"
#include "engine/parallel/workers.h"
#include "engine/passes/encode.h"
#include "engine/passes/input.h"
#include "engine/passes/pipeline.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/toolkit.h"

namespace {

input_fingerprint counted_input;

// The counts and the fingerprint of the first size bytes of a file, as the
// pipeline's stages: chunks need no order, so nothing is placed or written.
class ChunkCounter final : public engine::chunk_stages {
 public:
  ChunkCounter(const platform::File& file, std::int32_t size, std::size_t most_threads)
      : file_(file), size_(size), most_threads_(most_threads),
        chunks_((static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize),
        hash_(static_cast<std::uint64_t>(size)) {}

  // The byte values' counts; Fingerprint() is the input's then.
  std::array<std::uint32_t, 256> Run() {
    engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(engine::ThreadCount()), chunks_,
                                                      engine::chunk_output::none, most_threads_);
    alone_ = plan.alone;
    if (alone_) {
      share_.Reserve(kChunkSize);
    } else {
      hashes_.resize(ChunkBlocks(size_));
    }
    // Memory that cannot be had is met as threads that cannot be made.
    try {
      MakePairTables(plan.workers);
      while (workers_.size() < plan.workers) workers_.emplace_back(new worker(PairTable(workers_.size())));
    } catch (const std::bad_alloc&) {
      workers_.resize(workers_.size() / 2);
    }
    if (workers_.empty()) workers_.emplace_back(new worker(PairTable(0)));
    engine::FitPlan(plan, plan.slots, workers_.size());
    finish_ = !plan.alone;
    engine::RunPipeline(*this, plan);
    std::array<std::uint32_t, 256> sums{};
    for (std::size_t w = 0; w < workers_.size(); ++w) {
      if (!workers_[w]->finished) Finish(w);
      for (std::size_t b = 0; b < 256; ++b) sums[b] += workers_[w]->sums[b];
    }
    return sums;
  }
  input_fingerprint Fingerprint() const { return alone_ ? input_fingerprint{hash_.Value()} : hashes_; }

  bool Read(std::size_t, std::size_t k) override {
    if (k + 1 == chunks_) read_all_.store(true);
    return k < chunks_;
  }
  // Alone, every chunk goes straight into the one running hash. Each
  // worker counts the chunks it reads: once the last is read, the one it
  // counted was its last, and it sums its histogram.
  void Work(std::size_t w, std::size_t, std::size_t k, bool) override {
    worker& mine = *workers_[w];
    ReadChunkBlocks(file_, size_, k, mine.block, alone_ ? &share_ : nullptr, alone_ ? &hash_ : nullptr,
                    alone_ ? nullptr : hashes_.data(),
                    [&mine](const std::uint8_t* data, std::size_t length) { mine.counts.Add(data, length); });
    if (finish_ && read_all_.load()) Finish(w);
  }
  void Place(std::size_t, std::size_t) override {}
  void Write(std::size_t, std::size_t) override {}

 private:
  struct worker {
    explicit worker(std::uint32_t* pairs) : counts(pairs) {}
    byte_histogram counts;
    std::array<std::uint32_t, 256> sums{};  // its counts, once finished
    bool finished = false;
    std::uint8_t block[platform::kBlockSize];
  };

  // Sums worker w's histogram and gives its table of pairs and its block
  // back to the system: on the worker, as its last chunk is counted, beside the others
  // (on the calling thread after the run, the sums and the tables' pages
  // took 0.9 ms of a 100 MiB count on 15 threads here); else after the run.
  void Finish(std::size_t w) {
    worker& mine = *workers_[w];
    mine.counts.AddTo(mine.sums);
    mine.finished = true;
    if (std::uint32_t* const pairs = PairTable(w)) platform::ReleasePages(pairs, byte_histogram::kPairs * sizeof *pairs);
    platform::ReleasePages(mine.block, sizeof mine.block);
  }
  // The workers' tables of pairs, in one mapping, made and given back in
  // one call each (fifteen tables of their own, freed one by one, took 0.7
  // ms of a 100 MiB count on 15 threads here). Zeroes as the system gives
  // them, each page made as a worker first counts in it; where they cannot
  // be had, each histogram makes its own.
  void MakePairTables(std::size_t workers) {
    try {
      pairs_ = platform::Pages(workers * byte_histogram::kPairs * sizeof(std::uint32_t));
      pair_tables_ = workers;
    } catch (const std::bad_alloc&) {
      pair_tables_ = 0;
    }
  }
  std::uint32_t* PairTable(std::size_t w) const {
    return w < pair_tables_ ? reinterpret_cast<std::uint32_t*>(pairs_.data()) + w * byte_histogram::kPairs : nullptr;
  }
  const platform::File& file_;
  const std::int32_t size_;
  const std::size_t most_threads_;
  const std::size_t chunks_;
  platform::Pages pairs_;  // the workers' tables of pairs, side by side
  std::size_t pair_tables_ = 0;
  std::vector<std::unique_ptr<worker>> workers_;
  bool finish_ = false;                // workers sum their histograms as they end (on several threads)
  std::atomic<bool> read_all_{false};  // the last chunk is read
  bool alone_ = true;
  chunk_hash_share share_;    // alone: each chunk's way into hash_
  ordered_hash hash_;         // alone: the whole input's hash
  input_fingerprint hashes_;  // on several threads: each block's hash
};

}  // namespace

const input_fingerprint& CountedInput() { return counted_input; }

std::uint64_t HashBlock(const std::uint8_t* data, std::size_t length) { return XXH3_64bits(data, length); }

bool CountFrequencies(const std::string& path, bool output_mappable) {
  counted_input.clear();
  platform::File file;
  file.Bind(path);
  try {
    OpenInput(file);
    ResetCells();
    const std::int32_t size = file.Size();
    cur_file.size = size;
    // Files of /proc and /sys say they are empty and are not: their bytes
    // cannot be counted and read again alike.
    std::uint8_t probe;
    if (size == 0 && file.ReadUpTo(&probe, 1) != 0) {
      platform::SetLastFailure(path, "its size is not known before it is read; pack a copy of it");
      throw platform::FileError("no size: '" + path + "'");
    }
    const bool mapped = engine::MayMapOutput(output_mappable, size, static_cast<std::size_t>(engine::ThreadCount()));
    ChunkCounter counter(file, size, EncodeThreads(size, mapped));
    const std::array<std::uint32_t, 256> counts = counter.Run();
    file.Close();
    counted_input = counter.Fingerprint();
    for (int b = 0; b < 256; ++b) cur_file.cells[b]->count = static_cast<std::int32_t>(counts[static_cast<std::size_t>(b)]);
    Application.ProcessMessages(static_cast<std::uint64_t>(size) + ChunkBlocks(size));
    return true;
  } catch (...) {
    // A file that ended before its size was read changed while it was
    // counted: say so, whichever worker met its end.
    try {
      if (file.IsOpen() && file.Size64() < cur_file.size) platform::SetLastFailure(path, kInputChangedReason);
    } catch (...) {
    }
    // Counts that do not cover the whole file describe nothing: the cells
    // stay as the reset left them.
    file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
}
