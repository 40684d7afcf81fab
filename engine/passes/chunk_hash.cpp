// chunk_hash.cpp - the XXH3-64 hash in chunks: the library's own steps of
// its long form (its inline implementation), taken apart at its blocks
#include "engine/passes/chunk_hash.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kBlock = chunk_hash_share::kHashBlock;
constexpr std::size_t kStripe = XXH_STRIPE_LEN;
constexpr std::size_t kStripesPerBlock = kBlock / kStripe;
static_assert(kStripesPerBlock == (XXH_SECRET_DEFAULT_SIZE - XXH_STRIPE_LEN) / XXH_SECRET_CONSUME_RATE,
              "a block of the default secret");
// Where the secret is read: by the scramble after each block, by the last
// stripe, by the merge of the accumulators.
const std::uint8_t* const kScrambleSecret = XXH3_kSecret + XXH_SECRET_DEFAULT_SIZE - XXH_STRIPE_LEN;
const std::uint8_t* const kLastStripeSecret = XXH3_kSecret + XXH_SECRET_DEFAULT_SIZE - XXH_STRIPE_LEN - 7;
const std::uint8_t* const kMergeSecret = XXH3_kSecret + 11;

// Adds stripes stripes of data to acc, the first at the block's start.
void Accumulate(std::uint64_t* acc, const std::uint8_t* data, std::size_t stripes) {
  for (std::size_t s = 0; s < stripes; ++s) {
    XXH3_accumulate_512(acc, data + s * kStripe, XXH3_kSecret + s * XXH_SECRET_CONSUME_RATE);
  }
}

// Appends data to a tail of at most chunk_hash_share::kTail bytes, keeping
// the last.
void KeepLast(std::array<std::uint8_t, chunk_hash_share::kTail>& tail, std::size_t& held, const std::uint8_t* data,
              std::size_t length) {
  constexpr std::size_t kRoom = chunk_hash_share::kTail;
  if (length >= kRoom) {
    std::memcpy(tail.data(), data + length - kRoom, kRoom);
    held = kRoom;
    return;
  }
  const std::size_t keep = std::min(held, kRoom - length);
  std::memmove(tail.data(), tail.data() + held - keep, keep);
  std::memcpy(tail.data() + keep, data, length);
  held = keep + length;
}

// What each of blocks whole blocks at data adds to the accumulators, into
// sums: the library's own stripe step.
void SumBlocks(const std::uint8_t* data, std::size_t blocks, std::array<std::uint64_t, 8>* sums) {
  for (std::size_t b = 0; b < blocks; ++b) {
    alignas(64) std::uint64_t acc[8] = {};
    Accumulate(acc, data + b * kBlock, kStripesPerBlock);
    std::memcpy(sums[b].data(), acc, sizeof acc);
  }
}

#if defined(__x86_64__)
// Adds the stripes of one whole block to the accumulators acc (the eight
// lanes in two registers): the library's stripe step in AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline void AccumulateBlockAvx2(__m256i* acc,
                                                                             const std::uint8_t* block) {
  for (std::size_t s = 0; s < kStripesPerBlock; ++s) {
    for (std::size_t h = 0; h < 2; ++h) {
      const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + s * kStripe + 32 * h));
      const __m256i key = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(XXH3_kSecret + s * XXH_SECRET_CONSUME_RATE + 32 * h));
      const __m256i keyed = _mm256_xor_si256(value, key);
      const __m256i product = _mm256_mul_epu32(keyed, _mm256_shuffle_epi32(keyed, _MM_SHUFFLE(0, 3, 0, 1)));
      acc[h] = _mm256_add_epi64(acc[h], _mm256_add_epi64(product, _mm256_shuffle_epi32(value, _MM_SHUFFLE(1, 0, 3, 2))));
    }
  }
}

// The same step in AVX2, as the library takes it where the processor has it.
[[gnu::target("avx2")]] void SumBlocksAvx2(const std::uint8_t* data, std::size_t blocks,
                                            std::array<std::uint64_t, 8>* sums) {
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    AccumulateBlockAvx2(acc, data + b * kBlock);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[b].data()), acc[0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[b].data() + 4), acc[1]);
  }
}

