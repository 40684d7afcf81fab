// memory.h - pages of memory had from the system and given back to it
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Gives the whole pages of [p, p + n) back to the system at once; the
// buffer stays usable, its bytes there reading as zero. Several threads may
// give back parts of one process's memory side by side, where freeing each
// buffer takes turns with the others.
void ReleasePages(void* p, std::size_t n) noexcept;

// Pages had from the system in one mapping, for a caller to cut into
// buffers: they read as zero, and each is made only where it is first
// written. They go back in one unmapping, where every buffer freed on its
// own is a flush of each processor's view of the process's memory (some
// 10 to 25 us beside a dozen threads here). Movable, not copyable.
class Pages {
 public:
  Pages() = default;
  // size bytes (none for 0); throws std::bad_alloc where they cannot be had.
  explicit Pages(std::size_t size);
  Pages(Pages&& other) noexcept;
  Pages& operator=(Pages&& other) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages();
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
