// file.h - binary files with a record size of one byte, over POSIX
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/descriptor.h"
#include "platform/mapped_writer.h"
#include "platform/new_file.h"

namespace platform {

// The size of the blocks in which the engine reads and writes files: large
// enough that system calls stop mattering, small enough for the copies into
// and out of the page cache to stay fast (64 KiB measured best here).
inline constexpr std::int32_t kBlockSize = 64 * 1024;

// A file bound to a path. Opening for reading asks for write access too, so
// a file that may not be written cannot be opened; only regular files are
// opened. Reads and writes move exactly the count asked for or throw.
//
// The composition of the three layers below: descriptor_ holds whatever is
// open (a file opened, made, adopted, or a sink), writes_ writes by offset
// into it, and made_ holds a file Create made until it is placed or dropped.
// path_ is what Bind or Adopt gave: the path Open and Create use, and the
// name in messages.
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
  // user may not write (unless SetReplaceUnwritable says otherwise). The
  // file gets new_mode less the umask at Close,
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
  // position: several threads may read one open file at once. At its
  // fastest into a buffer placed by ReadPlace.
  void ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const;
  void Write(const void* buffer, std::int32_t count);
  // Writes the count pieces in turn, in as few calls as the system takes.
  void WriteGather(const write_piece* pieces, std::size_t count) { descriptor_.WriteGather(pieces, count); }
  // Writes by offset, for workers that write parts of one file at once:
  // only a file Create made takes them (Positional), and Write goes on at
  // Position, which WriteAt does not move; EndWrites puts it after them.
  bool Positional() const { return made_.Made() && descriptor_.fd() >= 0; }
  std::int64_t Position() const;
  // Readies the bytes [from, to) for WriteAt from several threads at once.
  // On tmpfs, where write() and pwrite() of one file take turns in the
  // kernel, the file is sized to `to` and mapped, and WriteAt copies into
  // its pages on every core; elsewhere nothing is done. Never fails: without
  // the mapping WriteAt writes by pwrite.
  void ReadyWrites(std::int64_t from, std::int64_t to) noexcept;
  // Whether ReadyWrites mapped the file: WriteAt's then run side by side;
  // else they take turns in the kernel.
  bool WritesMapped() const { return writes_.Mapped(); }
  // Whether ReadyWrites could map a file that Create makes at path (which
  // need not exist yet): for plans made before the file is.
  static bool WritesMappable(const std::string& path) noexcept { return MappedWriter::Mappable(path); }
  // Sets aside room for a file Create made to grow to size bytes, where the
  // file system writes faster so (Descriptor::Reserve); what the writes do
  // not reach is given back when the file is closed. Never fails.
  void Reserve(std::int64_t size) noexcept;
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
  // attributes and is put at its path: linked straight to it where nothing
  // stands there, else by rename, replacing whatever stands there (a file,
  // or a link, which is not followed); when a file stood there, its
  // write-back is started a slice at a time first, and the front end's
  // events may be dispatched between slices (Application.PollEvents). With
  // SetSyncOutputs(true) the file is flushed before it is named and its
  // folder after. On a failure the new file is removed and the path left as
  // it was.
  void Close();
  // A file at least this large that Close replaces is freed on a thread of
  // its own: freeing 1 GB of pages took over 100 ms in one call here.
  static constexpr std::int64_t kFreeAside = NewFile::kFreeAside;
  // Closes if open and ignores any failure: for clean-up after an error. A
  // file Create made, holding what was written so far, is put at its path
  // only where nothing stood there at Create and nothing has appeared
  // since; otherwise it is removed.
  void CloseQuietly() noexcept;
  // Closes if open; a file Create made is removed and never appears. For
  // outputs whose bytes are known to be wrong.
  void Discard() noexcept;

  bool IsOpen() const { return descriptor_.IsOpen(); }
  // True for a sink (OpenDiscard): writes cost nothing.
  bool IsSink() const { return descriptor_.Kind() == Descriptor::kind::sink; }
  // True when path names this open file, through a link or otherwise.
  bool IsSameFile(const std::string& path) const;
  const std::string& path() const { return path_; }

  // Bytes moved by all reads and writes of all files since program start;
  // front ends read these to show progress.
  static std::uint64_t TotalBytesRead() { return Descriptor::TotalBytesRead(); }
  static std::uint64_t TotalBytesWritten() { return Descriptor::TotalBytesWritten(); }

  // For tests: once `bytes` more bytes have been read (by Read or ReadAt,
  // any file), every read fails with EIO; a negative count disarms it.
  static void FailReadsAfter(std::int64_t bytes) { Descriptor::FailReadsAfter(bytes); }
  // For tests: reads by offset of bytes in [from, to) fail with EIO
  // (Descriptor::FailReadsBetween).
  static void FailReadsBetween(std::int64_t from, std::int64_t to) { Descriptor::FailReadsBetween(from, to); }
  // Whether Close flushes each new file (fsync) before it is named and its
  // folder after, so that it outlasts a loss of power; off by default.
  static void SetSyncOutputs(bool sync) { NewFile::SetSyncOutputs(sync); }
  // Whether Create takes an existing file the user may not write: by
  // default it is refused, refusal_note added to the reason; with replace
  // true the new file is renamed over it where its folder allows.
  static void SetReplaceUnwritable(bool replace, std::string refusal_note = {}) {
    NewFile::SetReplaceUnwritable(replace, std::move(refusal_note));
  }

  // For tests: calls hook with the name of each step of making an output
  // and the path it concerns ("temporary": a hidden name about to be made
  // with O_EXCL; "made": the new file exists; "placing": Close is about to
  // put it at the path; "placed": it is there; "keeping": CloseQuietly is
  // about to put it at a path where nothing stood; "freeing": a large file
  // it replaced is about to be freed aside). With named true, hidden names
  // are used even where unnamed files could be made. nullptr disarms the
  // hook.
  using step_hook = NewFile::step_hook;
  static void SetStepHook(step_hook hook, bool named = false) { NewFile::SetStepHook(hook, named); }

 private:
  void Open(int flags);

  std::string path_;
  Descriptor descriptor_;
  MappedWriter writes_{descriptor_};
  NewFile made_{descriptor_, writes_};
};

}  // namespace platform
