// file.cpp - the file layer over POSIX descriptors
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/interrupt.h"
#include "platform/toolkit.h"

namespace platform {

std::atomic<std::uint64_t> File::total_read_{0};
std::atomic<std::uint64_t> File::total_written_{0};

namespace {

failure_detail last_failure;

// Bytes that may still be read before reads fail; -1: reads never fail.
std::atomic<std::int64_t> read_allowance{-1};

// False once an armed allowance does not cover count more bytes.
bool ReadAllowed(std::int32_t count) {
  std::int64_t left = read_allowance.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left < count) return false;
    if (read_allowance.compare_exchange_weak(left, left - count, std::memory_order_relaxed)) return true;
  }
  return true;
}

// Workers may fail at once: the record of the last failure takes turns.
std::mutex failure_mutex;

[[noreturn]] void Fail(const char* what, const std::string& path, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(failure_mutex);
    last_failure = {path, reason};
  }
  throw FileError(std::string(what) + " '" + path + "': " + reason);
}

[[noreturn]] void Fail(const char* what, const std::string& path, int err) { Fail(what, path, std::strerror(err)); }

// Cutting a large file, and writing back one that replaced a large file
// (the file system then flushes it all at close), take a long time in one
// call: they are done a slice at a time, with a chance for the window to
// handle its events after each slice.
constexpr off_t kCutSlice = off_t{16} << 20;
constexpr off_t kWriteBackSlice = off_t{2} << 20;

}  // namespace

const failure_detail& LastFailure() { return last_failure; }

void File::FailReadsAfter(std::int64_t bytes) { read_allowance.store(bytes < 0 ? -1 : bytes); }
void ClearLastFailure() { last_failure = {}; }
void SetLastFailure(failure_detail failure) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = std::move(failure);
}

File::~File() { CloseQuietly(); }

void File::Bind(std::string path) {
  CloseQuietly();
  path_ = std::move(path);
}

void File::Open(int flags) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  // O_NONBLOCK keeps a fifo or a device from blocking the open; it is
  // cleared again once the file is known to be a regular one.
  int fd;
  do {
    fd = ::open(path_.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("cannot open", path_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail("cannot stat", path_, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) Fail("not a regular file", path_, EISDIR);
    Fail("not a regular file", path_, "not a regular file; use - for standard input");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
}

void File::OpenRead() { Open(O_RDWR); }

void File::OpenReadOnly() { Open(O_RDONLY); }

void File::Adopt(int fd, std::string name) {
  CloseQuietly();
  path_ = std::move(name);
  fd_ = fd;
  adopted_ = true;
}

void File::OpenDiscard() {
  CloseQuietly();
  discard_ = true;
}

// Why every way in ends in O_NOFOLLOW or O_EXCL: the name is looked at
// first (lstat) and then opened, and another program may swap the entry in
// between. An existing regular file is opened with O_NOFOLLOW, which fails
// rather than follow a link put there since; a name that was a link, or a
// file with other hard links, is unlinked (which never follows a link) and
// made anew with O_EXCL, which fails if anything has taken the name
// meanwhile. So whatever the race, the bytes go into no file but one this
// call made or found as the name's own, unshared, regular file; at worst the
// operation fails.
void File::Create(unsigned new_mode) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  struct stat entry;
  if (::lstat(path_.c_str(), &entry) != 0) {
    if (errno != ENOENT) Fail("cannot create", path_, errno);
    CreateNew(new_mode);
  } else if (S_ISLNK(entry.st_mode)) {
    struct stat target;
    if (::stat(path_.c_str(), &target) == 0) {
      if (!S_ISREG(target.st_mode)) Fail("not a regular file", path_, S_ISDIR(target.st_mode) ? EISDIR : EINVAL);
    } else if (errno != ENOENT) {
      Fail("cannot create", path_, errno);
    }
    if (::unlink(path_.c_str()) != 0) Fail("cannot replace", path_, errno);
    CreateNew(new_mode);
  } else if (S_ISREG(entry.st_mode)) {
    // Opened first, so that a file that may not be written is refused
    // whether or not it has other links.
    struct stat st;
    {
      const InterruptsHeld held;
      Open(O_RDWR | O_CREAT | O_NOFOLLOW);
      if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        CloseQuietly();
        Fail("cannot stat", path_, err);
      }
      if (st.st_nlink == 1) interrupt_slot_ = RemoveOnInterrupt(path_);
    }
    if (st.st_nlink > 1) {
      CloseQuietly();
      if (::unlink(path_.c_str()) != 0) Fail("cannot replace", path_, errno);
      CreateNew(new_mode);
    } else {
      Cut(st.st_size);
    }
  } else {
    Fail("not a regular file", path_, S_ISDIR(entry.st_mode) ? EISDIR : EINVAL);
  }
}

