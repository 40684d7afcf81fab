// program.h - what the benchmark programs share: usage, options and the check of their input
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// The outcome of reading a command line: run, or exit with `status`.
struct command_line {
  bool run = false;
  int status = 0;
};

// Reads the non-negative number after an option; false for anything else.
inline bool ParseCount(const char* text, int& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || parsed < 0 || parsed > 1 << 20) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Reads "[--threads N] FILE" for program, which prints usage for --help:
// run, with threads and input set, or exit with status (0 after the help,
// 2 after a usage error, said in one line on stderr).
inline command_line ParseThreadsAndFile(const char* program, const char* usage, int argc, char** argv, int& threads,
                                        std::string& input) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      return {false, 0};
    }
    if (arg == "--threads") {
      if (!ParseCount(argv[++i], threads)) {
        std::fprintf(stderr, "%s: --threads needs a number; see '%s --help'\n", program, program);
        return {false, 2};
      }
    } else if ((arg.size() > 1 && arg[0] == '-') || !input.empty()) {
      std::fprintf(stderr, "%s: unexpected '%s'; see '%s --help'\n", program, arg.c_str(), program);
      return {false, 2};
    } else {
      input = arg;
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "%s: no FILE given; see '%s --help'\n", program, program);
    return {false, 2};
  }
  return {true, 0};
}

// True when path names a regular file this program may open as the engine
// will (O_RDONLY, or O_RDWR where the engine packs the file in place);
// otherwise says why in one line on stderr.
inline bool CheckInput(const char* program, const std::string& path, int flags) {
  struct stat st;
  int fd = -1;
  if (::stat(path.c_str(), &st) != 0 || (fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK)) < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s: %s: not a regular file\n", program, path.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
