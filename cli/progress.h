// progress.h - a one-line progress bar on a terminal
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

// Draws "name  pass 1/2  [#####     ]  21%  512.0 MB/s" on stderr for an
// operation that takes more than a moment, from the bytes the file layer
// has read since Start. The bar and the number both measure the whole run.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}

  // passes: how many passes read the input (2 when packing, 1 when
  // unpacking); bytes: its size; reads: how often its bytes are read in all,
  // at least passes (3 when packing with a checksum, whose second pass reads
  // them twice; 0 stands for passes).
  void Start(std::string name, int passes, std::int64_t bytes, int reads = 0);
  void Tick();   // redraws when due
  void Clear();  // removes the line, if drawn
  void Finish() { Clear(); }

  // The line for done bytes read since Start, after seconds.
  std::string Line(std::uint64_t done, double seconds) const;

 private:
  using clock = std::chrono::steady_clock;
  bool enabled_;
  bool drawn_ = false;
  std::string name_;
  int passes_ = 1;
  int reads_ = 1;
  std::int64_t bytes_ = 0;
  std::uint64_t read_base_ = 0;
  clock::time_point start_{};
  clock::time_point last_draw_{};
};

}  // namespace cli
