// count.cpp - the count pass over the chunk pipeline: every chunk counted
// by any worker into the worker's own histogram, the histograms summed
#include "engine/passes/count.h"

#include <array>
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
#include "engine/passes/input.h"
#include "engine/passes/pipeline.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

block_hashes counted_blocks;

// The counts of the first size bytes of a file, as the pipeline's stages:
// chunks need no order, so nothing is placed or written.
class ChunkCounter final : public engine::chunk_stages {
 public:
  ChunkCounter(const platform::File& file, std::int32_t size, block_hashes& hashes)
      : file_(file), size_(size), hashes_(hashes),
        chunks_((static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize) {}

  std::array<std::uint32_t, 256> Run() {
    engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(engine::ThreadCount()), chunks_,
                                                      engine::chunk_output::none, SIZE_MAX);
    // Memory that cannot be had is met as threads that cannot be made.
    try {
      while (workers_.size() < plan.workers) workers_.emplace_back(new worker);
    } catch (const std::bad_alloc&) {
    }
    if (workers_.empty()) workers_.emplace_back(new worker);
    engine::FitPlan(plan, plan.slots, workers_.size());
    engine::RunPipeline(*this, plan);
    std::array<std::uint32_t, 256> sums{};
    for (const auto& w : workers_) w->counts.AddTo(sums);
    return sums;
  }

  bool Read(std::size_t, std::size_t k) override { return k < chunks_; }
  void Work(std::size_t w, std::size_t, std::size_t k, bool) override {
    worker& mine = *workers_[w];
    ReadChunkBlocks(file_, size_, k, mine.block, hashes_,
                    [&mine](const std::uint8_t* data, std::size_t length) { mine.counts.Add(data, length); });
  }
  void Place(std::size_t, std::size_t) override {}
  void Write(std::size_t, std::size_t) override {}

 private:
  struct worker {
    byte_histogram counts;
    std::uint8_t block[platform::kBlockSize];
  };
  const platform::File& file_;
  const std::int32_t size_;
  block_hashes& hashes_;
  const std::size_t chunks_;
  std::vector<std::unique_ptr<worker>> workers_;
};

}  // namespace

const block_hashes& CountedBlocks() { return counted_blocks; }

std::uint64_t HashBlock(const std::uint8_t* data, std::size_t length) { return XXH3_64bits(data, length); }

bool CountFrequencies(const std::string& path) {
  counted_blocks.clear();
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
    block_hashes hashes(ChunkBlocks(size));
    const std::array<std::uint32_t, 256> counts = ChunkCounter(file, size, hashes).Run();
    file.Close();
    counted_blocks = std::move(hashes);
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
