// bitpack.cpp - the bit packer: text form and accumulator form
#include "engine/huffman/bitpack.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/huffman/bytemap.h"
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
    longest_ = std::max(longest_, static_cast<int>(text.size()));
    if (text.size() > kMaxFastLength) {
      long_codes_ = true;
      continue;
    }
    std::uint64_t value = 0;
    for (char c : text) value = (value << 1) | static_cast<std::uint64_t>(c == '1');
    bits_[b] = value;
  }
  byte_codes_ = std::all_of(length_.begin(), length_.end(), [](std::uint16_t len) { return len == 8; });
  for (int b = 0; b < 256; ++b) byte_code_[b] = static_cast<std::uint8_t>(bits_[b]);
}

void BitPacker::Put(std::uint64_t bits, int length) {
  acc_ = (acc_ << length) | bits;
  nbits_ += static_cast<unsigned>(length);
  StoreBigEndian64(buffer_.data() + pos_, acc_ << (64 - nbits_));
  pos_ += nbits_ >> 3;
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
  if (byte_codes_ && nbits_ == 0) return AppendBytes(data, length);
  if (longest_ <= 14) return AppendGroups<4, false>(data, length);
  if (longest_ <= 28) return AppendGroups<4, true>(data, length);
  return AppendGroups<1, false>(data, length);
}

// The codes of a group go into the accumulator together (at most 7 + 57
// bits), and one store puts its whole bytes into the buffer. Groups that
// cannot take the pending bits past the flush threshold run without a test;
// near the threshold, and for a byte without a code, the codes go one at a
// time, and the flush comes after the very code that crossed it, as in the
// text form.
template <int group, bool split>
std::uint64_t BitPacker::AppendGroups(const std::uint8_t* data, std::int32_t length) {
  std::uint64_t pumps = 0;
  // Locals, so the compiler keeps the accumulator in registers.
  std::uint64_t acc = acc_;
  unsigned nbits = nbits_;
  std::size_t pos = pos_;
  std::uint8_t* const out = buffer_.data();
  const auto* const bits = bits_.data();
  const auto* const lengths = length_.data();
  // The most bits one group adds (and never 0, for a table without codes).
  const std::size_t most = static_cast<std::size_t>(std::max(1, group * longest_));
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + length;
  while (p != end) {
    const std::size_t pending = pos * 8 + nbits;
    const std::size_t safe = std::min<std::size_t>((kFlushThreshold - pending) / most,
                                                   static_cast<std::size_t>(end - p) / group);
    const std::uint8_t* const stop = p + safe * group;
    for (; p != stop; p += group) {
      unsigned len[group];
#pragma GCC unroll 4
      for (int j = 0; j < group; ++j) {
        len[j] = lengths[p[j]];
        if (len[j] == 0) [[unlikely]] goto one_by_one;
      }
#pragma GCC unroll 4
      for (int j = 0; j < group; ++j) {
        acc = (acc << len[j]) | bits[p[j]];
        nbits += len[j];
        if constexpr (split) {
          // A group of long codes would take more than 64 bits: store the
          // whole bytes of its first half first.
          if (j == group / 2 - 1 && nbits + len[2] + len[3] > 64) [[unlikely]] {
            StoreBigEndian64(out + pos, acc << (64 - nbits));
            pos += nbits >> 3;
            nbits &= 7;
          }
        }
      }
      StoreBigEndian64(out + pos, acc << (64 - nbits));
      pos += nbits >> 3;
      nbits &= 7;
    }
    if (p == end) break;
  one_by_one:
    for (const std::uint8_t* const last = std::min(p + group, end); p != last; ++p) {
      const unsigned len = lengths[*p];
      if (len == 0) [[unlikely]] {
        acc_ = acc, nbits_ = nbits, pos_ = pos;
        throw platform::FileError("a byte value without a code");
      }
      acc = (acc << len) | bits[*p];
      nbits += len;
      StoreBigEndian64(out + pos, acc << (64 - nbits));
      pos += nbits >> 3;
      nbits &= 7;
      if (pos * 8 + nbits > kFlushThreshold) {
        pos_ = pos;
        pumps += Flush();
        pos = 0;
      }
    }
  }
  acc_ = acc, nbits_ = nbits, pos_ = pos;
  return pumps;
}

// Every byte value has a code of 8 bits (a flat tree, as random data gives):
// each code is one payload byte, and the flush comes after the 4097th.
std::uint64_t BitPacker::AppendBytes(const std::uint8_t* data, std::int32_t length) {
  constexpr std::size_t kFlushAt = kFlushThreshold / 8 + 1;
  std::uint64_t pumps = 0;
  std::uint8_t* const out = buffer_.data();
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + length;
  while (p != end) {
    const std::size_t n = std::min<std::size_t>(kFlushAt - pos_, static_cast<std::size_t>(end - p));
    MapBytes(byte_code_.data(), p, n, out + pos_);
    p += n;
    pos_ += n;
    if (pos_ == kFlushAt) pumps += Flush();
  }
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
  const std::uint8_t last = static_cast<std::uint8_t>((acc_ << (8 - nbits_)) | (0xFFu >> nbits_));
  out_file.Write(&last, 1);
  nbits_ = 0;
  acc_ = 0;
}
