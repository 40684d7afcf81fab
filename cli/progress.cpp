// progress.cpp - drawing the progress bar
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "engine/archive/front_end.h"

namespace cli {

namespace {
// Turns the growth of BytesRead() since Start into a one-line bar on stderr. Start sets the byte
// base and the clock, Tick rate-limits the drawing and has Line build the text, and Clear wipes
// it; until Start gives a size above 0, Tick draws nothing.
constexpr auto kFirstDraw = std::chrono::milliseconds(300);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;
}  // namespace

void Progress::Start(std::string name, int passes, std::int64_t bytes, int reads) {
  name_ = std::move(name);
  passes_ = passes;
  reads_ = std::max(reads, passes);
  bytes_ = bytes;
  read_base_ = BytesRead();
  start_ = clock::now();
  last_draw_ = start_;
}

std::string Progress::Line(std::uint64_t done_bytes, double seconds) const {
  const auto done = static_cast<double>(done_bytes);
  // At least 1, so an empty input does not divide by zero.
  const double size = static_cast<double>(std::max<std::int64_t>(bytes_, 1));
  // Every pass but the last reads the input once.
  const int pass = std::min(passes_, 1 + static_cast<int>(done / size));
  // With size 100, passes 2 and reads 3, 150 bytes done show pass 2/2, 50% and 12 of 24 marks.
  const double whole = std::clamp(done / (size * reads_), 0.0, 1.0);
  const double mbps = seconds > 0 ? done / seconds / 1e6 : 0.0;
  std::string bar(static_cast<std::size_t>(whole * kBarWidth), '#');
  bar.resize(kBarWidth, ' ');
  char line[96];
  std::snprintf(line, sizeof line, "  pass %d/%d  [%s] %3d%%  %.1f MB/s", pass, passes_, bar.c_str(),
                static_cast<int>(whole * 100.0), mbps);
  // The name stays out of the fixed buffer, so a long one is not cut.
  return name_ + line;
}

void Progress::Tick() {
  if (!enabled_ || bytes_ <= 0) return;
  const auto now = clock::now();
  if (now - start_ < kFirstDraw || now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  const std::string line = Line(BytesRead() - read_base_,
                                std::chrono::duration<double>(now - start_).count());
  // Erasing first leaves no tail of a longer earlier line.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace cli
