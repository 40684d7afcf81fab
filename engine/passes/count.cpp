// count.cpp - the count pass over the chunk pipeline. Owns the histogram of
// the input's byte values (each chunk counted by any worker into the
// worker's own histogram, the histograms summed at the end) and the hash of
// what it read, whose chunks' shares are joined in order as they are placed
#include "engine/passes/count.h"

#include <array>
#include <memory>
#include <new>
#include <vector>

#include "engine/huffman/cells.h"
#include "engine/huffman/histogram.h"
#include "engine/parallel/workers.h"
#include "engine/passes/input.h"
#include "engine/passes/pipeline.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

std::uint64_t counted_hash = 0;

// Chunks in work or waiting to be placed, per worker: their hash shares are
// small (a 64th of a chunk), so that the workers run far ahead of one that
// the machine holds back.
constexpr std::size_t kSlotsPerWorker = 8;

// The counts and the hash of the first size bytes of a file, as the
// pipeline's stages: a chunk is counted in any order, its share of the hash
// joined in order, and nothing is written.
class ChunkCounter final : public engine::chunk_stages {
 public:
  ChunkCounter(const platform::File& file, std::int32_t size)
      : file_(file), size_(size), chunks_((static_cast<std::size_t>(size) + kChunkSize - 1) / kChunkSize),
        hash_(static_cast<std::uint64_t>(size)) {}

  // The byte values' counts; Hash() is the input's then.
  std::array<std::uint32_t, 256> Run() {
    engine::pipeline_plan plan = engine::PlanPipeline(static_cast<std::size_t>(engine::ThreadCount()), chunks_,
                                                      engine::chunk_output::none, SIZE_MAX);
    const std::size_t slots = std::min(plan.slots, kSlotsPerWorker * plan.workers + 8);
    // Memory that cannot be had is met as threads that cannot be made.
    try {
      while (workers_.size() < plan.workers) workers_.emplace_back(new worker);
      while (shares_.size() < slots) {
        shares_.emplace_back();
        shares_.back().Reserve(kChunkSize);
      }
    } catch (const std::bad_alloc&) {
      workers_.resize(workers_.size() / 2);
      shares_.resize(shares_.size() / 2);
    }
    if (workers_.empty()) workers_.emplace_back(new worker);
    if (shares_.empty()) shares_.emplace_back();
    engine::FitPlan(plan, shares_.size(), workers_.size());
    engine::RunPipeline(*this, plan);
    std::array<std::uint32_t, 256> sums{};
    for (const auto& w : workers_) w->counts.AddTo(sums);
    return sums;
  }
  std::uint64_t Hash() const { return hash_.Value(); }

  bool Read(std::size_t, std::size_t k) override { return k < chunks_; }
  // A chunk whose every one before is placed goes straight into the hash.
  void Work(std::size_t w, std::size_t slot, std::size_t k, bool settled) override {
    worker& mine = *workers_[w];
    ReadChunkBlocks(file_, size_, k, mine.block, shares_[slot], settled ? &hash_ : nullptr,
                    [&mine](const std::uint8_t* data, std::size_t length) { mine.counts.Add(data, length); });
  }
  void Place(std::size_t slot, std::size_t) override { hash_.Join(shares_[slot]); }
  void Write(std::size_t, std::size_t) override {}

 private:
  struct worker {
    byte_histogram counts;
    std::uint8_t block[platform::kBlockSize];
  };
  const platform::File& file_;
  const std::int32_t size_;
  const std::size_t chunks_;
  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<chunk_hash_share> shares_;  // a slot's chunk's share of the hash
  ordered_hash hash_;                     // the placed chunks' shares
};

}  // namespace

std::uint64_t CountedHash() { return counted_hash; }

bool CountFrequencies(const std::string& path) {
  counted_hash = 0;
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
    ChunkCounter counter(file, size);
    const std::array<std::uint32_t, 256> counts = counter.Run();
    file.Close();
    counted_hash = counter.Hash();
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
