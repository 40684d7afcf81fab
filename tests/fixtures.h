// fixtures.h - archives and trees that several tests share
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/tree.h"
#include "tests/support.h"

namespace testing_support {

// The archive of the five bytes 61 62 61 63 61.
inline const bytes kExampleArchive = {
    0x05, 0x00, 0x00, 0x00,        // unpacked size 5
    0x02,                          // last: three entries
    0x61, 0x03, 0x00, 0x00, 0x00,  // 0x61 three times, code 0
    0x62, 0x01, 0x00, 0x00, 0x00,  // 0x62 once, code 10
    0x63, 0x01, 0x00, 0x00, 0x00,  // 0x63 once, code 11
    0x4D,                          // 0 10 0 11 0, one fill bit: 0100 1101
};

// The archive of an empty file: size 0, all 256 byte values with count 0 in
// ascending order, no payload.
inline bytes EmptyFileArchive() {
  bytes archive = {0x00, 0x00, 0x00, 0x00, 0xFF};  // size 0, last 255
  for (int b = 0; b < 256; ++b) archive.insert(archive.end(), {std::uint8_t(b), 0, 0, 0, 0});
  return archive;
}

// Puts counts[k] into the fresh cell of byte value k, then orders the table,
// builds the tree into cur_file.root and assigns the codes as packing does.
inline void MakeTree(const std::vector<std::int32_t>& counts) {
  ResetCells();
  for (std::size_t k = 0; k < counts.size(); ++k) cur_file.cells[k]->count = counts[k];
  MakeCodes();
}

// Counts 1, 1, 2, 3, 5, ...: the most skewed real counts, whose tree is a
// chain as deep as the number of values allows.
inline std::vector<std::int32_t> Fibonacci(int values) {
  std::vector<std::int32_t> counts;
  std::int32_t a = 1, b = 1;
  for (int k = 0; k < values; ++k) {
    counts.push_back(a);
    const std::int32_t next = a + b;
    a = b;
    b = next;
  }
  return counts;
}

// n bytes of a fixed seed's random values.
inline bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The codes that packing gives the counts (entry k: byte value k); the
// engine's cells are fresh again afterwards.
inline code_table CodesOf(const std::vector<std::int32_t>& counts) {
  MakeTree(counts);
  AssignCodes();
  code_table codes;
  for (int k = 0; k <= cur_file.last; ++k) codes.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
  FreeTree(cur_file.root);
  ResetCells();
  return codes;
}

// The payload in the text form that the packer stands for: the characters
// of prefix, then the code text of each byte of data, each 8 characters
// one byte (the first is its top bit), and the last byte filled up with 1s.
inline bytes TextPayload(const code_table& codes, const bytes& data, std::string prefix = "") {
  std::string bits = std::move(prefix);
  for (std::uint8_t b : data) bits += codes.text[b];
  bytes out((bits.size() + 7) / 8, 0xFF);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '0') out[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  }
  return out;
}

}  // namespace testing_support
