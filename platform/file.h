// file.h - binary files with a record size of one byte, over POSIX
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// The size of the blocks in which the engine reads and writes files: large
// enough that system calls stop mattering, small enough for the copies into
// and out of the page cache to stay fast (64 KiB measured best here).
inline constexpr std::int32_t kBlockSize = 64 * 1024;

// Every failure of the file layer is one of these.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the file layer knows of its most recent failure: the path it was
// working on and the system's reason ("No such file or directory"). Front
// ends add it to the operation's fixed message; both are empty when the last
// failure was not a system call's.
struct failure_detail {
  std::string path;
  std::string reason;
};
const failure_detail& LastFailure();
void ClearLastFailure();
// Records a failure whose reason is not the system's (a refusal of the
// engine's own); an empty path gives the reason alone in messages.
void SetLastFailure(failure_detail failure);

// What one file hands on to another: its permission bits and its times.
struct file_attributes {
  unsigned mode = 0;  // permission bits only (at most 0777)
  timespec atime{};
  timespec mtime{};
};

// A file bound to a path. Opening for reading asks for write access too, so
// a file that may not be written cannot be opened; only regular files are
// opened. Reads and writes move exactly the count asked for or throw.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes silently if still open

  // Binds a path (the bytes as given; never shortened). Opens nothing.
  void Bind(std::string path);
  // Opens the bound, existing file at its start.
  void OpenRead();
  // Opens the bound, existing file at its start for reading only (for
  // operations that never change it: testing and listing archives).
  void OpenReadOnly();
  // Creates the bound file, or cuts an existing one to 0 bytes. Never
  // writes through a link: a symbolic link that leads to a regular file or
  // to nothing, and a regular file with other hard links, are replaced by a
  // new file, their targets and link partners left as they were; a name
  // that is or leads to a folder, a fifo or a device is refused. A file
  // Create makes gets new_mode less the umask. Until Close, the path is
  // removed if the command line is interrupted. An existing file is cut a
  // slice at a time, and the front end's events may be dispatched between
  // slices (Application.PollEvents).
  void Create(unsigned new_mode = 0666);
  // Takes an already open descriptor (standard input or output, a pipe) as
  // this file, named name in messages. It is read or written as a stream;
  // Close does not close the descriptor.
  void Adopt(int fd, std::string name);
  // Opens a sink: every write succeeds and the bytes go nowhere.
  void OpenDiscard();
  // The open file's permission bits and times; false for a stream or a sink.
  bool Attributes(file_attributes& attributes) const;
  // Gives the file Create opened the permission bits of attributes now and
  // its times at Close. Failures are ignored (a file owned by someone else
  // keeps its own); streams and sinks are left alone.
  void Carry(const file_attributes& attributes) noexcept;
  void Read(void* buffer, std::int32_t count);
  // Reads count bytes, fewer only where the file or stream ends; returns
  // how many.
  std::int32_t ReadUpTo(void* buffer, std::int32_t count);
  // Reads count bytes from offset without using or moving the file's
  // position: several threads may read one open file at once.
  void ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const;
  void Write(const void* buffer, std::int32_t count);
  // Size of the open file; throws for 2^31 bytes or more.
  std::int32_t Size() const;
  // Size of the open file as a 64-bit count.
  std::int64_t Size64() const;
  // Closes the file. After Create replaced an existing file, its write-back
  // is started a slice at a time first, and the front end's events may be
  // dispatched between slices (Application.PollEvents).
  void Close();
  // Closes if open and ignores any failure: for clean-up after an error.
  void CloseQuietly() noexcept;

  bool IsOpen() const { return fd_ >= 0 || discard_; }
  // True when path names this open file, through a link or otherwise.
  bool IsSameFile(const std::string& path) const;
  const std::string& path() const { return path_; }

  // Bytes moved by all reads and writes of all files since program start;
  // front ends read these to show progress.
  static std::uint64_t TotalBytesRead() { return total_read_.load(std::memory_order_relaxed); }
  static std::uint64_t TotalBytesWritten() { return total_written_.load(std::memory_order_relaxed); }

  // For tests: once `bytes` more bytes have been read (by Read or ReadAt,
  // any file), every read fails with EIO; a negative count disarms it.
  static void FailReadsAfter(std::int64_t bytes);

 private:
  void Open(int flags);
  void CreateNew(unsigned new_mode);
  void Cut(std::int64_t size);

  std::string path_;
  int fd_ = -1;
  bool replaced_ = false;  // Create cut an existing file: write back in slices at Close
  bool adopted_ = false;   // the descriptor is the caller's: never closed here
  bool discard_ = false;   // a sink: no descriptor
  bool carry_times_ = false;  // Close sets times_ before closing
  file_attributes times_;
  int interrupt_slot_ = -1;   // removal on interrupt armed by Create, disarmed at close
  static std::atomic<std::uint64_t> total_read_;
  static std::atomic<std::uint64_t> total_written_;
};

}  // namespace platform
