// responsiveness.cpp - the longest stretch without an event dispatch during a pack and an unpack
//
// Usage: responsiveness [--threads N] FILE   (N = 0, the default: every core; --help)
// Packs FILE with PackFile and unpacks the archive with UnpackFile, as the
// window's handlers call them, under a front end that only records when the
// engine hands it control to dispatch events. Prints, per operation, the
// number of dispatches and the longest gap between two of them, counting
// from the call's start and up to its return, since the window's own loop
// dispatches right before and after the handler. The window's dispatch does
// real work on top of this; what the engine decides is how often it comes.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/program.h"
#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "platform/toolkit.h"

namespace {

using clock_type = std::chrono::steady_clock;

class GapToolkit : public platform::Toolkit {
 public:
  void Start() {
    gaps.clear();
    last = clock_type::now();
  }
  void DispatchEvents() override { Mark(); }
  void ShowMessage(std::string_view text) override {
    std::fprintf(stderr, "message: %.*s\n", static_cast<int>(text.size()), text.data());
    ++messages;
  }
  void Terminate() override {}
  void Mark() {
    const auto now = clock_type::now();
    gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }

  std::vector<double> gaps;  // ms between successive dispatches
  clock_type::time_point last;
  int messages = 0;
};

void Report(const char* what, GapToolkit& toolkit, double seconds) {
  std::vector<double> gaps = toolkit.gaps;
  std::sort(gaps.begin(), gaps.end());
  const double longest = gaps.empty() ? 0 : gaps.back();
  const double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
  const auto over = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 20.0; });
  std::printf("%-7s %9.2f s %11zu dispatches   longest gap %7.2f ms   99th percentile %6.2f ms   gaps over 20 ms: %ld\n",
              what, seconds, gaps.size() - 1, longest, p99, static_cast<long>(over));
}

constexpr const char* kUsage =
    "Usage: responsiveness [--threads N] FILE\n"
    "\n"
    "Packs FILE next to it and unpacks the archive (\"FILE new\"), as the\n"
    "window's buttons do, and prints for each the number of event dispatches\n"
    "and the longest gap between two of them.\n"
    "\n"
    "  --threads N   engine threads (0, the default: every core)\n"
    "  -h, --help    show this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  std::string input;
  const bench::command_line parsed = bench::ParseThreadsAndFile("responsiveness", kUsage, argc, argv, threads, input);
  if (!parsed.run) return parsed.status;
  // The engine opens the file it packs for reading and writing.
  if (!bench::CheckInput("responsiveness", input, O_RDWR)) return 1;
  engine::SetThreadCount(threads);
  std::printf("threads: %d\n", engine::ThreadCount());
  GapToolkit toolkit;
  Application.SetToolkit(&toolkit);

  toolkit.Start();
  auto t0 = clock_type::now();
  PackFile(input);
  toolkit.Mark();
  Report("pack", toolkit, std::chrono::duration<double>(clock_type::now() - t0).count());
  if (toolkit.messages != 0) {
    Application.SetToolkit(nullptr);
    return 1;
  }

  cur_file.name = input;
  const std::string archive = ArchiveName(cur_file);
  toolkit.Start();
  t0 = clock_type::now();
  UnpackFile(archive);
  toolkit.Mark();
  Report("unpack", toolkit, std::chrono::duration<double>(clock_type::now() - t0).count());

  Application.SetToolkit(nullptr);
  return toolkit.messages == 0 ? 0 : 1;
}
