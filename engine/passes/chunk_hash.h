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

  // Has the room for the share of a chunk of up to length bytes, so that
  // Start and Add need no more memory for such a chunk.
  void Reserve(std::size_t length) { sums_.reserve(length / kHashBlock); }
  // Starts the share of a new chunk of at most length bytes. into, when
  // given, holds every chunk before this one, joined, and nothing else
  // touches it until this share is joined: the bytes then go straight into
  // it as they are added, as one running hash (no sums kept), and the Join
  // has nothing left to do.
  void Start(std::size_t length, ordered_hash* into = nullptr);
  void Add(const std::uint8_t* data, std::size_t length);

 private:
  friend class ordered_hash;
  ordered_hash* into_ = nullptr;                    // the running hash the bytes go to, or none
  std::vector<std::array<std::uint64_t, 8>> sums_;  // what each whole block adds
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
