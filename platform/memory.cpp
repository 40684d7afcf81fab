// memory.cpp - pages of memory had from the system and given back to it
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace platform {

void ReleasePages(void* p, std::size_t n) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down, sparing neighbours' bytes on shared pages: with 4096-byte
  // pages, p at 5000 and n of 10000 give 8192 to 12288.
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + n) / page * page;
  // With no whole page inside, end can fall below first, and the unsigned length would wrap.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

Pages::Pages(std::size_t size) {
  // mmap refuses a zero length; data_ stays null, which the destructor skips.
  if (size == 0) return;
  void* const p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

Pages::Pages(Pages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The old mapping is not unmapped here but passes to other; moving onto itself changes nothing.
Pages& Pages::operator=(Pages&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

Pages::~Pages() {
  if (data_ != nullptr) (void)::munmap(data_, size_);
}

}  // namespace platform
