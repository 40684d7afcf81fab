// main.cpp - hfn, the command line: pack and unpack files as the window does
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/progress.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/parallel/workers.h"
#include "platform/console_toolkit.h"
#include "platform/interrupt.h"
#include "platform/toolkit.h"

#ifndef HFN_VERSION
#define HFN_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitMessage = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::FILE* to) {
  std::fputs(
      "Usage: hfn pack FILE...\n"
      "       hfn unpack ARCHIVE...\n"
      "\n"
      "Packs each FILE into a Huffman-coded archive next to it: the dot of its\n"
      "extension becomes '!' and \".hfn\" is appended (report.txt -> report!txt.hfn).\n"
      "Unpacks each ARCHIVE (a name ending in \".hfn\") next to it under the restored\n"
      "name followed by \" new\" (report!txt.hfn -> \"report.txt new\").\n"
      "Existing outputs are replaced. Failures are reported on stderr.\n"
      "\n"
      "Exit status: 0 when no message was shown, 1 when any was, 2 for a usage error.\n"
      "\n"
      "Options:\n"
      "  -T, --threads N  use N threads (0, the default: every core)\n"
      "  -h, --help     show this help and exit\n"
      "  -V, --version  show the version and exit\n",
      to);
}

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

int main(int argc, char** argv) {
  platform::InstallInterruptCleanup();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (!args.empty() && (args[0] == "-V" || args[0] == "--version")) {
    std::printf("hfn %s\n", HFN_VERSION);
    return kExitOk;
  }
  if (args.empty() || (args[0] != "pack" && args[0] != "unpack")) {
    if (!args.empty()) std::fprintf(stderr, "hfn: unknown command '%.*s'\n", int(args[0].size()), args[0].data());
    PrintUsage(stderr);
    return kExitUsage;
  }
  const bool pack = args[0] == "pack";
  std::vector<std::string> paths;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!options_done && args[i] == "--") {
      options_done = true;
    } else if (!options_done && (args[i] == "-T" || args[i] == "--threads" || args[i].rfind("--threads=", 0) == 0 ||
                                 (args[i].size() > 2 && args[i].rfind("-T", 0) == 0))) {
      std::string value;
      if (args[i] == "-T" || args[i] == "--threads") {
        if (i + 1 == args.size()) {
          std::fprintf(stderr, "hfn: option '%.*s' needs a number\n", int(args[i].size()), args[i].data());
          return kExitUsage;
        }
        value = std::string(args[++i]);
      } else {
        value = std::string(args[i].substr(args[i][1] == 'T' ? 2 : 10));
      }
      char* end = nullptr;
      errno = 0;
      const long count = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || count < 0 || count > 4096) {
        std::fprintf(stderr, "hfn: invalid thread count '%s'\n", value.c_str());
        return kExitUsage;
      }
      engine::SetThreadCount(static_cast<int>(count));
    } else if (!options_done && args[i].size() > 1 && args[i][0] == '-') {
      std::fprintf(stderr, "hfn: unknown option '%.*s'\n", int(args[i].size()), args[i].data());
      PrintUsage(stderr);
      return kExitUsage;
    } else {
      paths.emplace_back(args[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "hfn: %s needs at least one file\n", pack ? "pack" : "unpack");
    PrintUsage(stderr);
    return kExitUsage;
  }

  platform::ConsoleToolkit console;
  cli::Progress progress(::isatty(STDERR_FILENO) == 1);
  console.SetTicker([&progress] { progress.Tick(); });
  console.SetBeforeMessage([&progress] { progress.Clear(); });
  Application.SetToolkit(&console);

  for (const std::string& path : paths) {
    if (Application.Terminated()) break;
    progress.Start(path, pack ? 2 : 1, SizeOf(path));
    try {
      if (pack) {
        PackFile(path);
      } else {
        UnpackFile(path);
      }
    } catch (const std::exception& error) {
      // The operations report every file error themselves; what escapes
      // them is exhausted memory.
      progress.Clear();
      std::fprintf(stderr, "hfn: %s: %s\n", path.c_str(), error.what());
      Application.SetToolkit(nullptr);
      return kExitMessage;
    }
    progress.Finish();
  }
  Application.SetToolkit(nullptr);
  return console.messages_shown() == 0 ? kExitOk : kExitMessage;
}
