// mapped_writer.h - writes by offset from several threads into one file,
// through a mapping of its pages where that is faster
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace platform {

// Writes by offset into the regular file of a Descriptor it does not own.
// Ready may map a range of the file; while map_ is set, a write that lies
// inside [map_from_, map_to_) is a copy into its pages, any other a pwrite.
// The file's size is what decides what a failure leaves: Ready lengthens it
// to the range's end only once the mapping is sure to be made (it is cut
// back when the mapping fails), and End cuts it to where the writes really
// ended.
class MappedWriter {
 public:
  explicit MappedWriter(Descriptor& file) : file_(file) {}
  MappedWriter(const MappedWriter&) = delete;
  MappedWriter& operator=(const MappedWriter&) = delete;
  ~MappedWriter() { Unmap(); }

  // Readies the bytes [from, to) for WriteAt from several threads at once.
  // On tmpfs, where write() and pwrite() of one file take turns in the
  // kernel, the file is sized to `to` and mapped, and WriteAt copies into
  // its pages on every core, where the file system has room for them all;
  // elsewhere nothing is done. Never fails: without
  // the mapping WriteAt writes by pwrite. When a mapping is worth making is
  // the caller's to decide (engine::MapOutput).
  void Ready(std::int64_t from, std::int64_t to) noexcept;
  bool Mapped() const { return map_ != nullptr; }
  // Whether Ready could map a file made at path, which need not exist yet:
  // its file system is tmpfs (room aside). For plans made before the file.
  static bool Mappable(const std::string& path) noexcept;
  // Writes count bytes at offset; several threads may write disjoint parts
  // at once. A failure throws; written, if given, is then the count of bytes
  // from offset on that did reach the file.
  void WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written);
  // Once every WriteAt has returned: the mapping goes, the file ends at end
  // and its position is there.
  void End(std::int64_t end);
  // Lets the mapping go; the file keeps its size.
  void Unmap() noexcept;

 private:
  Descriptor& file_;
  // The mapping of the file's bytes [map_from_, map_to_), the first at
  // map_ + map_skip_ (a mapping starts on a page); nullptr: none.
  std::uint8_t* map_ = nullptr;
  std::size_t map_length_ = 0;
  std::size_t map_skip_ = 0;
  std::int64_t map_from_ = 0;
  std::int64_t map_to_ = 0;
};

}  // namespace platform
