// decode.h - the payload decoder and its output buffer
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::int32_t kOutBlockSize = 4096;

// Decoded bytes waiting to be written to out_file in blocks of 4096.
struct out_buffer {
  std::array<std::uint8_t, kOutBlockSize> data;
  std::int32_t fill = 0;   // bytes waiting in data: 0 to 4095 between calls
  std::int32_t total = 0;  // bytes accepted since ClearBuffer, at most cur_file.size
};

void ClearBuffer(out_buffer& buffer);
// Accepts one byte unless cur_file.size bytes have been accepted already;
// writes the block when it is full.
void PutByte(out_buffer& buffer, std::uint8_t value);
// Writes the bytes still waiting.
void FlushBuffer(out_buffer& buffer);

// Decodes the payload of in_file, positioned after the header, through the
// tree at cur_file.root into out_file: at most cur_file.size bytes, as the
// bit-by-bit walk from the root gives them, writing whole 4096-byte blocks
// and one shorter block at the end. Reads in_file to its end. Returns the
// number of bytes written. Pumps nine times per payload byte.
std::int32_t DecodePayload();
