// bitpack.cpp - the bit packer: text form and accumulator form
#include "engine/huffman/bitpack.h"

#include <cassert>
#include <cstring>

#include "engine/huffman/cells.h"
#include "platform/toolkit.h"

namespace {

// Eight '0'/'1' characters into one byte, the first as bit 7, without a
// loop over the bits: the low bit of each character is its value, and the
// multiply gathers the eight low bits into the top byte.
inline std::uint8_t PackEight(const char* chars) {
  std::uint64_t word;
  std::memcpy(&word, chars, 8);
  return static_cast<std::uint8_t>(((word & 0x0101010101010101ULL) * 0x8040201008040201ULL) >> 56);
}

inline void StoreBigEndian64(std::uint8_t* at, std::uint64_t value) {
  value = __builtin_bswap64(value);
  std::memcpy(at, &value, 8);
}

}  // namespace

void FlushBits(std::string& pending) {
  const std::size_t n = pending.size() / 8;
  std::array<std::uint8_t, 8192> block;
  assert(n <= block.size());
  if (n > block.size()) throw platform::FileError("pending bit text too long");
  for (std::size_t k = 0; k < n; ++k) block[k] = PackEight(pending.data() + 8 * k);
  if (n > 0) out_file.Write(block.data(), static_cast<std::int32_t>(n));
  pending.erase(0, 8 * n);
  Application.ProcessMessages(9 * static_cast<std::uint64_t>(n));
}

void FlushTail(std::string& pending) {
  FlushBits(pending);
  if (pending.empty()) return;
  std::uint8_t last = 0xFF;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '0') last &= static_cast<std::uint8_t>(~(0x80u >> i));
  }
  out_file.Write(&last, 1);
  pending.clear();
}

BitPacker::BitPacker(const code_table& codes) : codes_(codes) {
  for (int b = 0; b < 256; ++b) {
    const std::string& text = codes.text[b];
    length_[b] = static_cast<std::uint16_t>(text.size());
    if (text.size() > kMaxFastLength) {
      long_codes_ = true;
      continue;
    }
    std::uint64_t value = 0;
    for (char c : text) value = (value << 1) | static_cast<std::uint64_t>(c == '1');
    bits_[b] = value;
  }
}

void BitPacker::Put(std::uint64_t bits, int length) {
  nbits_ += static_cast<unsigned>(length);
  acc_ |= bits << (64 - nbits_);
  StoreBigEndian64(buffer_.data() + pos_, acc_);
  pos_ += nbits_ >> 3;
  acc_ <<= nbits_ & 56;
  nbits_ &= 7;
}

std::uint64_t BitPacker::Flush() {
  out_file.Write(buffer_.data(), static_cast<std::int32_t>(pos_));
  const std::uint64_t pumps = 9 * static_cast<std::uint64_t>(pos_);
  pos_ = 0;
  return pumps;
}

std::uint64_t BitPacker::Append(const std::uint8_t* data, std::int32_t length) {
  if (long_codes_) return AppendLong(data, length);
  std::uint64_t pumps = 0;
  // Locals, so the compiler keeps the accumulator in registers.
  std::uint64_t acc = acc_;
  unsigned nbits = nbits_;
  std::size_t pos = pos_;
  std::uint8_t* const out = buffer_.data();
  for (std::int32_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[i];
    const unsigned len = length_[b];
    if (len == 0) [[unlikely]] {
      acc_ = acc, nbits_ = nbits, pos_ = pos;
      throw platform::FileError("a byte value without a code");
    }
    nbits += len;
    acc |= bits_[b] << (64 - nbits);
    StoreBigEndian64(out + pos, acc);
    pos += nbits >> 3;
    acc <<= nbits & 56;
    nbits &= 7;
    if (pos * 8 + nbits > kFlushThreshold) [[unlikely]] {
      acc_ = acc, nbits_ = nbits, pos_ = pos;
      pumps += Flush();
      pos = 0;
    }
  }
  acc_ = acc, nbits_ = nbits, pos_ = pos;
  return pumps;
}

// The general form, for trees deep enough to have codes over 56 bits.
std::uint64_t BitPacker::AppendLong(const std::uint8_t* data, std::int32_t length) {
  std::uint64_t pumps = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    const std::string& text = codes_.text[data[i]];
    if (text.empty()) throw platform::FileError("a byte value without a code");
    for (std::size_t at = 0; at < text.size(); at += 32) {
      const std::size_t chunk = std::min<std::size_t>(32, text.size() - at);
      std::uint64_t value = 0;
      for (std::size_t c = 0; c < chunk; ++c) value = (value << 1) | (text[at + c] == '1');
      Put(value, static_cast<int>(chunk));
    }
    if (pos_ * 8 + nbits_ > kFlushThreshold) pumps += Flush();
  }
  return pumps;
}

void BitPacker::Finish() {
  // The remaining whole bytes, as FlushBits writes them, then the fill byte.
  Application.ProcessMessages(Flush());
  if (nbits_ == 0) return;
  const std::uint8_t last = static_cast<std::uint8_t>((acc_ >> 56) | (0xFFu >> nbits_));
  out_file.Write(&last, 1);
  nbits_ = 0;
  acc_ = 0;
}
