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

#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/passes/count.h"
#include "platform/file.h"
#include "platform/interrupt.h"

namespace cli {

namespace {

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Standard input kept in a file of no name, for packing's two passes: made
// with O_TMPFILE in $TMPDIR, or removed from its folder as soon as it is
// open, so that nothing of it outlives hfn, whatever ends it. The passes
// open it again through /proc.
class stdin_copy {
 public:
  stdin_copy() = default;
  stdin_copy(const stdin_copy&) = delete;
  stdin_copy& operator=(const stdin_copy&) = delete;
  ~stdin_copy() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Copies all of standard input. On a failure shows the message of a file
  // that cannot be read, with its reason, and returns false.
  bool Make(ConsoleToolkit& console) {
    const char* folder = std::getenv("TMPDIR");
    const std::string tmp = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    // O_EXCL: this file can never be given a name.
    fd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string name = tmp + "/hfn-stdin-XXXXXX";
      {
        const platform::InterruptsHeld held;
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(name.c_str());
      }
      if (fd_ < 0) {
        console.Report(kFileAccessError, name + ": " + std::strerror(errno));
        return false;
      }
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // The largest file hfn packs; a stream that goes past it is refused
    // there, and the rest of it is not read.
    constexpr std::int64_t kKeepAtMost = std::numeric_limits<std::int32_t>::max();
    std::vector<char> block(static_cast<std::size_t>(platform::kBlockSize));
    std::int64_t kept = 0;
    std::string failure;
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      if (kept + got > kKeepAtMost) {
        failure = std::strerror(EFBIG);
        break;
      }
      for (ssize_t at = 0; at < got && failure.empty();) {
        const ssize_t put = ::write(fd_, block.data() + at, static_cast<std::size_t>(got - at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failure = tmp + ": " + std::strerror(put < 0 ? errno : ENOSPC);
        else at += put;
      }
      if (!failure.empty()) break;
      kept += got;
      Application.ProcessMessages(0);
    }
    if (failure.empty()) return true;
    console.Report(kFileAccessError, failure);
    return false;
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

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
        console.Report("archive bytes are not read from a terminal", "");
      } else {
        UnpackStream(STDIN_FILENO, file, target);
      }
      break;
    case command::test:
      progress.Start(file, 1, input_size);
      TestArchive(file);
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
    File_ state;
    state.name = file;
    output = pack ? ArchiveName(state) : OutputName(RestoreName(state));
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
    const output_target& target = WritesToStdout(opts, file) ? to_stdout : to_file;
    const int messages_before = console.messages_shown();
    const std::uint64_t read_before = platform::File::TotalBytesRead();
    const std::uint64_t written_before = platform::File::TotalBytesWritten();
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
                static_cast<std::int64_t>(platform::File::TotalBytesRead() - read_before),
                static_cast<std::int64_t>(platform::File::TotalBytesWritten() - written_before),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  }
  return console.messages_shown() == 0 ? kExitOk : kExitFailed;
}

}  // namespace cli
