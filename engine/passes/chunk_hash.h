// chunk_hash.h - the XXH3-64 hash (seed 0) of an input packed in chunks on
// several threads, from the very bytes packed: each chunk's share worked
// out by its worker from the bytes it reads, the shares joined in order.
// XXH3 takes a long input in blocks of 1024 bytes; what a block adds to
// the hash's eight accumulators depends on its own bytes alone, and only
// the scramble of the accumulators after each block needs them in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class ordered_hash;

// A chunk's share of the hash. The chunk starts at a multiple of
// kHashBlock in the input and is given to Add in pieces in turn, each a
// multiple of kHashBlock long but for the input's last.
class chunk_hash_share {
 public:
  static constexpr std::size_t kHashBlock = 1024;
  // The last bytes of the input the end of the hash reads again: its last
  // partial block (or last whole one) and the 64 bytes before its end.
  static constexpr std::size_t kTail = kHashBlock + 64;
  // What one whole block adds to the hash's accumulators.
  using block_sum = std::array<std::uint64_t, 8>;
  // The sums a chunk of length bytes keeps.
  static constexpr std::size_t Room(std::size_t length) { return length / kHashBlock; }

  chunk_hash_share() = default;
  chunk_hash_share(const chunk_hash_share&) = delete;
  chunk_hash_share& operator=(const chunk_hash_share&) = delete;
  chunk_hash_share(chunk_hash_share&&) noexcept = default;
  chunk_hash_share& operator=(chunk_hash_share&&) noexcept = default;

  // Has the room for the share of a chunk of up to length bytes, so that
  // Start and Add need no more memory for such a chunk: its own, or the
  // caller's room (Room(length) sums, kept for the share's life, so that
  // many shares may have theirs in one piece of memory).
  void Reserve(std::size_t length);
  void Reserve(std::size_t length, block_sum* room);
  // Starts the share of a new chunk of at most length bytes. into, when
  // given, holds every chunk before this one, joined, and nothing else
  // touches it until this share is joined: the bytes then go straight into
  // it as they are added, as one running hash (no sums kept), and the Join
  // has nothing left to do.
  void Start(std::size_t length, ordered_hash* into = nullptr);
  void Add(const std::uint8_t* data, std::size_t length);

 private:
  friend class ordered_hash;
  ordered_hash* into_ = nullptr;  // the running hash the bytes go to, or none
  std::vector<block_sum> own_;    // the room for the sums, when none was given
  block_sum* sums_ = nullptr;     // what each whole block adds: sums_count_ of room_
  std::size_t room_ = 0;
  std::size_t sums_count_ = 0;
  std::size_t bytes_ = 0;                           // the bytes added
  std::array<std::uint8_t, kTail> tail_{};          // the last of them, up to kTail
  std::size_t tail_bytes_ = 0;
};

// The shares of an input's chunks joined in order into its hash.
class ordered_hash {
 public:
  // size: the input's length (any, 0 too).
  explicit ordered_hash(std::uint64_t size);
  // The next chunk's share.
  void Join(const chunk_hash_share& share);
  // The next bytes, hashed in place (a share started with this as into).
  void AddRunning(const std::uint8_t* data, std::size_t length);
  // Once every byte is joined: the XXH3-64 hash of the input, seed 0.
  std::uint64_t Value() const;

 private:
  std::uint64_t size_;
  std::uint64_t scrambled_;  // the blocks whose sums are added and scrambled in order: all whole ones but the last
  std::uint64_t blocks_ = 0;   // the whole blocks joined
  alignas(64) std::uint64_t acc_[8];
  std::array<std::uint8_t, chunk_hash_share::kTail> tail_{};  // the input's last bytes joined
  std::size_t tail_bytes_ = 0;
};
