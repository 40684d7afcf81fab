// file.h - binary files with a record size of one byte, over POSIX
#pragma once

#include <sys/types.h>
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
// Records a failure that is not a system call's, with a reason of the
// program's own ("the output is the input").
void SetLastFailure(const std::string& path, const std::string& reason);

// What one file hands on to another: its permission bits, its times and
// its owner.
struct file_attributes {
  unsigned mode = 0;  // permission bits only (at most 0777)
  timespec atime{};
  timespec mtime{};
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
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
  // Makes a new file for the bound path in the path's folder: unnamed
  // (O_TMPFILE) where the file system allows it, else under a fresh hidden
  // name (".hfn-" and six characters) made with O_EXCL. It is 0600 while it
  // is written. Whatever stands at the path is never opened and stays as it
  // is until Close puts the new file in its place. Refused: a name that is
  // or leads to a folder, a fifo or a device, and an existing file that the
  // user may not write. The file gets new_mode less the umask at Close,
  // unless Carry gives it other attributes.
  void Create(unsigned new_mode = 0666);
  // Takes an already open descriptor (standard input or output, a pipe) as
  // this file, named name in messages. It is read or written as a stream;
  // Close does not close the descriptor.
  void Adopt(int fd, std::string name);
  // Opens a sink: every write succeeds and the bytes go nowhere.
  void OpenDiscard();
  // The open file's permission bits and times; false for a stream or a sink.
  bool Attributes(file_attributes& attributes) const;
  // Gives the file Create made the permission bits and times of attributes
  // at Close, and when the process runs as root their owner and group too.
  // Failures to set them are ignored; streams and sinks are left alone.
  void Carry(const file_attributes& attributes) noexcept;
  void Read(void* buffer, std::int32_t count);
  // Reads count bytes, fewer only where the file or stream ends; returns
  // how many.
  std::int32_t ReadUpTo(void* buffer, std::int32_t count);
  // Reads count bytes from offset without using or moving the file's
  // position: several threads may read one open file at once.
  void ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const;
  void Write(const void* buffer, std::int32_t count);
  // Writes by offset, for workers that write parts of one file at once:
  // only a file Create made takes them (Positional), and Write goes on at
  // Position, which WriteAt does not move; EndWrites puts it after them.
  bool Positional() const { return made_ && fd_ >= 0; }
  std::int64_t Position() const;
  // Readies the bytes [from, to) for WriteAt from several threads at once.
  // On tmpfs, where write() and pwrite() of one file take turns in the
  // kernel, the file is sized to `to` and mapped, and WriteAt copies into
  // its pages on every core; elsewhere nothing is done. Never fails: without
  // the mapping WriteAt writes by pwrite.
  void ReadyWrites(std::int64_t from, std::int64_t to) noexcept;
  // Whether ReadyWrites mapped the file: WriteAt's then run side by side;
  // else they take turns in the kernel.
  bool WritesMapped() const { return map_ != nullptr; }
  // Writes count bytes at offset; several threads may write disjoint parts
  // at once. A failure throws, as Write's; written, if given, is then the
  // count of bytes from offset on that did reach the file.
  void WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written = nullptr);
  // Once every WriteAt has returned: the file ends at end (what lay beyond
  // it is cut off) and the next Write goes there.
  void EndWrites(std::int64_t end);
  // Size of the open file; throws for 2^31 bytes or more.
  std::int32_t Size() const;
  // Size of the open file as a 64-bit count.
  std::int64_t Size64() const;
  // Closes the file, its errors checked. A file Create made then takes its
  // attributes and is put at its path by rename, replacing whatever stands
  // there (a file, or a link, which is not followed); when a file stood
  // there, its write-back is started a slice at a time first, and the front
  // end's events may be dispatched between slices (Application.PollEvents).
  // On a failure the new file is removed and the path left as it was.
  void Close();
  // A file at least this large that Close replaces is freed on a thread of
  // its own: freeing 1 GB of pages took over 100 ms in one call here.
  static constexpr std::int64_t kFreeAside = std::int64_t{32} << 20;
  // Closes if open and ignores any failure: for clean-up after an error. A
  // file Create made, holding what was written so far, is put at its path
  // only where nothing stood there at Create and nothing has appeared
  // since; otherwise it is removed.
  void CloseQuietly() noexcept;
  // Closes if open; a file Create made is removed and never appears. For
  // outputs whose bytes are known to be wrong.
  void Discard() noexcept;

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
  // For tests: calls hook with the name of each step of making an output
  // and the path it concerns ("temporary": a hidden name about to be made
  // with O_EXCL; "made": the new file exists; "placing": Close is about to
  // rename it over the path; "keeping": CloseQuietly is about to put it at
  // a path where nothing stood; "freeing": a large file it replaced is about
  // to be freed aside under a hidden name). With named true, hidden names are used
  // even where unnamed files could be made. nullptr disarms the hook.
  using step_hook = void (*)(const char* step, const std::string& path);
  static void SetStepHook(step_hook hook, bool named = false);

 private:
  void Open(int flags);
  void MakeTemporary();
  void NameTemporary();
  void Finish(bool keep_times);
  static void FreeAside(const std::string& name, int slot) noexcept;
  void Drop() noexcept;
  void Unregister() noexcept;
  void Unmap() noexcept;

  std::string path_;
  int fd_ = -1;
  bool adopted_ = false;   // the descriptor is the caller's: never closed here
  bool discard_ = false;   // a sink: no descriptor
  // A file Create made, until it is placed or dropped.
  bool made_ = false;
  bool stood_ = false;      // something stood at path_ at Create
  std::string temporary_;   // its hidden name; empty while it is unnamed
  unsigned new_mode_ = 0;   // its mode when nothing is carried, the umask applied
  bool carry_ = false;      // Close gives it carried_
  file_attributes carried_;
  int interrupt_slot_ = -1;  // removal of temporary_ on interrupt
  // ReadyWrites's mapping of the file's bytes [map_from_, map_to_), the
  // first at map_ + map_skip_ (the mapping starts on a page).
  std::uint8_t* map_ = nullptr;
  std::size_t map_length_ = 0;
  std::size_t map_skip_ = 0;
  std::int64_t map_from_ = 0;
  std::int64_t map_to_ = 0;
  static std::atomic<std::uint64_t> total_read_;
  static std::atomic<std::uint64_t> total_written_;
};

}  // namespace platform
