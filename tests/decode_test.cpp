// decode_test.cpp - the table-driven decoder against the bit-by-bit walk
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/archive/format.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/decode.h"
#include "engine/huffman/tree.h"
#include "tests/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Fibonacci;
using testing_support::MakeTree;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The walk as the decoder is defined: one bit at a time from the root, a
// byte at each leaf, every bit yielding the root's value in a one-cell tree,
// nothing accepted past size.
bytes WalkBits(const byte_jachejka* root, std::int32_t size, const bytes& payload) {
  bytes out;
  const byte_jachejka* at = root;
  for (std::uint8_t b : payload) {
    for (int i = 7; i >= 0; --i) {
      if (!IsLeaf(at)) at = ((b >> i) & 1) ? at->right : at->left;
      if (IsLeaf(at)) {
        if (static_cast<std::int64_t>(out.size()) < size) out.push_back(at->symbol);
        at = root;
      }
    }
  }
  return out;
}

bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Bytes made mostly of one value, so the walk sits at the deepest nodes.
bytes Skewed(std::size_t n, std::uint8_t value, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n, value);
  for (auto& b : out) {
    if (random() % 16 == 0) b = static_cast<std::uint8_t>(random());
  }
  return out;
}

// Runs DecodePayload on an archive made of a header-sized filler and the
// payload; returns what it wrote and its result.
struct decoded {
  bytes output;
  std::int32_t result;
};
// Opens dir/archive at its first payload byte and creates dir/output, as
// the unpacker leaves them for the decoder.
void OpenAtPayload(const TempDir& dir) {
  in_file.Bind(dir / "archive");
  in_file.OpenRead();
  bytes header(static_cast<std::size_t>(HeaderSize(cur_file.last)));
  in_file.Read(header.data(), static_cast<std::int32_t>(header.size()));
  out_file.Bind(dir / "output");
  out_file.Create();
}

decoded Decode(const TempDir& dir, std::int32_t size, const bytes& payload) {
  bytes archive(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0xAA);
  archive.insert(archive.end(), payload.begin(), payload.end());
  WriteFile(dir / "archive", archive);
  cur_file.size = size;
  OpenAtPayload(dir);
  const std::int32_t result = DecodePayload();
  in_file.Close();
  out_file.Close();
  return {ReadFile(dir / "output"), result};
}

struct decode_case {
  const char* name;
  std::vector<std::int32_t> counts;
  std::int32_t size;
  bytes payload;
};

std::vector<std::int32_t> TextCounts() {
  std::vector<std::int32_t> counts(256, 0);
  const std::string text = "the quick brown fox jumps over the lazy dog, THE QUICK BROWN FOX; 0123456789\n";
  for (int i = 0; i < 40; ++i) {
    for (unsigned char c : text) counts[c] += 1 + i % 3;
  }
  return counts;
}

std::vector<std::int32_t> Flat() { return std::vector<std::int32_t>(256, 7); }

