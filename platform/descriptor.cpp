// descriptor.cpp - exact reads and writes over a POSIX descriptor
#include "platform/descriptor.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace platform {

// Wraps raw POSIX descriptors so that callers get whole transfers or a FileError: the transfer
// loops resume after EINTR and after partial reads or writes. A descriptor is owned (closed here),
// adopted (left open for whoever supplied it) or a sink that discards what is written. A failed
// system call usually goes through Fail, which records the path and reason in one shared record
// before it throws. The byte totals and the armed read failures are also shared by all
// descriptors, so they are atomic and may be touched from several threads.
std::atomic<std::uint64_t> Descriptor::total_read_{0};
std::atomic<std::uint64_t> Descriptor::total_written_{0};

namespace {

failure_detail last_failure;
// Workers may fail at once: the record of the last failure takes turns.
std::mutex failure_mutex;

// Bytes that may still be read before reads fail; -1: reads never fail.
std::atomic<std::int64_t> read_allowance{-1};
// The offsets that reads by offset fail at: [failing_from, failing_to).
std::atomic<std::int64_t> failing_from{0};
std::atomic<std::int64_t> failing_to{0};

// False once an armed allowance does not cover count more bytes.
bool ReadAllowed(std::int32_t count) {
  // A refused read leaves the allowance as it was. With 10 bytes armed, a read of 6 leaves 4,
  // another of 6 is refused, and one of 4 still passes.
  std::int64_t left = read_allowance.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left < count) return false;
    // On failure the exchange reloads left, so the next turn judges the value another thread
    // stored, which may be -1 by then.
    if (read_allowance.compare_exchange_weak(left, left - count, std::memory_order_relaxed)) return true;
  }
  return true;
}

}  // namespace

const failure_detail& LastFailure() { return last_failure; }

void ClearLastFailure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = {};
}

void SetLastFailure(const std::string& path, const std::string& reason) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = {path, reason};
}

// The record is written before the throw, so a handler that catches the FileError finds the path
// and reason already in place.
void Fail(const char* what, const std::string& path, const std::string& reason) {
  SetLastFailure(path, reason);
  throw FileError(std::string(what) + " '" + path + "': " + reason);
}

void Fail(const char* what, const std::string& path, int err) { Fail(what, path, std::strerror(err)); }

// Any negative value disarms the limit, while 0 refuses the next read that asks for at least one
// byte.
void Descriptor::FailReadsAfter(std::int64_t bytes) { read_allowance.store(bytes < 0 ? -1 : bytes); }

void Descriptor::FailReadsBetween(std::int64_t from, std::int64_t to) {
  // An empty range is stored as [0, 0), which no read can hit because ReadAt refuses negative
  // offsets first.
  failing_from.store(from < to ? from : 0);
  failing_to.store(from < to ? to : 0);
}

void Descriptor::Open(const std::string& path, int flags) {
  // Whatever was held before is released first, so an Open that fails leaves the object closed.
  Drop();
  // O_NONBLOCK keeps a fifo or a device from blocking the open; it is
  // cleared again once the file is known to be a regular one.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("cannot open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved before it.
    const int err = errno;
    ::close(fd);
    Fail("cannot stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) Fail("not a regular file", path, EISDIR);
    Fail("not a regular file", path, "not a regular file; use - for standard input");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Own(fd, path);
}

void Descriptor::Own(int fd, const std::string& name) {
  Drop();
  fd_ = fd;
  kind_ = kind::owned;
  name_ = name;
}

void Descriptor::Adopt(int fd, const std::string& name) {
  Drop();
  fd_ = fd;
  // Adopted means that Close and Drop forget the number but leave the descriptor itself open.
  kind_ = kind::adopted;
  name_ = name;
}

void Descriptor::OpenSink(const std::string& name) {
  Drop();
  // fd_ stays -1 after Drop, so Position and ReadAt treat a sink as a closed file.
  kind_ = kind::sink;
  name_ = name;
}

void Descriptor::Read(void* buffer, std::int32_t count) {
  if (ReadUpTo(buffer, count) != count) throw FileError("unexpected end of '" + name_ + "'");
}

// Returns fewer than count bytes only when the file ends first. The whole count is charged to the
// armed allowance up front, even if the file turns out shorter.
std::int32_t Descriptor::ReadUpTo(void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("read from a closed file");
  if (count < 0) throw FileError("negative read count");
  if (!ReadAllowed(count)) Fail("cannot read", name_, EIO);
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::read(fd_, at, static_cast<size_t>(left));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", name_, errno);
    }
    if (got == 0) break;
    at += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
  return count - left;
}

