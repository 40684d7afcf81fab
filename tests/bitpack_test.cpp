// bitpack_test.cpp - the bit packer against the text form it stands for
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/tree.h"
#include "tests/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Fibonacci;
using testing_support::ReadFile;
using testing_support::TempDir;

// The text form, character by character: every group of 8 characters is a
// byte, the first character its top bit; the tail byte is filled with 1s.
struct text_packer {
  std::string pending;
  bytes output;
  std::vector<std::size_t> writes;  // the size of each write, in order
  bool fill_byte = false;           // FlushTail wrote a filled last byte

  void FlushBits() {
    const std::size_t n = pending.size() / 8;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint8_t b = 0;
      for (int j = 0; j < 8; ++j) {
        if (pending[8 * k + static_cast<std::size_t>(j)] == '1') b |= static_cast<std::uint8_t>(1u << (7 - j));
      }
      output.push_back(b);
    }
    if (n > 0) writes.push_back(n);
    pending.erase(0, 8 * n);
  }
  void FlushTail() {
    FlushBits();
    if (pending.empty()) return;
    std::uint8_t b = 0xFF;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] == '0') b &= static_cast<std::uint8_t>(~(0x80u >> i));
    }
    output.push_back(b);
    writes.push_back(1);
    fill_byte = true;
    pending.clear();
  }
  // The append rule, for each byte in turn; returns the size of the flush
  // after each byte (0 for none).
  std::vector<std::size_t> Append(const code_table& codes, const bytes& data) {
    std::vector<std::size_t> flushed;
    for (std::uint8_t b : data) {
      pending += codes.text[b];
      const std::size_t before = writes.size();
      if (pending.size() > kFlushThreshold) FlushBits();
      flushed.push_back(writes.size() > before ? writes.back() : 0);
    }
    return flushed;
  }
};

// The codes of the tree made from counts (entry k: byte value k).
code_table CodesOf(const std::vector<std::int32_t>& counts) {
  testing_support::MakeTree(counts);
  AssignCodes();
  code_table codes;
  for (int k = 0; k <= cur_file.last; ++k) codes.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
  FreeTree(cur_file.root);
  ResetCells();
  return codes;
}

// Codes of exactly the given length for byte values 0 .. 2^length - 1.
code_table FixedLength(int length) {
  code_table codes;
  for (int v = 0; v < (1 << length) && v < 256; ++v) {
    for (int i = length - 1; i >= 0; --i) codes.text[v] += ((v >> i) & 1) ? '1' : '0';
  }
  return codes;
}

bytes Random(std::size_t n, unsigned seed, int values, int first = 0) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(first + static_cast<int>(random() % static_cast<unsigned>(values)));
  return out;
}

// Rare values more often than their counts say, so long codes come up.
bytes Weighted(std::size_t n, unsigned seed, int values) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) {
    const auto r = static_cast<unsigned>(random());
    b = static_cast<std::uint8_t>(r % 4 == 0 ? (r >> 8) % static_cast<unsigned>(values) : values - 1 - (r >> 8) % 3);
  }
  return out;
}

struct pack_case {
  const char* name;
  code_table codes;
  bytes data;
};

std::vector<pack_case> Cases() {
  std::vector<std::int32_t> text(256, 0);
  for (int c = ' '; c < 127; ++c) text[static_cast<std::size_t>(c)] = 1 + (c * 37) % 200;
  return {
      {"one cell, code 0", CodesOf({0, 4}), bytes(3, 1)},
      {"one cell, 8 bytes", CodesOf({8}), bytes(8, 0)},
      {"one cell, 32768 bytes: no flush", CodesOf({1}), bytes(32768, 0)},
      {"one cell, 32769 bytes: one flush, 1 bit left", CodesOf({1}), bytes(32769, 0)},
      {"8-bit codes, 4096 bytes: no flush", FixedLength(8), Random(4096, 1, 256)},
      {"8-bit codes, 4097 bytes", FixedLength(8), Random(4097, 2, 256)},
      {"8-bit codes, many flushes", FixedLength(8), Random(100000, 3, 256)},
      {"7-bit codes cross every byte border", FixedLength(7), Random(50001, 4, 128)},
      {"3-bit codes", FixedLength(3), Random(70000, 5, 8)},
      {"text-like codes", CodesOf(text), Random(123457, 6, 95, ' ')},
      {"codes up to 15 bits, long ones often together", CodesOf(Fibonacci(16)), Weighted(60000, 11, 16)},
      {"codes up to 28 bits, long ones often together", CodesOf(Fibonacci(29)), Weighted(60000, 12, 29)},
      {"codes up to 29 bits", CodesOf(Fibonacci(30)), Weighted(60000, 13, 30)},
      {"the deepest tree of real counts", CodesOf(Fibonacci(44)), Weighted(60000, 7, 44)},
      // Only a table of zero counts gives codes over 56 bits (up to 255).
      {"codes over 56 bits", CodesOf({}), Random(40000, 9, 256)},
      {"codes over 56 bits, the longest ones", CodesOf({}), Random(40000, 8, 4, 252)},
      {"no bytes", FixedLength(8), {}},
  };
}

