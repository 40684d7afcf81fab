// stdin_copy.cpp - standard input kept in a file of no name
#include "cli/stdin_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/archive/front_end.h"

namespace cli {

stdin_copy::~stdin_copy() {
  if (fd_ >= 0) ::close(fd_);
}

bool stdin_copy::Make(ConsoleToolkit& console) {
  const char* folder = std::getenv("TMPDIR");
  const bool from_env = folder != nullptr && *folder != '\0';
  const std::string tmp = from_env ? folder : "/tmp";
  // The folder as failures name it: a wrong TMPDIR is the user's to mend.
  const std::string where = from_env ? "TMPDIR=" + tmp : tmp;
  // O_EXCL: this file can never be given a name.
  fd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    std::string name = tmp + "/hfn-stdin-XXXXXX";
    {
      const InterruptsHeld held;
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) {
      const int error = errno;
      // A folder that is missing or no folder says so by its name.
      const bool folder_unusable = error == ENOENT || error == ENOTDIR;
      console.Report(kFileAccessError, (folder_unusable ? where : name) + ": " + std::strerror(error));
      return false;
    }
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  // The largest file hfn packs; a stream that goes past it is refused
  // there, and the rest of it is not read.
  constexpr std::int64_t kKeepAtMost = std::numeric_limits<std::int32_t>::max();
  std::vector<char> block(std::size_t{1} << 16);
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
      if (put <= 0) {
        failure = where + ": " + std::strerror(put < 0 ? errno : ENOSPC);
      } else {
        at += put;
      }
    }
    if (!failure.empty()) break;
    kept += got;
    Application.ProcessMessages(0);
  }
  if (failure.empty()) return true;
  console.Report(kFileAccessError, failure);
  return false;
}

}  // namespace cli