// pread takes its own offset and leaves the file position alone, so threads can read different
// parts through one descriptor. Unlike ReadUpTo, an early end of file is an error here.
void Descriptor::ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const {
  if (fd_ < 0) throw FileError("read from a closed file");
  if (count < 0 || offset < 0) throw FileError("negative read count or offset");
  if (!ReadAllowed(count)) Fail("cannot read", name_, EIO);
  // Two half-open ranges overlap. With [100, 200) armed, 10 bytes at 95 fail since 105 > 100, but
  // 5 bytes at 95 end at 100 and pass.
  if (offset < failing_to.load(std::memory_order_relaxed) && offset + count > failing_from.load(std::memory_order_relaxed)) {
    Fail("cannot read", name_, EIO);
  }
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::pread(fd_, at, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", name_, errno);
    }
    if (got == 0) throw FileError("unexpected end of '" + name_ + "'");
    at += got;
    offset += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
}

void Descriptor::Write(const void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("write to a closed file");
  if (count < 0) throw FileError("negative write count");
  if (kind_ == kind::sink) return;
  const auto* at = static_cast<const char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t put = ::write(fd_, at, static_cast<size_t>(left));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", name_, errno);
    }
    // A write that makes no progress is reported as a full disk; otherwise the loop would never
    // end.
    if (put == 0) Fail("cannot write", name_, ENOSPC);
    at += put;
    left -= static_cast<std::int32_t>(put);
    total_written_.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
  }
}

void Descriptor::WriteGather(const write_piece* pieces, std::size_t count) {
  if (!IsOpen()) throw FileError("write to a closed file");
  if (kind_ == kind::sink) return;
  // The pieces still to write, the first of them from at on.
  constexpr std::size_t kMostPieces = 64;
  // next is the first piece not fully written and at the bytes of it already out, so each round
  // rebuilds the vector from there.
  std::size_t next = 0;
  std::size_t at = 0;
  while (next < count) {
    iovec vector[kMostPieces];
    int n = 0;
    for (std::size_t k = next; k < count && n < static_cast<int>(kMostPieces); ++k) {
      const std::size_t skip = k == next ? at : 0;
      vector[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[k].data) + skip);
      vector[n].iov_len = pieces[k].length - skip;
      ++n;
    }
    const ssize_t put = ::writev(fd_, vector, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", name_, errno);
    }
    std::size_t left = static_cast<std::size_t>(put);
    if (left == 0) {
      // Nothing written of pieces that are not empty: a full disk.
      bool empty = true;
      for (int k = 0; k < n; ++k) empty = empty && vector[k].iov_len == 0;
      if (!empty) Fail("cannot write", name_, ENOSPC);
    }
    total_written_.fetch_add(left, std::memory_order_relaxed);
    // Past the pieces written whole, and into the one written in part.
    for (int k = 0; k < n; ++k) {
      // For lengths 5, 0 and 4 with 7 bytes written, the first two pieces are passed, 2 bytes
      // remain, and the next round starts 2 bytes into the third. Empty pieces are stepped over
      // even when nothing was written.
      if (left < vector[k].iov_len) {
        at += left;
        break;
      }
      left -= vector[k].iov_len;
      ++next;
      at = 0;
    }
  }
}