bytes Pack(const TempDir& dir, const code_table& codes, const bytes& data, std::size_t step,
           std::vector<std::uint64_t>* pumps) {
  out_file.Bind(dir / "payload");
  out_file.Create();
  {
    BitPacker packer(codes);
    for (std::size_t at = 0; at < data.size(); at += step) {
      const auto length = static_cast<std::int32_t>(std::min(step, data.size() - at));
      pumps->push_back(packer.Append(data.data() + at, length));
    }
    packer.Finish();
  }
  out_file.Close();
  return ReadFile(dir / "payload");
}

// One byte per call pins every flush to the byte after which it came: the
// pumps of a call are nine per byte its flush wrote.
TEST(BitPacker, FlushesWhereTheTextFormFlushes) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    text_packer text;
    const std::vector<std::size_t> flushed = text.Append(c.codes, c.data);
    std::vector<std::uint64_t> pumps;
    EXPECT_EQ(Pack(dir, c.codes, c.data, 1, &pumps), (text.FlushTail(), text.output));
    ASSERT_EQ(pumps.size(), flushed.size());
    for (std::size_t i = 0; i < pumps.size(); ++i) {
      ASSERT_EQ(pumps[i], 9 * flushed[i]) << "after byte " << i;
    }
  }
}

TEST(BitPacker, BlocksGiveTheSameBytesAndPumps) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  for (const auto& c : Cases()) {
    for (std::size_t step : {4096u, 4097u, 33u}) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(step));
      text_packer text;
      text.Append(c.codes, c.data);
      text.FlushTail();
      std::vector<std::uint64_t> pumps;
      toolkit.Clear();
      EXPECT_EQ(Pack(dir, c.codes, c.data, step, &pumps), text.output);
      std::uint64_t sum = 0;
      for (std::uint64_t p : pumps) sum += p;
      // Nine per byte of every flush, Finish's own included; none for the
      // fill byte.
      EXPECT_EQ(sum + toolkit.pumps(), 9 * (text.output.size() - (text.fill_byte ? 1 : 0)));
    }
  }
}

TEST(BitPacker, ByteWithoutCodeFailsAfterTheFlushesBeforeIt) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const code_table codes = FixedLength(7);  // values 128..255 have no code
  bytes data = Random(20000, 10, 128);
  data[15000] = 200;
  text_packer text;
  text.Append(codes, bytes(data.begin(), data.begin() + 15000));
  out_file.Bind(dir / "payload");
  out_file.Create();
  {
    BitPacker packer(codes);
    EXPECT_THROW(packer.Append(data.data(), static_cast<std::int32_t>(data.size())), platform::FileError);
  }
  out_file.Close();
  EXPECT_EQ(ReadFile(dir / "payload"), text.output);
}

struct text_case {
  const char* pending;
  bytes flush_bits;  // what FlushBits writes
  bytes flush_tail;  // what FlushTail writes
};

TEST(BitPacker, TextFormFlushes) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const std::vector<text_case> cases = {
      {"", {}, {}},
      {"0100110", {}, {0x4D}},
      {"10000001", {0x81}, {0x81}},
      {"111111110", {0xFF}, {0xFF, 0x7F}},
      {"000", {}, {0x1F}},
      {"0000000011111111010", {0x00, 0xFF}, {0x00, 0xFF, 0x5F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    for (bool tail : {false, true}) {
      out_file.Bind(dir / "payload");
      out_file.Create();
      std::string pending = c.pending;
      toolkit.Clear();
      if (tail) {
        FlushTail(pending);
        EXPECT_TRUE(pending.empty());
      } else {
        FlushBits(pending);
        EXPECT_EQ(pending, std::string(c.pending).substr(8 * c.flush_bits.size()));
      }
      out_file.Close();
      EXPECT_EQ(ReadFile(dir / "payload"), tail ? c.flush_tail : c.flush_bits);
      EXPECT_EQ(toolkit.pumps(), 9 * c.flush_bits.size());
    }
  }
}

}  // namespace
