// fixtures.h - archives, trees and engine states that several tests share
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/checksum.h"
#include "engine/archive/files.h"
#include "engine/archive/pack.h"
#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/count.h"
#include "engine/huffman/tree.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace testing_support {

// One entry of an archive's table: a byte value and its count.
using table_entry = std::pair<std::uint8_t, std::int32_t>;

// The bytes of an archive: the unpacked size, last (the entries less one),
// each entry as its byte value and count, then the payload. Numbers are
// 32-bit little-endian and signed; nothing is checked, so any header can
// be made.
inline bytes ArchiveBytes(std::int32_t size, const std::vector<table_entry>& table, const bytes& payload = {}) {
  bytes out;
  const auto put = [&out](std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
  };
  put(size);
  out.push_back(static_cast<std::uint8_t>(table.size() - 1));
  for (const auto& [symbol, count] : table) {
    out.push_back(symbol);
    put(count);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The archive of the five bytes 61 62 61 63 61.
inline const bytes kExampleArchive = {
    0x05, 0x00, 0x00, 0x00,        // unpacked size 5
    0x02,                          // last: three entries
    0x61, 0x03, 0x00, 0x00, 0x00,  // 0x61 three times, code 0
    0x62, 0x01, 0x00, 0x00, 0x00,  // 0x62 once, code 10
    0x63, 0x01, 0x00, 0x00, 0x00,  // 0x63 once, code 11
    0x4D,                          // 0 10 0 11 0, one fill bit: 0100 1101
};

// archive, the plain archive of data, as hfn pack writes it by default:
// followed by the trailer of data's size and hash.
inline bytes WithTrailer(bytes archive, const bytes& data) {
  content_hash hash;
  hash.Add(data.data(), data.size());
  const trailer_bytes trailer = MakeTrailer(static_cast<std::int32_t>(data.size()), hash.Value());
  archive.insert(archive.end(), trailer.begin(), trailer.end());
  return archive;
}

// kExampleArchive as hfn pack writes it, ending in its trailer.
inline const bytes kExampleChecksummed = WithTrailer(kExampleArchive, {0x61, 0x62, 0x61, 0x63, 0x61});

// kExampleArchive without its one payload byte.
inline bytes ExampleHeader() { return bytes(kExampleArchive.begin(), kExampleArchive.end() - 1); }

// The table of an empty file: all 256 byte values with count 0 in ascending
// order.
inline std::vector<table_entry> EmptyFileTable() {
  std::vector<table_entry> table;
  for (int b = 0; b < 256; ++b) table.emplace_back(static_cast<std::uint8_t>(b), 0);
  return table;
}

// The archive of an empty file: size 0, the empty file's table, no payload.
inline bytes EmptyFileArchive() { return ArchiveBytes(0, EmptyFileTable()); }

// Success when every cell is fresh, as a reset leaves them: entry i holds
// byte value i, count 0, no code and no children, and last is 255.
inline ::testing::AssertionResult CellsAreFresh() {
  if (cur_file.last != 255) return ::testing::AssertionFailure() << "last is " << int(cur_file.last);
  for (int i = 0; i < 256; ++i) {
    const byte_jachejka* cell = cur_file.cells[i];
    if (cell == nullptr || cell->symbol != i || cell->count != 0 || !cell->code.empty() ||
        cell->left != nullptr || cell->right != nullptr) {
      return ::testing::AssertionFailure() << "entry " << i << " is not fresh";
    }
  }
  return ::testing::AssertionSuccess();
}

// PackFile's steps with change run between the count and the second pass,
// as another program might change the input meanwhile. False, with nothing
// packed, when the count fails.
inline bool PackChangedAfterCount(const std::string& path, const std::function<void()>& change) {
  cur_file.name = path;
  ResetCells();
  if (!CountFrequencies(path)) return false;
  change();
  MakeArchive();
  return true;
}

// Runs body under RunUnprivileged with a recording front end. The child
// hands back the messages shown, one a line (Joined), and "a file left open"
// after them when body left in_file or out_file open: the check after every
// test sees only the parent's files.
inline std::optional<std::string> MessagesUnprivileged(const std::function<void()>& body, std::string* why) {
  return RunUnprivileged(
      [&] {
        platform::RecordingToolkit toolkit;
        body();
        return Joined(toolkit.messages) + (in_file.IsOpen() || out_file.IsOpen() ? "a file left open" : "");
      },
      why);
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

// The payload packing gives values through the tree at cur_file.root (any
// tree, one built by hand too), by the text form above.
inline bytes EncodeValues(const bytes& values) {
  code_table codes;
  for (int k = 0; k <= cur_file.last; ++k) {
    const std::uint8_t s = cur_file.cells[static_cast<std::size_t>(k)]->symbol;
    codes.text[s] = CodeOf(cur_file.root, s);
  }
  return TextPayload(codes, values);
}

}  // namespace testing_support
