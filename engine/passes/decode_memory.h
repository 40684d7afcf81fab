// decode_memory.h - the decode pass's buffers and counters: each its own,
// or cut one after another from the run's pages
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace decoding {

// Where a run's buffers come from, where not each its own allocation (a
// source of nullptr): cut one after another from the run's pages, from at
// on, which read as zero and are given back together (platform::Pages).
struct buffer_source {
  std::uint8_t* at;
  // Takes size bytes, rounded up to a cache line, from the pages.
  std::uint8_t* Cut(std::size_t size) {
    std::uint8_t* const p = at;
    at += (size + 63) / 64 * 64;
    return p;
  }
  // What Cut takes for size bytes.
  static constexpr std::size_t Room(std::size_t size) { return (size + 63) / 64 * 64; }
};

// A buffer left uninitialised, so that pages a run never touches are never
// made: its own, or (not freed with it) cut from the run's pages.
struct buffer_free {
  bool owned = true;
  void operator()(std::uint8_t* p) const {
    if (owned) delete[] p;
  }
};
using buffer = std::unique_ptr<std::uint8_t[], buffer_free>;
inline buffer MakeBuffer(std::size_t size, buffer_source* from) {
  if (from != nullptr) return buffer(from->Cut(size), buffer_free{false});
  return buffer(new std::uint8_t[size]);
}

// Counters that start at zero, their pages had from the system only where
// they are first used: the workers' counters are most of a run's set-up
// otherwise, zeroed one after the other before any worker starts. Their
// own, or cut from the run's pages.
class zeroed_counters {
 public:
  zeroed_counters(std::size_t n, buffer_source* from)
      : n_(n),
        owned_(from == nullptr),
        p_(owned_ ? static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)))
                  : reinterpret_cast<std::uint32_t*>(from->Cut(n * sizeof(std::uint32_t)))) {
    if (p_ == nullptr) throw std::bad_alloc();
  }
  zeroed_counters(zeroed_counters&& other) noexcept : n_(other.n_), owned_(other.owned_), p_(other.p_) {
    other.p_ = nullptr;
  }
  zeroed_counters(const zeroed_counters&) = delete;
  zeroed_counters& operator=(const zeroed_counters&) = delete;
  zeroed_counters& operator=(zeroed_counters&& other) noexcept {
    std::swap(n_, other.n_);
    std::swap(owned_, other.owned_);
    std::swap(p_, other.p_);
    return *this;
  }
  ~zeroed_counters() {
    if (owned_) std::free(p_);
  }
  std::uint32_t* data() { return p_; }
  const std::uint32_t* data() const { return p_; }
  std::size_t size() const { return n_; }
  std::uint32_t operator[](std::size_t i) const { return p_[i]; }

 private:
  std::size_t n_;
  bool owned_;
  std::uint32_t* p_;
};

}  // namespace decoding
