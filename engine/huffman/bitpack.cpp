// bitpack.cpp - the packing loops: codes through a 64-bit accumulator
#include "engine/huffman/bitpack.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>

#include "engine/error.h"
#include "engine/huffman/byte_order.h"
#include "engine/huffman/bytemap.h"
#include "engine/huffman/cpu_features.h"
#include "engine/huffman/tree.h"

// Every code an input of less than 2^31 bytes can get is packed.
static_assert(LongestCodeFor(INT32_MAX) <= kMaxCodeBits);

namespace {

// Puts the whole bytes of the nbits pending bits of acc (1 to 64 of them)
// at out and keeps the 0 to 7 bits left over.
inline void StoreWholeBytes(std::uint8_t*& out, std::uint64_t acc, unsigned& nbits) {
  assert(nbits >= 1 && nbits <= kAccBits);
  byte_order::StoreBE64(out, acc << (kAccBits - nbits));
  out += nbits >> 3;
  nbits &= 7;
}

[[noreturn]] void NoCode() { throw engine::DataError("a byte value without a code"); }

}  // namespace

BitPacker::BitPacker(const code_table& codes, bool pairs, build form)
    : bmi2_(form == build::best && cpu_features::HasBmi2()) {
  for (int b = 0; b < 256; ++b) {
    const std::string& text = codes.text[b];
    if (text.size() > static_cast<std::size_t>(kMaxCodeBits)) throw std::length_error("code too long to pack");
    std::uint64_t value = 0;
    for (char c : text) value = (value << 1) | static_cast<std::uint64_t>(c == '1');
    single_[b] = (value << kLengthBits) | text.size();
    longest_ = std::max(longest_, static_cast<int>(text.size()));
    byte_code_[b] = static_cast<std::uint8_t>(value);
  }
  byte_codes_ = std::all_of(codes.text.begin(), codes.text.end(), [](const std::string& t) { return t.size() == 8; });
  if (!pairs || longest_ > kStoreBits / 2) return;
  constexpr std::uint64_t kLengthMask = (1u << kLengthBits) - 1;
  // Pages of zeros had from the system (no code): only the entries of two
  // byte values with codes are written, and the pages of rows of values
  // without one are never made (the table built for text's 143 values,
  // 0.43 to 0.37 ms here, most of it the pages' first touch).
  pair_pages_ = platform::Pages(256 * 256 * (sizeof(std::uint64_t) + 1));
  pair_ = reinterpret_cast<std::uint64_t*>(pair_pages_.data());
  pair_length_ = reinterpret_cast<std::uint8_t*>(pair_ + 256 * 256);
  std::array<std::uint8_t, 256> coded;
  std::size_t used = 0;
  for (int b = 0; b < 256; ++b) {
    if ((single_[b] & kLengthMask) != 0) coded[used++] = static_cast<std::uint8_t>(b);
  }
  for (std::size_t j = 0; j < used; ++j) {
    const std::uint64_t second = single_[coded[j]];
    const unsigned second_length = second & kLengthMask;
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint64_t first = single_[coded[i]];
      const unsigned first_length = first & kLengthMask;
      const std::uint64_t code = ((first >> kLengthBits) << second_length) | (second >> kLengthBits);
      const std::size_t at = coded[i] + 256 * std::size_t{coded[j]};
      pair_[at] = code;
      pair_length_[at] = static_cast<std::uint8_t>(first_length + second_length);
    }
  }
}

std::uint64_t BitPacker::EndBits(const std::uint8_t* start, bit_cursor& c) {
  if (c.nbits != 0) *c.out = static_cast<std::uint8_t>(c.acc << (8 - c.nbits));
  return static_cast<std::uint64_t>(c.out - start) * 8 + c.nbits;
}

