// fixtures.h - archives and trees that several tests share
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

// Puts counts[k] into the fresh cell of byte value k, then orders the table
// and builds the tree into cur_file.root as packing does.
inline void MakeTree(const std::vector<std::int32_t>& counts) {
  ResetCells();
  for (std::size_t k = 0; k < counts.size(); ++k) cur_file.cells[k]->count = counts[k];
  SortCells(cur_file.cells, 255);
  FindLastUsed();
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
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

// n bytes of text from seed: words of a few letters drawn with falling
// likelihood (the first word most often), with punctuation and line ends,
// as prose has them.
inline bytes GeneratedText(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    const int length = 1 + static_cast<int>(random() % 9);
    for (int k = 0; k < length; ++k) word += letters[std::min<std::size_t>(random() % 13 + random() % 14, 25)];
    words.push_back(word);
  }
  const std::string ends[] = {" ", " ", " ", " ", " ", ", ", ". ", ".\n", "\n"};
  bytes out;
  while (out.size() < n) {
    // Zipf-like: the word at rank r about as often as 1 / r.
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    const auto rank = static_cast<std::size_t>(std::pow(2000.0, u)) - 1;
    const std::string piece = words[std::min<std::size_t>(rank, words.size() - 1)] + ends[random() % std::size(ends)];
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.resize(n);
  return out;
}

// Byte value k counts[k] times, in an order shuffled from seed: the bytes of
// a file whose header holds exactly these counts.
inline bytes ValuesWithCounts(const std::vector<std::int32_t>& counts, unsigned seed) {
  bytes out;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    out.insert(out.end(), static_cast<std::size_t>(counts[k]), static_cast<std::uint8_t>(k));
  }
  std::shuffle(out.begin(), out.end(), std::mt19937(seed));
  return out;
}

// The payload packing gives values through the tree at cur_file.root: the
// codes one bit at a time, the first bit of each first, the last byte
// filled up with 1 bits. A reference for the decoder, apart from the packer.
inline bytes EncodeValues(const bytes& values) {
  std::array<std::string, 256> code;
  for (int k = 0; k <= cur_file.last; ++k) {
    const std::uint8_t s = cur_file.cells[static_cast<std::size_t>(k)]->symbol;
    code[s] = CodeOf(cur_file.root, s);
  }
  bytes out;
  unsigned bits = 0;
  std::uint8_t pending = 0;
  auto put = [&](int bit) {
    pending = static_cast<std::uint8_t>(pending << 1 | bit);
    if (++bits == 8) {
      out.push_back(pending);
      bits = 0;
      pending = 0;
    }
  };
  for (std::uint8_t v : values) {
    for (char c : code[v]) put(c == '1');
  }
  while (bits != 0) put(1);
  return out;
}

}  // namespace testing_support
