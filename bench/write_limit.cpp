// write_limit.cpp - how fast this machine writes a new file: a shared mapping filled by N threads, or write()
//
// Usage: write_limit [--threads N | --write] [--mib N] NEW_FILE   (write_limit --help says more)
// The parallel figure is the ceiling for an output that workers write into
// its pages directly; the single writer is what a pass that hands its blocks
// to one thread can reach. bench/compare times the whole process, as it does
// for dd, and leaves the file for the caller to remove.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/program.h"

namespace {

constexpr std::size_t kBlock = 128 * 1024;  // the single writer's write() size
constexpr unsigned char kFill = 0x5a;        // not zero: no page may stay a hole

constexpr const char* kUsage =
    "Usage: write_limit [--threads N | --write] [--mib N] NEW_FILE\n"
    "\n"
    "Creates NEW_FILE (it must not exist), writes N MiB into it and prints the\n"
    "time and MB/s (10^6 bytes per second) from the open to the close. The\n"
    "file is left in place.\n"
    "\n"
    "  --threads N   size the file with ftruncate, map it shared and let N\n"
    "                threads fill one slice each (0, the default: every core)\n"
    "  --write       one writer: write() of 128 KiB blocks instead\n"
    "  --mib N       the file's size in MiB (at least 1; default 100)\n"
    "  -h, --help    show this help and exit\n";

struct options {
  int threads = 0;
  bool single_writer = false;
  int mib = 100;
  std::string path;
};

bench::command_line ReadCommandLine(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return {false, 0};
    }
    if (arg == "--threads" || arg == "--mib") {
      int value = 0;
      if (!bench::ParseCount(i + 1 < argc ? argv[++i] : nullptr, value) || (arg == "--mib" && value < 1)) {
        std::fprintf(stderr, "write_limit: %s needs a number%s; see 'write_limit --help'\n", arg.c_str(),
                     arg == "--mib" ? " of 1 or more" : "");
        return {false, 2};
      }
      (arg == "--mib" ? o.mib : o.threads) = value;
    } else if (arg == "--write") {
      o.single_writer = true;
    } else if ((arg.size() > 1 && arg[0] == '-') || !o.path.empty()) {
      std::fprintf(stderr, "write_limit: unexpected '%s'; see 'write_limit --help'\n", arg.c_str());
      return {false, 2};
    } else {
      o.path = arg;
    }
  }
  if (o.path.empty()) {
    std::fprintf(stderr, "write_limit: no NEW_FILE given; see 'write_limit --help'\n");
    return {false, 2};
  }
  if (o.threads == 0) o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return {true, 0};
}

bool Fail(const options& o, const char* what) {
  std::fprintf(stderr, "write_limit: %s: %s%s\n", o.path.c_str(), what, std::strerror(errno));
  return false;
}

bool WriteBlocks(int fd, std::size_t bytes, const options& o) {
  const std::vector<unsigned char> block(kBlock, kFill);
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t n = ::write(fd, block.data(), std::min(kBlock, bytes - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(o, "write: ");
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Each thread fills one page-aligned slice; the last takes the remainder.
bool FillMapping(int fd, std::size_t bytes, const options& o) {
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return Fail(o, "ftruncate: ");
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Fail(o, "mmap: ");
  auto* base = static_cast<unsigned char*>(map);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto threads = static_cast<std::size_t>(o.threads);
  const std::size_t slice = (bytes / threads + page - 1) / page * page;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads && t * slice < bytes; ++t) {
    workers.emplace_back([=] { std::memset(base + t * slice, kFill, std::min(slice, bytes - t * slice)); });
  }
  for (std::thread& w : workers) w.join();
  if (::munmap(map, bytes) != 0) return Fail(o, "munmap: ");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (const bench::command_line line = ReadCommandLine(argc, argv, o); !line.run) return line.status;
  const std::size_t bytes = static_cast<std::size_t>(o.mib) << 20;

  const auto start = std::chrono::steady_clock::now();
  // Read and write: a shared mapping needs both.
  const int fd = ::open(o.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    Fail(o, "");
    return 1;
  }
  const bool written = o.single_writer ? WriteBlocks(fd, bytes, o) : FillMapping(fd, bytes, o);
  if (::close(fd) != 0 && written) {
    Fail(o, "close: ");
    return 1;
  }
  if (!written) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (o.single_writer) {
    std::printf("write() of 128 KiB blocks, one writer: ");
  } else {
    std::printf("shared mapping, %d threads: ", o.threads);
  }
  std::printf("%zu bytes in %.3f s, %.1f MB/s\n", bytes, seconds, static_cast<double>(bytes) / seconds / 1e6);
  return 0;
}
