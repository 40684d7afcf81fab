// responsiveness_qt.cpp - the longest wait of a Qt event while the window's layer packs and unpacks
//
// Usage: responsiveness_qt [--threads N] FILE   (N = 0, the default: every
// core; QT_QPA_PLATFORM=offscreen by default; --help)
// Runs PackFile, then UnpackFile, from inside an event handler of a running
// Qt event loop with the window's toolkit (platform::qt::QtToolkit, its
// messages on stderr instead of in a box) installed, as the window's
// buttons do. A 1 ms timer stands for the user's
// events: each time Qt delivers it, the time since the delivery before is
// recorded. Prints, per operation, the longest of those gaps.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/program.h"
#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "platform/qt/qt_toolkit.h"
#include "platform/toolkit.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct gap_recorder {
  void Start() {
    gaps.clear();
    last = clock_type::now();
  }
  void Mark() {
    const auto now = clock_type::now();
    gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  std::vector<double> gaps;
  clock_type::time_point last;
};

void Report(const char* what, const gap_recorder& recorder, double seconds) {
  std::vector<double> gaps = recorder.gaps;
  std::sort(gaps.begin(), gaps.end());
  const double longest = gaps.empty() ? 0 : gaps.back();
  const auto over = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 20.0; });
  std::printf("%-7s %9.2f s %9zu timer events delivered   longest gap %7.2f ms   gaps over 20 ms: %ld\n", what,
              seconds, gaps.size(), longest, static_cast<long>(over));
}

// The window's toolkit, but a message goes to stderr: a modal box in a
// window nobody sees would wait for ever.
class BenchToolkit : public platform::qt::QtToolkit {
 public:
  void ShowMessage(std::string_view text) override {
    std::fprintf(stderr, "responsiveness_qt: message: %.*s\n", static_cast<int>(text.size()), text.data());
    ++messages;
  }
  int messages = 0;
};

constexpr const char* kUsage =
    "Usage: responsiveness_qt [--threads N] FILE\n"
    "\n"
    "Packs FILE next to it and unpacks the archive (\"FILE new\") from inside\n"
    "an event handler of a running Qt event loop with the window's toolkit,\n"
    "and prints for each the longest gap between deliveries of a 1 ms timer.\n"
    "QT_QPA_PLATFORM is offscreen unless set.\n"
    "\n"
    "  --threads N   engine threads (0, the default: every core)\n"
    "  -h, --help    show this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  std::string input;
  const bench::command_line parsed = bench::ParseThreadsAndFile("responsiveness_qt", kUsage, argc, argv, threads, input);
  if (!parsed.run) return parsed.status;
  // The engine opens the file it packs for reading and writing.
  if (!bench::CheckInput("responsiveness_qt", input, O_RDWR)) return 1;
  engine::SetThreadCount(threads);
  std::printf("threads: %d\n", engine::ThreadCount());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;  // the options are this program's, none is Qt's
  QApplication app(qt_argc, argv);
  BenchToolkit toolkit;
  Application.SetToolkit(&toolkit);

  gap_recorder recorder;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&recorder] { recorder.Mark(); });

  QTimer::singleShot(0, [&] {
    ticker.start();
    recorder.Start();
    auto t0 = clock_type::now();
    PackFile(input);
    recorder.Mark();
    Report("pack", recorder, std::chrono::duration<double>(clock_type::now() - t0).count());
    if (toolkit.messages != 0) {
      ticker.stop();
      app.quit();
      return;
    }

    cur_file.name = input;
    const std::string archive = ArchiveName(cur_file);
    recorder.Start();
    t0 = clock_type::now();
    UnpackFile(archive);
    recorder.Mark();
    Report("unpack", recorder, std::chrono::duration<double>(clock_type::now() - t0).count());
    ticker.stop();
    app.quit();
  });
  const int status = app.exec();
  Application.SetToolkit(nullptr);
  return toolkit.messages == 0 ? status : 1;
}