// The fast forms and their limits: a group of codes that one store follows
// may add at most kStoreBits bits to the kMaxPending left over.
void BitPacker::Pack(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
  assert(c.nbits <= static_cast<unsigned>(kMaxPending));
  if (byte_codes_ && c.nbits == 0) {
    // Every code is one byte (a flat tree, as random data gives).
    MapBytes(byte_code_.data(), in, n, c.out);
    c.out += n;
  } else if (pair_ != nullptr && longest_ <= kStoreBits / 4) {
    PackPairs<false>(in, n, c);
  } else if (pair_ != nullptr) {
    PackPairs<true>(in, n, c);
  } else {
    PackSingles(in, n, c);
  }
}

template <bool may_split>
void BitPacker::PackPairs(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
#if HFN_HAS_TARGET_BMI2
  if (bmi2_) return PackPairsBmi2<may_split>(in, n, c);
#endif
  PackPairsPlain<may_split>(in, n, c);
}
template <bool may_split>
void BitPacker::PackPairsPlain(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
  PairLoop<may_split>(in, n, c);
}
#if HFN_HAS_TARGET_BMI2
template <bool may_split>
HFN_TARGET_BMI2 void BitPacker::PackPairsBmi2(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
  PairLoop<may_split>(in, n, c);
}
#endif

// Two bytes per lookup, two pairs of codes between stores. With codes of
// up to kStoreBits / 4 bits two pairs always fit; with longer ones (up to
// kStoreBits / 2) a store goes between them when they would not.
template <bool may_split>
[[gnu::always_inline]] inline void BitPacker::PairLoop(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
  static_assert(4 * (kStoreBits / 4) <= kStoreBits && 2 * (kStoreBits / 2) <= kStoreBits);
  assert(longest_ * (may_split ? 2 : 4) <= kStoreBits);
  // Locals, so the compiler keeps the accumulator in registers.
  std::uint64_t acc = c.acc;
  unsigned nbits = c.nbits;
  std::uint8_t* out = c.out;
  const std::uint64_t* const codes = pair_;
  const std::uint8_t* const lengths = pair_length_;
  // Bytes a, b, c, d at q: the entries a + 256 * b and c + 256 * d (two
  // loads run faster than one load split in two).
  const auto four = [&](const std::uint8_t* q) {
    const std::size_t first_at = byte_order::LoadLE16(q);
    const std::size_t second_at = byte_order::LoadLE16(q + 2);
    const std::uint64_t first = codes[first_at];
    const std::uint64_t second = codes[second_at];
    const unsigned first_length = lengths[first_at];
    const unsigned second_length = lengths[second_at];
    if (first_length == 0 || second_length == 0) [[unlikely]] NoCode();
    acc = (acc << first_length) | first;
    nbits += first_length;
    if constexpr (may_split) {
      if (nbits + second_length > static_cast<unsigned>(kAccBits)) [[unlikely]] StoreWholeBytes(out, acc, nbits);
    }
    acc = (acc << second_length) | second;
    nbits += second_length;
    StoreWholeBytes(out, acc, nbits);
  };
  // Sixteen bytes a turn of the loop: its own count and test once per four stores.
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + n - n % 16;
  for (; p != end; p += 16) {
    four(p);
    four(p + 4);
    four(p + 8);
    four(p + 12);
  }
  for (std::size_t i = 0; i < n % 16 / 4; ++i, p += 4) four(p);
  c.acc = acc, c.nbits = nbits, c.out = out;
  PackSingles(p, n % 4, c);
}

// One code between stores: any code of up to kStoreBits bits.
void BitPacker::PackSingles(const std::uint8_t* in, std::size_t n, bit_cursor& c) const {
  constexpr std::uint64_t kLengthMask = (1u << kLengthBits) - 1;
  std::uint64_t acc = c.acc;
  unsigned nbits = c.nbits;
  std::uint8_t* out = c.out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t entry = single_[in[i]];
    const unsigned length = entry & kLengthMask;
    if (length == 0) [[unlikely]] NoCode();
    acc = (acc << length) | (entry >> kLengthBits);
    nbits += length;
    StoreWholeBytes(out, acc, nbits);
  }
  c.acc = acc, c.nbits = nbits, c.out = out;
}