void Descriptor::WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written) {
  if (written != nullptr) *written = 0;
  if (count < 0 || offset < 0) throw FileError("negative write count or offset");
  const auto* at = static_cast<const char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t put = ::pwrite(fd_, at, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", name_, errno);
    }
    if (put == 0) Fail("cannot write", name_, ENOSPC);
    at += put;
    offset += put;
    left -= static_cast<std::int32_t>(put);
    // Updated after each partial write, so when a later one throws the caller still knows how many
    // bytes reached the file.
    if (written != nullptr) *written = count - left;
    total_written_.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
  }
}

std::int64_t Descriptor::Position() const {
  if (fd_ < 0) throw FileError("position of a closed file");
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) Fail("cannot seek", name_, errno);
  return static_cast<std::int64_t>(at);
}

void Descriptor::Seek(std::int64_t at) {
  if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) Fail("cannot seek", name_, errno);
}

void Descriptor::Resize(std::int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail("cannot write", name_, errno);
}

void Descriptor::Reserve(std::int64_t size) noexcept {
  struct statfs fs;
  // Reserving is only a help: for other kinds of descriptor or file system it silently does
  // nothing.
  if (kind_ != kind::owned || size <= 0 || ::fstatfs(fd_, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return;
  // Set before fallocate, because GiveBackReserve does nothing while reserved_ is 0 and must also
  // clean up after a failed call.
  reserved_ = size;
  // Blocks had before a failure (a disk that fills up) are given back at once.
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) GiveBackReserve();
}

void Descriptor::GiveBackReserve() noexcept {
  if (reserved_ == 0) return;
  const std::int64_t reserved = reserved_;
  reserved_ = 0;
  // On ext4 a cut to the size it has frees the blocks past it.
  struct stat st;
  // With 1000 bytes reserved and 400 written, the cut to 400 keeps the contents. A file that has
  // grown to the reserved size has nothing past its end to free.
  if (::fstat(fd_, &st) == 0 && st.st_size < reserved) (void)::ftruncate(fd_, st.st_size);
}

std::int64_t Descriptor::Size64() const {
  if (!IsOpen()) throw FileError("size of a closed file");
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("cannot stat", name_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

std::int32_t Descriptor::Size() const {
  const std::int64_t size = Size64();
  // The largest size that passes is 2147483647 bytes, one less than 2 GiB.
  if (size > std::numeric_limits<std::int32_t>::max()) {
    SetLastFailure(name_, std::strerror(EFBIG));
    throw FileError("'" + name_ + "' is 2 GiB or larger");
  }
  return static_cast<std::int32_t>(size);
}

bool Descriptor::Attributes(file_attributes& attributes) const {
  struct stat st;
  if (kind_ != kind::owned || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Keeps only the permission bits, dropping the file type and the set-user-ID, set-group-ID and
  // sticky bits.
  attributes.mode = static_cast<unsigned>(st.st_mode) & 0777;
  attributes.atime = st.st_atim;
  attributes.mtime = st.st_mtim;
  attributes.owner = st.st_uid;
  attributes.group = st.st_gid;
  return true;
}

bool Descriptor::IsSameFile(const std::string& path) const {
  struct stat mine, other;
  if (!IsOpen() || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  // Device and inode together identify a file, so another hard link or a symbolic link to it also
  // counts as the same.
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

void Descriptor::Close() {
  GiveBackReserve();
  const int fd = fd_;
  const bool owned = kind_ == kind::owned;
  // The members are reset before close can fail and throw, so a later Close or Drop cannot close
  // the same number twice.
  fd_ = -1;
  kind_ = kind::none;
  if (owned && ::close(fd) != 0 && errno != EINTR) Fail("cannot close", name_, errno);
}

// The quiet counterpart of Close: it ignores a close error, because it may not throw.
void Descriptor::Drop() noexcept {
  GiveBackReserve();
  if (kind_ == kind::owned) ::close(fd_);
  fd_ = -1;
  kind_ = kind::none;
}

}  // namespace platform
