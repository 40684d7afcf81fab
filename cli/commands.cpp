// commands.cpp - pack, unpack and test over the files of the command line
#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "cli/stdin_copy.h"
#include "engine/archive/front_end.h"

namespace cli {

namespace {

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Decodes the archive on standard input with every check, as unpacking a
// stream does, its bytes thrown away.
void TestStream(const std::string& name) {
  output_target nowhere;
  nowhere.path = "/dev/null";
  nowhere.fd = ::open(nowhere.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (nowhere.fd < 0) {
    SetLastFailure(nowhere.path, std::strerror(errno));
    ShowMessage(kUnpackFailed);
    return;
  }
  UnpackStream(STDIN_FILENO, name, nowhere);
  ::close(nowhere.fd);
}

// Whether pack takes file for an archive and leaves it: its name ends in
// ".hfn", and -f does not ask for it. Says so in a line of its own, which
// is no failure.
bool SkippedAsArchive(const options& opts, const std::string& file) {
  if (opts.what != command::pack || opts.force || !EndsInArchiveExtension(file)) return false;
  if (!opts.quiet) {
    std::fprintf(stderr, "hfn: %s: already ends in \"%s\" -- not packed (-f packs it)\n", file.c_str(),
                 kArchiveExtension);
  }
  return true;
}

// Runs the command on one file; returns the size of its input where it is
// known beforehand (a file, or standard input once copied), else 0.
std::int64_t RunOne(const options& opts, const std::string& file, const output_target& target,
                    ConsoleToolkit& console, Progress& progress) {
  const bool from_stdin = file == "-";
  std::int64_t input_size = from_stdin ? 0 : SizeOf(file);
  // The checksum's hash reads the input once more during the second pass.
  const int pack_reads = opts.checksum ? 3 : 2;
  switch (opts.what) {
    case command::pack:
      if (from_stdin) {
        stdin_copy copy;
        if (!copy.Make(console)) {
          ShowMessage(kPackFailed);
          break;
        }
        console.SetSubject(file, copy.path());
        input_size = SizeOf(copy.path());
        progress.Start(file, 2, input_size, pack_reads);
        output_target from_copy = target;
        from_copy.carry_attributes = false;
        PackFile(copy.path(), from_copy);
      } else {
        progress.Start(file, 2, input_size, pack_reads);
        PackFile(file, target);
      }
      break;
    case command::unpack:
      progress.Start(file, 1, input_size);
      if (!from_stdin) {
        UnpackFile(file, target);
      } else if (::isatty(STDIN_FILENO) == 1) {
        console.Report(kNotFromTerminal, "");
      } else {
        UnpackStream(STDIN_FILENO, file, target);
      }
      break;
    case command::test:
      progress.Start(file, 1, input_size);
      if (!from_stdin) {
        TestArchive(file);
      } else if (::isatty(STDIN_FILENO) == 1) {
        console.Report(kNotFromTerminal, "");
      } else {
        TestStream(file);
      }
      break;
    default:
      break;
  }
  return input_size;
}

// The line of -v for a file done: names, sizes, ratio and speed.
void PrintDone(const options& opts, const std::string& file, const output_target& target, std::int64_t input_size,
               std::int64_t read, std::int64_t written, double seconds) {
  const bool pack = opts.what == command::pack;
  // The archive's size is known beforehand unless it comes from a stream.
  const std::int64_t archive_size = pack ? written : (input_size > 0 ? input_size : read);
  const std::int64_t unpacked = pack ? input_size : written;
  const double mbps = seconds > 0 ? static_cast<double>(pack ? unpacked : archive_size) / seconds / 1e6 : 0.0;
  if (opts.what == command::test) {
    std::fprintf(stderr, "hfn: %s: sound, %lld bytes, %.1f MB/s\n", file.c_str(), static_cast<long long>(archive_size),
                 mbps);
    return;
  }
  std::string output = target.path;
  if (output.empty()) {
    output = pack ? ArchivePathOf(file) : UnpackedPathOf(file);
  }
  char ratio[32] = "-";
  if (unpacked > 0) {
    std::snprintf(ratio, sizeof ratio, "%.1f%%",
                  100.0 * static_cast<double>(archive_size) / static_cast<double>(unpacked));
  }
  std::fprintf(stderr, "hfn: %s -> %s: %lld -> %lld bytes, ratio %s, %.1f MB/s\n", file.c_str(), output.c_str(),
               static_cast<long long>(pack ? unpacked : archive_size),
               static_cast<long long>(pack ? archive_size : unpacked), ratio, mbps);
}

}  // namespace

int ReportStdoutFailure(int error_number) {
  if (error_number == EPIPE) return kExitOutputClosed;
  static bool reported = false;
  if (!reported) std::fprintf(stderr, "hfn: %s: %s\n", kStdoutName, std::strerror(error_number));
  reported = true;
  return kExitFailed;
}

int RunOperations(const options& opts, ConsoleToolkit& console, Progress& progress) {
  if (opts.what == command::pack && opts.to_stdout && ::isatty(STDOUT_FILENO) == 1) {
    console.Report("archive bytes are not written to a terminal (redirect standard output, or use -o)", "");
    return kExitFailed;
  }
  output_target to_file;
  if (opts.has_output) to_file.path = opts.output;
  output_target to_stdout;
  to_stdout.path = kStdoutName;
  to_stdout.fd = STDOUT_FILENO;

  for (const std::string& file : opts.files) {
    if (SkippedAsArchive(opts, file)) continue;
    const output_target& target = WritesToStdout(opts, file) ? to_stdout : to_file;
    const int messages_before = console.messages_shown();
    const std::uint64_t read_before = BytesRead();
    const std::uint64_t written_before = BytesWritten();
    const auto started = std::chrono::steady_clock::now();
    console.SetSubject(file);
    std::int64_t input_size = 0;
    try {
      input_size = RunOne(opts, file, target, console, progress);
    } catch (const std::exception& error) {
      // The operations report every file error themselves; what escapes
      // them is exhausted memory.
      console.Report(error.what(), "");
    }
    progress.Finish();
    // A rejected archive name asks the application to end, as the window
    // does; here the next file is still tried.
    Application.ClearTerminated();
    console.SetSubject("");
    // Nothing reads what hfn writes any more: the rest is not tried.
    if (console.output_closed()) return kExitOutputClosed;
    if (opts.verbose && !opts.quiet && console.messages_shown() == messages_before) {
      PrintDone(opts, file, target, input_size,
                static_cast<std::int64_t>(BytesRead() - read_before),
                static_cast<std::int64_t>(BytesWritten() - written_before),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  }
  return console.messages_shown() == 0 ? kExitOk : kExitFailed;
}

}  // namespace cli
