// bitpack.h - turning pending code bits into payload bytes, MSB first
#pragma once

#include <array>
#include <cstdint>
#include <string>

// A pending text longer than this many characters is flushed.
inline constexpr std::size_t kFlushThreshold = 32768;

// Writes every complete group of 8 characters of the pending bit text to
// out_file as one byte, first character as the most significant bit, and
// removes them: 0 to 7 characters remain. Pumps nine times per byte. On a
// failed write the text is unchanged.
void FlushBits(std::string& pending);

// FlushBits, then one final byte for the 1 to 7 characters left, its low
// bits filled with 1.
void FlushTail(std::string& pending);

// The code texts of all byte values, in the form the second pass packs.
struct code_table {
  std::array<std::string, 256> text;  // empty for a byte value without a code
};

// Packs input bytes by their code texts exactly as appending each code to a
// pending bit text and applying the flush rule would, with the same writes to
// out_file, but holds the pending bits as packed bits in a 64-bit
// accumulator. A byte value without a code throws platform::FileError.
class BitPacker {
 public:
  explicit BitPacker(const code_table& codes);

  // Appends the codes of length bytes; returns the pumps that the text form
  // would have made in its flushes (nine per byte written).
  std::uint64_t Append(const std::uint8_t* data, std::int32_t length);
  // The final flush and fill byte (FlushTail).
  void Finish();

 private:
  static constexpr int kMaxFastLength = 56;
  static constexpr std::size_t kBufferSize = 8192;

  // Appends the codes of length bytes, group by group codes at a time: as
  // many as fit the accumulator together (group * longest code <= 57), or
  // with split, four whose halves do.
  template <int group, bool split>
  std::uint64_t AppendGroups(const std::uint8_t* data, std::int32_t length);
  std::uint64_t AppendBytes(const std::uint8_t* data, std::int32_t length);
  std::uint64_t AppendLong(const std::uint8_t* data, std::int32_t length);
  void Put(std::uint64_t bits, int length);  // length 1..32, right-aligned bits
  std::uint64_t Flush();                     // writes all whole bytes

  // Per byte value: the code right-aligned (codes of up to 56 bits) and its
  // length, 0 for no code.
  std::array<std::uint64_t, 256> bits_{};
  std::array<std::uint16_t, 256> length_{};
  const code_table& codes_;
  bool long_codes_ = false;
  bool byte_codes_ = false;  // every byte value has a code of 8 bits
  std::array<std::uint8_t, 256> byte_code_{};  // then, the byte each value packs into
  int longest_ = 0;          // the longest code's length

  std::uint64_t acc_ = 0;  // the pending bits not yet in buffer_ are its nbits_ low bits
  unsigned nbits_ = 0;     // 0 to 7 between codes
  std::size_t pos_ = 0;    // whole bytes in buffer_ not yet written
  alignas(64) std::array<std::uint8_t, kBufferSize + 8> buffer_;
};
