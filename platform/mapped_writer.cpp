// mapped_writer.cpp - writes by offset, through a mapping on tmpfs
#include "platform/mapped_writer.h"

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void MappedWriter::Ready(std::int64_t from, std::int64_t to) noexcept {
  const int fd = file_.fd();
  if (fd < 0 || map_ != nullptr || from < 0 || to <= from) return;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size > to) return;
  // A range the file system has no room for is written in turn: writes
  // side by side would take the room out of order, and the file would keep
  // a shorter part of what came first than one writer leaves.
  if (static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_bsize) < to - st.st_size) return;
  // Sized first: a page past the end could not be mapped. Pages are had
  // one by one as WriteAt reaches them, so a full file system is met there.
  if (st.st_size < to && ::ftruncate(fd, static_cast<off_t>(to)) != 0) return;
  const std::size_t skip = static_cast<std::size_t>(from) % PageSize();
  const std::size_t length = static_cast<std::size_t>(to - from) + skip;
  void* const map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                           static_cast<off_t>(from) - static_cast<off_t>(skip));
  if (map == MAP_FAILED) {
    (void)::ftruncate(fd, st.st_size);
    return;
  }
  map_ = static_cast<std::uint8_t*>(map);
  map_length_ = length;
  map_skip_ = skip;
  map_from_ = from;
  map_to_ = to;
}

bool MappedWriter::Mappable(const std::string& path) noexcept {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) == 0) return fs.f_type == TMPFS_MAGIC;
  // Not made yet: its folder's.
  try {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  } catch (...) {
    return false;
  }
}

void MappedWriter::WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written) {
  if (written != nullptr) *written = 0;
  if (map_ != nullptr && count > 0 && offset >= map_from_ && offset + count <= map_to_) {
    // The pages are had before the copy, so that a page the file system
    // cannot give is an error here and not a SIGBUS in the copy; once
    // copied they leave this process's memory (their bytes stay in the
    // file), so that its resident size stays that of its buffers.
    std::uint8_t* const to = map_ + map_skip_ + static_cast<std::size_t>(offset - map_from_);
    const std::uintptr_t page = PageSize();
    auto* const first = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(to) / page * page);
    auto* const end = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(to) + static_cast<std::uintptr_t>(count) + page - 1) / page * page);
    const auto span = static_cast<std::size_t>(end - first);
    if (::madvise(first, span, MADV_POPULATE_WRITE) == 0) {
      std::memcpy(to, buffer, static_cast<std::size_t>(count));
      (void)::madvise(first, span, MADV_DONTNEED);
      if (written != nullptr) *written = count;
      Descriptor::CountWritten(static_cast<std::uint64_t>(count));
      return;
    }
    // Pages that cannot be had (a full file system): pwrite says why.
  }
  file_.WriteAt(buffer, count, offset, written);
}

void MappedWriter::End(std::int64_t end) {
  Unmap();
  if (file_.Size64() > end) file_.Resize(end);
  file_.Seek(end);
}

void MappedWriter::Unmap() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = map_skip_ = 0;
  map_from_ = map_to_ = 0;
}

}  // namespace platform
