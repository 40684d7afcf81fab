// roundtrip_test.cpp - packing then unpacking real files gives them back
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/count.h"
#include "engine/huffman/tree.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Generated contents, from an empty file to long text, are packed and unpacked again, and the
// restored bytes are compared with those written. The case table holds functions that build the
// contents, and the parameterized test runs once for each case with a recording toolkit in place,
// so that a message shown on either way fails it. A separate test only counts and codes the skewed
// input, to prove that it really reaches long codes.
bytes Text(std::size_t n) {
  const std::string verse =
      "Мой дядя самых честных правил, когда не в шутку занемог,\n"
      "он уважать себя заставил и лучше выдумать не мог.\n"
      "The quick brown fox jumps over the lazy dog; 0123456789.\n";
  bytes out;
  while (out.size() < n) out.insert(out.end(), verse.begin(), verse.end());
  out.resize(n);
  return out;
}

// Byte value k occurs as often as the k-th count of Fibonacci, shuffled:
// the most skewed counts there are, so the rarest values get the longest
// codes.
bytes FibonacciBytes(int values) {
  bytes out;
  const std::vector<std::int32_t> counts = testing_support::Fibonacci(values);
  for (std::size_t k = 0; k < counts.size(); ++k) {
    out.insert(out.end(), static_cast<std::size_t>(counts[k]), static_cast<std::uint8_t>(k));
  }
  std::shuffle(out.begin(), out.end(), std::mt19937(5));
  return out;
}

// The length of the longest code that packing the file gives.
std::size_t LongestCode(const std::string& path) {
  platform::RecordingToolkit toolkit;
  cur_file.name = path;
  ResetCells();
  // EXPECT, not ASSERT: a failed ASSERT returns without a value, which only a void function
  // allows.
  EXPECT_TRUE(CountFrequencies(path));
  MakeCodes();
  std::size_t longest = 0;
  // last is the index of the final cell, not a count, hence <=. The lengths are read here, before
  // the tree is freed and the cells are reset.
  for (int k = 0; k <= cur_file.last; ++k) longest = std::max(longest, cur_file.cells[k]->code.size());
  FreeTree(cur_file.root);
  ResetCells();
  return longest;
}

struct roundtrip_case {
  const char* name;
  // A function, so the bytes are built when the case runs and not while the table is initialized.
  std::function<bytes()> content;
};

const roundtrip_case kCases[] = {
    {"empty", [] { return bytes{}; }},
    {"one_byte", [] { return bytes{0xFF}; }},
    {"all_one_value", [] { return bytes(10000, 0xAB); }},
    {"two_values", [] {
       bytes b = RandomBytes(5000, 3);
       for (auto& v : b) v = (v & 1) ? 'x' : 'y';
       return b;
     }},
    {"all_256_values", [] {
       bytes b;
       // 37 is odd, so i * 37 modulo 256 takes every byte value once in 256 steps. The 2321 bytes
       // are nine full rounds and 17 more: 17 values occur ten times, the others nine.
       for (int i = 0; i < 256 * 9 + 17; ++i) b.push_back(static_cast<std::uint8_t>(i * 37));
       return b;
     }},
    {"size_4095", [] { return RandomBytes(4095, 4); }},
    {"size_4096", [] { return RandomBytes(4096, 5); }},
    {"size_4097", [] { return RandomBytes(4097, 6); }},
    {"text", [] { return Text(300000); }},
    {"random", [] { return RandomBytes(200000, 7); }},
    {"skewed_long_codes", [] { return FibonacciBytes(25); }},
};

class RoundTrip : public ::testing::TestWithParam<roundtrip_case> {};

TEST_P(RoundTrip, UnpackingThePackedFileGivesItBack) {
  TempDir dir;
  const bytes content = GetParam().content();
  WriteFile(dir / "file.dat", content);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "file.dat");
  // The streamed part is evaluated only on failure, so messages[0] is never read from an empty
  // list.
  ASSERT_TRUE(toolkit.messages.empty()) << toolkit.messages[0];
  ASSERT_TRUE(Exists(dir / "file!dat.hfn"));
  UnpackFile(dir / "file!dat.hfn");
  ASSERT_TRUE(toolkit.messages.empty()) << toolkit.messages[0];
  const bytes restored = ReadFile(dir / "file.dat new");
  ASSERT_EQ(restored.size(), content.size());
  EXPECT_TRUE(restored == content);
}

INSTANTIATE_TEST_SUITE_P(Files, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Keeps the skewed_long_codes case honest, which uses the same bytes: 25 distinct values allow
// codes of up to 24 bits, and more even counts would shorten them.
TEST(RoundTripFixtures, SkewedInputHasCodesOver20Bits) {
  TempDir dir;
  WriteFile(dir / "skewed", FibonacciBytes(25));
  EXPECT_GT(LongestCode(dir / "skewed"), 20u);
}

}  // namespace
