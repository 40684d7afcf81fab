// file.cpp - the file layer: a path bound to a descriptor, its writes by
// offset and the new file it makes
#include "platform/file.h"

#include <fcntl.h>

#include <utility>

namespace platform {

// Binds a path to one descriptor and hands each call on: plain reads and writes to descriptor_,
// writes by offset to writes_, and a new file's making and placing to made_. The last two work on
// the same descriptor_, and made_.Made() decides how Close and CloseQuietly end. Destruction
// discards, so a created file that was never closed is removed, not placed.
File::~File() { Discard(); }

void File::Bind(std::string path) {
  Discard();
  path_ = std::move(path);
}

void File::Open(int flags) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  descriptor_.Open(path_, flags);
}

void File::OpenRead() { Open(O_RDWR); }

void File::OpenReadOnly() { Open(O_RDONLY); }

void File::Create(unsigned new_mode) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  made_.Make(path_, new_mode);
}

void File::Adopt(int fd, std::string name) {
  Discard();
  path_ = std::move(name);
  descriptor_.Adopt(fd, path_);
}

void File::OpenDiscard() {
  Discard();
  descriptor_.OpenSink(path_);
}

bool File::Attributes(file_attributes& attributes) const { return descriptor_.Attributes(attributes); }

void File::Carry(const file_attributes& attributes) noexcept { made_.Carry(attributes); }

void File::Read(void* buffer, std::int32_t count) { descriptor_.Read(buffer, count); }

std::int32_t File::ReadUpTo(void* buffer, std::int32_t count) { return descriptor_.ReadUpTo(buffer, count); }

void File::ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const {
  descriptor_.ReadAt(buffer, count, offset);
}

void File::Write(const void* buffer, std::int32_t count) { descriptor_.Write(buffer, count); }

std::int64_t File::Position() const { return descriptor_.Position(); }

void File::ReadyWrites(std::int64_t from, std::int64_t to) noexcept {
  if (Positional()) writes_.Ready(from, to);
}

void File::Reserve(std::int64_t size) noexcept {
  if (made_.Made()) descriptor_.Reserve(size);
}

void File::WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written) {
  // Cleared before the check, so that a caller catching the throw for a stream reads 0 and not a
  // stale count.
  if (written != nullptr) *written = 0;
  if (!Positional()) throw FileError("write by offset to a stream: '" + path_ + "'");
  // With [100, 200) mapped by ReadyWrites, 50 bytes at 100 are copied into the mapping; 50 at 180
  // would end at 230, so they go by pwrite.
  writes_.WriteAt(buffer, count, offset, written);
}

void File::EndWrites(std::int64_t end) {
  if (!Positional()) throw FileError("write by offset to a stream: '" + path_ + "'");
  // If ReadyWrites sized the file to 1000 and end is 700, the last 300 bytes are cut off.
  writes_.End(end);
}

std::int64_t File::Size64() const { return descriptor_.Size64(); }

std::int32_t File::Size() const { return descriptor_.Size(); }

bool File::IsSameFile(const std::string& path) const { return descriptor_.IsSameFile(path); }

void File::Close() {
  if (!IsOpen()) throw FileError("close of a closed file");
  writes_.Unmap();
  if (made_.Made()) {
    made_.Place();
  } else {
    descriptor_.Close();
  }
}

void File::CloseQuietly() noexcept {
  // Keep comes first, since Discard removes a made file not yet put at its path.
  if (made_.Made()) made_.Keep();
  Discard();
}

void File::Discard() noexcept {
  made_.Discard();
  writes_.Unmap();
  descriptor_.Drop();
}

}  // namespace platform
