// progress.cpp - drawing the progress bar
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/file.h"

namespace cli {

namespace {
constexpr auto kFirstDraw = std::chrono::milliseconds(300);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;
}  // namespace

void Progress::Start(std::string name, int passes, std::int64_t bytes) {
  name_ = std::move(name);
  passes_ = passes;
  bytes_ = bytes;
  read_base_ = platform::File::TotalBytesRead();
  start_ = clock::now();
  last_draw_ = start_;
}

void Progress::Tick() {
  if (!enabled_ || bytes_ <= 0) return;
  const auto now = clock::now();
  if (now - start_ < kFirstDraw || now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  const auto done = static_cast<double>(platform::File::TotalBytesRead() - read_base_);
  const double all = static_cast<double>(bytes_) * passes_;
  const int pass = std::min(passes_, 1 + static_cast<int>(done / static_cast<double>(bytes_)));
  const double within = std::clamp(done / static_cast<double>(bytes_) - (pass - 1), 0.0, 1.0);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mbps = seconds > 0 ? done / seconds / 1e6 : 0.0;
  const int filled = static_cast<int>(within * kBarWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kBarWidth, ' ');
  std::fprintf(stderr, "\r\033[K%s  pass %d/%d  [%s] %3d%%  %.1f MB/s", name_.c_str(), pass, passes_,
               bar.c_str(), static_cast<int>(std::min(done / all, 1.0) * 100.0), mbps);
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
