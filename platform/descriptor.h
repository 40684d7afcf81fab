// descriptor.h - one open file's descriptor: exact reads and writes, size,
// attributes, and the record of the file layer's last failure
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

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
// Records a failure that is not a system call's, with a reason of the
// program's own ("the output is the input").
void SetLastFailure(const std::string& path, const std::string& reason);
// Records the failure of what on path and throws it: the reason is err's
// text, or the program's own.
[[noreturn]] void Fail(const char* what, const std::string& path, int err);
[[noreturn]] void Fail(const char* what, const std::string& path, const std::string& reason);

// A copy out of the page cache runs at its fastest where its destination
// stands at the same place in a 4 KiB page as the file offset it copies
// from. Here (AMD EPYC, whose copies take rep movsb) a destination 1 to 31
// bytes past that place made pread 3.7 times slower: 72 MB in 448 KiB reads
// took 29 ms against 7.8 at the same place, and 7.6 to 8.5 ms at each of
// 32 to 4095 bytes past it tried. A buffer kReadSlack bytes longer than a
// read leaves room to place the read so (ReadPlace).
inline constexpr std::size_t kReadPage = 4096;
inline constexpr std::size_t kReadSlack = kReadPage - 1;
// The first address at or after buffer that stands at offset's place in a
// kReadPage page: where a read by offset from there (ReadAt) goes into
// buffer; at most kReadSlack bytes past buffer.
inline std::uint8_t* ReadPlace(std::uint8_t* buffer, std::int64_t offset) {
  const auto at = reinterpret_cast<std::uintptr_t>(buffer);
  return buffer + ((static_cast<std::uintptr_t>(offset) - at) & (kReadPage - 1));
}

// What one file hands on to another: its permission bits, its times and
// its owner.
struct file_attributes {
  unsigned mode = 0;  // permission bits only (at most 0777)
  timespec atime{};
  timespec mtime{};
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};

// A piece of bytes for Descriptor::WriteGather.
struct write_piece {
  const void* data;
  std::size_t length;
};

// One open file, or none. Its kind says who owns the descriptor: an owned
// one is closed here, an adopted one (standard input or output, a pipe) is
// the caller's and only forgotten, and a sink has none at all. name_ is the
// file's name in messages only: nothing is ever opened by it but in Open.
// Reads and writes move exactly the count asked for or throw, and every
// byte moved counts in the totals.
class Descriptor {
 public:
  enum class kind { none, owned, adopted, sink };

  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Drop(); }

  // Opens the existing regular file at path with flags (O_RDWR or
  // O_RDONLY) at its start; a fifo or a device is refused without blocking.
  void Open(const std::string& path, int flags);
  // Takes fd, a file this process has just made, as its own.
  void Own(int fd, const std::string& name);
  // Takes the caller's open descriptor, read or written as a stream.
  void Adopt(int fd, const std::string& name);
  // Becomes a sink: every write succeeds and the bytes go nowhere.
  void OpenSink(const std::string& name);

  bool IsOpen() const { return kind_ != kind::none; }
  kind Kind() const { return kind_; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  void Read(void* buffer, std::int32_t count);
  // Reads count bytes, fewer only where the file or stream ends; returns
  // how many.
  std::int32_t ReadUpTo(void* buffer, std::int32_t count);
  // Reads count bytes from offset, the position unused and unmoved; at its
  // fastest into a buffer placed by ReadPlace.
  void ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const;
  void Write(const void* buffer, std::int32_t count);
  // Writes the count pieces in turn as Write would write them one after
  // another, but in as few calls as the system takes (writev): a file
  // system's cost is mostly per call.
  void WriteGather(const write_piece* pieces, std::size_t count);
  // Writes count bytes at offset by pwrite; several threads may write
  // disjoint parts at once. On a failure written, if given, is the count of
  // bytes from offset on that did reach the file.
  void WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written);
  std::int64_t Position() const;
  // Moves the position to at.
  void Seek(std::int64_t at);
  // Cuts the file to size bytes, or lengthens it with a hole.
  void Resize(std::int64_t size);
  // Sets aside the disk blocks for an owned file to grow to size bytes by
  // writes, its size unchanged, where that makes them faster: on ext4 a
  // write into blocks set aside does not reserve them one page at a time
  // (100 MiB written in 1 MiB writes: 0.78 of the time, the reservation
  // included); on tmpfs it is slower, and elsewhere untried, so nothing is
  // done. Never fails: where the blocks cannot be had the writes go on as
  // without. Close and Drop give back what lies past a size short of it
  // (a cut of the file, which sets its time of change).
  void Reserve(std::int64_t size) noexcept;
  // Gives back the blocks Reserve set aside past the size written, at once
  // (before a file's times are set).
  void GiveBackReserve() noexcept;
  std::int64_t Size64() const;
  // The size, throwing for 2^31 bytes or more.
  std::int32_t Size() const;
  // The permission bits, times and owner of an owned regular file; false
  // for a stream or a sink.
  bool Attributes(file_attributes& attributes) const;
  // True when path names this open file, through a link or otherwise.
  bool IsSameFile(const std::string& path) const;

  // Closes an owned descriptor, its error checked; forgets an adopted one
  // or a sink.
  void Close();
  // The same, silently.
  void Drop() noexcept;

  // Bytes moved by all reads and writes of all files since program start.
  static std::uint64_t TotalBytesRead() { return total_read_.load(std::memory_order_relaxed); }
  static std::uint64_t TotalBytesWritten() { return total_written_.load(std::memory_order_relaxed); }
  // Adds count bytes written other than by this class (through a mapping).
  static void CountWritten(std::uint64_t count) { total_written_.fetch_add(count, std::memory_order_relaxed); }
  // For tests: once `bytes` more bytes have been read (by Read or ReadAt,
  // any file), every read fails with EIO; a negative count disarms it.
  static void FailReadsAfter(std::int64_t bytes);
  // For tests: every read by offset (ReadAt, any file) of bytes that reach
  // into [from, to) fails with EIO, whichever thread reads and in whatever
  // order; from >= to disarms it.
  static void FailReadsBetween(std::int64_t from, std::int64_t to);

 private:
  int fd_ = -1;  // -1 exactly when kind_ is none or sink
  kind kind_ = kind::none;
  std::int64_t reserved_ = 0;  // the size Reserve set blocks aside for, else 0
  std::string name_;
  static std::atomic<std::uint64_t> total_read_;
  static std::atomic<std::uint64_t> total_written_;
};

}  // namespace platform