TEST(Decode, TablesGiveTheBitByBitWalk) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const std::vector<decode_case> cases = {
      {"one cell, 3 bytes, fill bits dropped", {0, 0, 3}, 3, {0x1F}},
      {"one cell, 8 bytes", {0, 0, 0, 8}, 8, {0x00}},
      {"one cell, long payload", {5}, 30000, Random(5000, 1)},
      {"two cells, fill bits reach a leaf", {1, 1}, 2, {0x7F}},
      {"size 0", TextCounts(), 0, Random(9000, 2)},
      {"negative size", TextCounts(), -5, Random(100, 3)},
      {"empty payload", TextCounts(), 10, {}},
      {"size larger than the payload yields", TextCounts(), 1 << 30, Random(3 * 4096 + 17, 4)},
      {"output of exactly 4096", TextCounts(), 4096, Random(6000, 5)},
      {"output of 4097", TextCounts(), 4097, Random(6000, 6)},
      {"output of 8192", Flat(), 8192, Random(8192, 7)},
      {"payload of 4095", TextCounts(), 1 << 30, Random(4095, 8)},
      {"payload of 4096", TextCounts(), 1 << 30, Random(4096, 9)},
      {"payload of 4097", TextCounts(), 1 << 30, Random(4097, 10)},
      {"payload of 8193", TextCounts(), 1 << 30, Random(8193, 11)},
      {"payload of 16 bytes (one walk)", TextCounts(), 1 << 30, Random(16, 12)},
      {"payload of 33 bytes", TextCounts(), 1 << 30, Random(33, 13)},
      {"all 256 values", Flat(), 1 << 30, Random(3 * 4096 + 1, 14)},
      {"codes over 56 bits, random bits", Fibonacci(40), 1 << 30, Random(20000, 15)},
      {"codes over 56 bits, deep walks across blocks", Fibonacci(40), 1 << 30, Skewed(20000, 0xFF, 16)},
      {"the deepest tree of real counts, all 1 bits", Fibonacci(44), 1 << 30, bytes(9000, 0xFF)},
      {"255-level tree, zero counts", {}, 1 << 30, Skewed(9000, 0xFF, 17)},
      {"all 0 bits, shortest code repeated", TextCounts(), 1 << 30, bytes(12000, 0x00)},
      {"payload that decodes to 8 bytes per byte", {1000, 1, 1}, 1 << 30, bytes(5000, 0x00)},
      {"2-bit codes, 4 bytes per payload byte", {10, 10, 10, 10}, 1 << 30, Random(3 * 4096 + 7, 19)},
      {"codes of 2 to 4 bits", {12, 12, 12, 6, 3, 3}, 1 << 30, Random(2 * 4096 + 1, 22)},
      {"cut at the size inside a block", Fibonacci(12), 5000, Skewed(20000, 0x00, 18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree(c.counts);
    const bytes expected = WalkBits(cur_file.root, c.size, c.payload);
    const decoded got = Decode(dir, c.size, c.payload);
    EXPECT_EQ(got.output, expected);
    EXPECT_EQ(got.result, static_cast<std::int32_t>(expected.size()));
    FreeTree(cur_file.root);
  }
  ResetCells();
}

// Payloads whose every 2048-byte half starts inside a code: the decoder's
// guessed walks must be put right, and where the guess never meets the true
// walk the result is still the walk's.
TEST(Decode, WalksThatNeverMeetStillGiveTheWalk) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  // Counts 1, 1, 2, 4, 8, ...: one code per length, the value of count 1 at
  // the bottom reached by all 1 bits. A payload of 0xFF bytes keeps the true
  // walk and the one from the root apart for ever when the depth does not
  // divide the distance between them.
  for (int values : {3, 5, 9, 17, 31}) {
    std::vector<std::int32_t> counts;
    for (int k = 0; k < values; ++k) counts.push_back(k == 0 ? 1 : 1 << (k - 1));
    MakeTree(counts);
    for (std::size_t length : {4096u, 4097u, 3 * 4096u + 5}) {
      SCOPED_TRACE("values " + std::to_string(values) + ", payload " + std::to_string(length));
      bytes payload(length, 0xFF);
      payload[length / 3] = 0x7F;
      const bytes expected = WalkBits(cur_file.root, 1 << 30, payload);
      EXPECT_EQ(Decode(dir, 1 << 30, payload).output, expected);
    }
    FreeTree(cur_file.root);
  }
  ResetCells();
}

TEST(Decode, PumpsNinePerPayloadByte) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  MakeTree(TextCounts());
  for (std::size_t length : {0u, 1u, 4096u, 4097u, 10000u}) {
    toolkit.Clear();
    Decode(dir, 1 << 30, Random(length, 20));
    EXPECT_EQ(toolkit.pumps(), 9 * length) << length;
  }
  FreeTree(cur_file.root);
  ResetCells();
}

// A read failing part-way leaves exactly the whole output blocks written
// before it on disk, none of the bytes still waiting.
class ShrinkingToolkit : public platform::RecordingToolkit {
 public:
  void DispatchEvents() override {
    if (!path.empty()) {
      EXPECT_EQ(::truncate(path.c_str(), length), 0);
      path.clear();
    }
  }
  std::string path;
  off_t length = 0;
};

TEST(Decode, FailedReadKeepsTheWholeBlocksWritten) {
  TempDir dir;
  MakeTree(Flat());  // 8-bit codes: one output byte per payload byte
  const bytes payload = Random(3 * 4096, 21);
  bytes archive(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0);
  archive.insert(archive.end(), payload.begin(), payload.end());
  WriteFile(dir / "archive", archive);
  {
    ShrinkingToolkit toolkit;
    // The first dispatch comes after the first block, once the dispatch
    // interval has passed since the last one.
    std::this_thread::sleep_for(TApplication::kDispatchInterval * 2);
    toolkit.path = dir / "archive";
    toolkit.length = static_cast<off_t>(archive.size() - 4096 - 100);
    cur_file.size = 1 << 30;
    OpenAtPayload(dir);
    EXPECT_THROW(DecodePayload(), platform::FileError);
    in_file.Close();
    out_file.Close();
  }
  const bytes walked = WalkBits(cur_file.root, 1 << 30, payload);
  const bytes expected(walked.begin(), walked.begin() + 4096);
  EXPECT_EQ(ReadFile(dir / "output"), expected);
  FreeTree(cur_file.root);
  ResetCells();
}

}  // namespace