// The path is registered for removal once the file is made, with the
// interrupts held meanwhile: an interrupt neither leaves the new file behind
// nor removes one this call did not make.
void File::CreateNew(unsigned new_mode) {
  const InterruptsHeld held;
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(new_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("cannot create", path_, errno);
  fd_ = fd;
  interrupt_slot_ = RemoveOnInterrupt(path_);
}

void File::Cut(std::int64_t size_now) {
  for (off_t size = static_cast<off_t>(size_now); size > 0;) {
    size = size > kCutSlice ? size - kCutSlice : 0;
    if (::ftruncate(fd_, size) != 0) {
      const int err = errno;
      CloseQuietly();
      Fail("cannot cut", path_, err);
    }
    Application.PollEvents();
    replaced_ = true;
  }
}

bool File::Attributes(file_attributes& attributes) const {
  struct stat st;
  if (fd_ < 0 || adopted_ || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  attributes.mode = static_cast<unsigned>(st.st_mode) & 0777;
  attributes.atime = st.st_atim;
  attributes.mtime = st.st_mtim;
  return true;
}

void File::Carry(const file_attributes& attributes) noexcept {
  if (fd_ < 0 || adopted_ || discard_) return;
  (void)::fchmod(fd_, static_cast<mode_t>(attributes.mode & 0777));
  times_ = attributes;
  carry_times_ = true;
}

void File::Read(void* buffer, std::int32_t count) {
  if (ReadUpTo(buffer, count) != count) throw FileError("unexpected end of '" + path_ + "'");
}

std::int32_t File::ReadUpTo(void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("read from a closed file");
  if (count < 0) throw FileError("negative read count");
  if (!ReadAllowed(count)) Fail("cannot read", path_, EIO);
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::read(fd_, at, static_cast<size_t>(left));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path_, errno);
    }
    if (got == 0) break;
    at += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
  return count - left;
}

void File::ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const {
  if (fd_ < 0) throw FileError("read from a closed file");
  if (count < 0 || offset < 0) throw FileError("negative read count or offset");
  if (!ReadAllowed(count)) Fail("cannot read", path_, EIO);
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::pread(fd_, at, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path_, errno);
    }
    if (got == 0) throw FileError("unexpected end of '" + path_ + "'");
    at += got;
    offset += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
}

void File::Write(const void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("write to a closed file");
  if (count < 0) throw FileError("negative write count");
  if (discard_) return;
  const auto* at = static_cast<const char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t put = ::write(fd_, at, static_cast<size_t>(left));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path_, errno);
    }
    if (put == 0) Fail("cannot write", path_, ENOSPC);
    at += put;
    left -= static_cast<std::int32_t>(put);
    total_written_.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
  }
}

std::int64_t File::Size64() const {
  if (!IsOpen()) throw FileError("size of a closed file");
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("cannot stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

std::int32_t File::Size() const {
  const std::int64_t size = Size64();
  if (size > std::numeric_limits<std::int32_t>::max()) {
    last_failure = {path_, std::strerror(EFBIG)};
    throw FileError("'" + path_ + "' is 2 GiB or larger");
  }
  return static_cast<std::int32_t>(size);
}

bool File::IsSameFile(const std::string& path) const {
  struct stat mine, other;
  if (!IsOpen() || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

void File::Close() {
  if (!IsOpen()) throw FileError("close of a closed file");
  if (replaced_) {
    // Start the write-back ourselves, so the close has little left to do.
    const std::int64_t size = Size64();
    for (off_t at = 0; at < size; at += kWriteBackSlice) {
      ::sync_file_range(fd_, at, kWriteBackSlice, SYNC_FILE_RANGE_WRITE);
      Application.PollEvents();
    }
  }
  replaced_ = false;
  if (discard_ || adopted_) {
    discard_ = adopted_ = false;
    fd_ = -1;
    return;
  }
  if (carry_times_) {
    const timespec times[2] = {times_.atime, times_.mtime};
    (void)::futimens(fd_, times);
    carry_times_ = false;
  }
  KeepOnInterrupt(interrupt_slot_);
  interrupt_slot_ = -1;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) Fail("cannot close", path_, errno);
}

void File::CloseQuietly() noexcept {
  KeepOnInterrupt(interrupt_slot_);
  interrupt_slot_ = -1;
  carry_times_ = false;
  if (!IsOpen()) return;
  if (!discard_ && !adopted_) ::close(fd_);
  fd_ = -1;
  replaced_ = discard_ = adopted_ = false;
}

}  // namespace platform