// Adds blocks whole blocks at data to acc, scrambling it after each: the
// library's own loop over a long input, in AVX2.
[[gnu::target("avx2")]] void HashBlocksAvx2(std::uint64_t* acc, const std::uint8_t* data, std::size_t blocks) {
  __m256i a[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + 4))};
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(XXH_PRIME32_1));
  for (std::size_t b = 0; b < blocks; ++b) {
    AccumulateBlockAvx2(a, data + b * kBlock);
    for (std::size_t h = 0; h < 2; ++h) {
      const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kScrambleSecret + 32 * h));
      const __m256i mixed = _mm256_xor_si256(_mm256_xor_si256(a[h], _mm256_srli_epi64(a[h], 47)), key);
      const __m256i low = _mm256_mul_epu32(mixed, prime);
      const __m256i high = _mm256_mul_epu32(_mm256_shuffle_epi32(mixed, _MM_SHUFFLE(0, 3, 0, 1)), prime);
      a[h] = _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a[0]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a[1]);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The same on any processor.
void HashBlocks(std::uint64_t* acc, const std::uint8_t* data, std::size_t blocks) {
#if defined(__x86_64__)
  if (HasAvx2()) {
    HashBlocksAvx2(acc, data, blocks);
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) {
    Accumulate(acc, data + b * kBlock, kStripesPerBlock);
    XXH3_scrambleAcc(acc, kScrambleSecret);
  }
}

}  // namespace

void chunk_hash_share::Reserve(std::size_t length) {
  if (Room(length) <= room_) return;
  own_.resize(Room(length));
  sums_ = own_.data();
  room_ = own_.size();
}

void chunk_hash_share::Reserve(std::size_t length, block_sum* room) {
  own_ = {};
  sums_ = room;
  room_ = Room(length);
}

void chunk_hash_share::Start(std::size_t length, ordered_hash* into) {
  into_ = into;
  Reserve(length);
  sums_count_ = 0;
  bytes_ = 0;
  tail_bytes_ = 0;
}

void chunk_hash_share::Add(const std::uint8_t* data, std::size_t length) {
  assert(bytes_ % kHashBlock == 0);
  if (into_ != nullptr) {
    into_->AddRunning(data, length);
    bytes_ += length;
    return;
  }
  const std::size_t blocks = length / kHashBlock;
  const std::size_t first = sums_count_;
  sums_count_ += blocks;
  assert(sums_count_ <= room_);
#if defined(__x86_64__)
  if (HasAvx2()) {
    SumBlocksAvx2(data, blocks, sums_ + first);
  } else {
    SumBlocks(data, blocks, sums_ + first);
  }
#else
  SumBlocks(data, blocks, sums_ + first);
#endif
  bytes_ += length;
  KeepLast(tail_, tail_bytes_, data, length);
}

ordered_hash::ordered_hash(std::uint64_t size) : size_(size), scrambled_(size == 0 ? 0 : (size - 1) / kBlock), acc_{} {
  const std::uint64_t init[8] = XXH3_INIT_ACC;
  std::memcpy(acc_, init, sizeof acc_);
}

void ordered_hash::Join(const chunk_hash_share& share) {
  for (std::size_t b = 0; b < share.sums_count_; ++b) {
    const chunk_hash_share::block_sum& sum = share.sums_[b];
    if (blocks_ < scrambled_) {
      for (std::size_t i = 0; i < 8; ++i) acc_[i] += sum[i];
      XXH3_scrambleAcc(acc_, kScrambleSecret);
    }
    ++blocks_;
  }
  KeepLast(tail_, tail_bytes_, share.tail_.data(), share.tail_bytes_);
}

void ordered_hash::AddRunning(const std::uint8_t* data, std::size_t length) {
  const std::size_t blocks = length / kBlock;
  // The whole blocks but the input's last go in as the Join would take them.
  const auto scrambled = static_cast<std::size_t>(std::min<std::uint64_t>(blocks, scrambled_ - std::min(blocks_, scrambled_)));
  HashBlocks(acc_, data, scrambled);
  blocks_ += blocks;
  KeepLast(tail_, tail_bytes_, data, length);
}

std::uint64_t ordered_hash::Value() const {
  // A short input is all in the tail, and its hash takes other forms.
  if (size_ <= chunk_hash_share::kTail) return XXH3_64bits(tail_.data(), static_cast<std::size_t>(size_));
  assert(tail_bytes_ == chunk_hash_share::kTail);
  alignas(64) std::uint64_t acc[8];
  std::memcpy(acc, acc_, sizeof acc);
  // The last block, partial or whole, but for its last stripe; then the
  // input's last 64 bytes.
  const std::uint64_t rest = size_ - scrambled_ * kBlock;  // 1 to kBlock bytes
  const std::uint8_t* const end = tail_.data() + tail_.size();
  Accumulate(acc, end - rest, static_cast<std::size_t>((rest - 1) / kStripe));
  XXH3_accumulate_512(acc, end - kStripe, kLastStripeSecret);
  return XXH3_mergeAccs(acc, kMergeSecret, size_ * XXH_PRIME64_1);
}
