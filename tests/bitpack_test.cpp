// bitpack_test.cpp - the packing loops against the text form they stand for
#include "engine/huffman/bitpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/error.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::CodesOf;
using testing_support::Fibonacci;
using testing_support::RandomBytes;
using testing_support::TextPayload;

// Codes of exactly the given length for byte values 0 .. 2^length - 1.
code_table FixedLength(int length) {
  code_table codes;
  for (int v = 0; v < (1 << length) && v < 256; ++v) {
    for (int i = length - 1; i >= 0; --i) codes.text[v] += ((v >> i) & 1) ? '1' : '0';
  }
  return codes;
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

// Packs data in calls of step bytes after `phase` one-bit codes "1", then
// fills the last byte with 1 bits, as the payload's end does.
bytes Pack(const code_table& codes, bool pairs, const bytes& data, std::size_t step, unsigned phase,
           BitPacker::build build = BitPacker::build::best) {
  const BitPacker packer(codes, pairs, build);
  bytes out(packer.MaxBytes(data.size()) + 1);
  bit_cursor c{out.data(), (1u << phase) - 1, phase};
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::size_t n = std::min(step, data.size() - at);
    packer.Pack(data.data() + at, n, c);
  }
  const std::uint64_t bits = BitPacker::EndBits(out.data(), c);
  out.resize((bits + 7) / 8);
  if (bits % 8 != 0) out.back() |= static_cast<std::uint8_t>(0xFFu >> (bits % 8));
  return out;
}

// The text form of the same: phase characters "1", then the codes.
bytes Expected(const code_table& codes, const bytes& data, unsigned phase) {
  return TextPayload(codes, data, std::string(phase, '1'));
}

struct pack_case {
  const char* name;
  code_table codes;
  bytes data;
};

std::vector<pack_case> Cases() {
  std::vector<std::int32_t> text(256, 0);
  for (int c = ' '; c < 127; ++c) text[static_cast<std::size_t>(c)] = 1 + (c * 37) % 200;
  bytes printable = RandomBytes(12345, 6);
  for (auto& b : printable) b = static_cast<std::uint8_t>(' ' + b % 95);
  return {
      {"one cell, code 0", CodesOf({0, 4}), bytes(3, 1)},
      {"one cell, 8 bytes", CodesOf({8}), bytes(8, 0)},
      {"one cell, 32769 bytes", CodesOf({1}), bytes(32769, 0)},
      {"8-bit codes", FixedLength(8), RandomBytes(10001, 3)},
      {"7-bit codes cross every byte border", FixedLength(7), Weighted(5001, 4, 128)},
      {"3-bit codes", FixedLength(3), Weighted(7000, 5, 8)},
      {"text-like codes", CodesOf(text), printable},
      {"codes up to 15 bits, long ones often together", CodesOf(Fibonacci(16)), Weighted(6000, 11, 16)},
      {"codes up to 29 bits", CodesOf(Fibonacci(30)), Weighted(6000, 13, 30)},
      {"the deepest tree of real counts", CodesOf(Fibonacci(44)), Weighted(6000, 7, 44)},
      {"no bytes", FixedLength(8), {}},
  };
}

// The forms of packing: one code a lookup, and pairs of codes, built for
// this processor and for any.
struct form {
  bool pairs;
  BitPacker::build build;
  const char* name;
};
const form kForms[] = {{false, BitPacker::build::best, "single"},
                       {true, BitPacker::build::best, "pairs"},
                       {true, BitPacker::build::plain, "pairs, plain build"}};

TEST(BitPacker, GivesTheTextFormInEveryPhaseAndEveryForm) {
  for (const auto& c : Cases()) {
    for (const form& f : kForms) {
      for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        for (unsigned phase = 0; phase <= kMaxPending; ++phase) {
          SCOPED_TRACE(std::string(c.name) + ", " + f.name + ", step " + std::to_string(step) + ", phase " +
                       std::to_string(phase));
          ASSERT_EQ(Pack(c.codes, f.pairs, c.data, step, phase, f.build), Expected(c.codes, c.data, phase));
        }
      }
    }
  }
}

// Each length limit of the fast forms, met by codes of exactly L and L + 1
// bits in every bit phase: a limit changed by one loses bits here.
TEST(BitPacker, LengthLimitsHoldInEveryPhase) {
  for (int limit : {kStoreBits / 4, kStoreBits / 2, kMaxCodeBits}) {
    for (int length : {limit, limit + 1}) {
      if (length > kMaxCodeBits) continue;
      // Value 0: the one-bit code "0"; values 1 and 2: codes of `length`
      // bits, all 1s but for their last bit, so a lost bit shows.
      code_table codes;
      codes.text[0] = "0";
      codes.text[1] = std::string(static_cast<std::size_t>(length - 1), '1') + "0";
      codes.text[2] = std::string(static_cast<std::size_t>(length), '1');
      for (int ones = 0; ones <= 7; ++ones) {
        // The one-bit codes, a run of long ones, then every mix of them.
        bytes data(static_cast<std::size_t>(ones), 0);
        for (int k = 0; k < 24; ++k) data.push_back(static_cast<std::uint8_t>(1 + k % 2));
        std::mt19937 random(static_cast<unsigned>(length * 8 + ones));
        for (int k = 0; k < 400; ++k) data.push_back(static_cast<std::uint8_t>(random() % 3));
        for (const form& f : kForms) {
          for (unsigned phase : {0u, 5u}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", codes of " + std::to_string(length) +
                         " bits after " + std::to_string(ones) + " one-bit codes, phase " +
                         std::to_string(phase) + ", " + f.name);
            ASSERT_EQ(Pack(codes, f.pairs, data, data.size(), phase, f.build), Expected(codes, data, phase));
          }
        }
      }
    }
  }
}

TEST(BitPacker, RefusesCodesOverTheLongestItTakes) {
  code_table codes;
  codes.text[0] = std::string(static_cast<std::size_t>(kMaxCodeBits + 1), '0');
  EXPECT_THROW(BitPacker(codes, false), std::length_error);
  codes.text[0].pop_back();
  EXPECT_NO_THROW(BitPacker(codes, true));
}

TEST(BitPacker, ByteWithoutCodeThrowsInEveryForm) {
  // Codes short enough for two pairs a store, and codes that may need a
  // store between the pairs; the values from `coded` on have none.
  const struct {
    const char* name;
    code_table codes;
    int coded;
  } kCodes[] = {{"7-bit codes", FixedLength(7), 128}, {"codes up to 15 bits", CodesOf(Fibonacci(16)), 16}};
  for (const auto& k : kCodes) {
    for (const form& f : kForms) {
      // Each of the first 16 bytes' places in the pair loop's turn of four
      // steps, and the tail.
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{6},
                             std::size_t{9}, std::size_t{12}, std::size_t{15}, std::size_t{999}}) {
        bytes data = Weighted(1000, 10, k.coded);
        data[at] = 200;
        EXPECT_THROW(Pack(k.codes, f.pairs, data, data.size(), 0, f.build), engine::DataError)
            << k.name << ", at " << at << ", " << f.name;
      }
    }
  }
}

// The payload's own edge cases: the bits given as codes "0" and "1".
TEST(BitPacker, FillBitsAfterTheLastCode) {
  const struct {
    const char* bits;
    bytes payload;
  } cases[] = {
      {"", {}},
      {"0100110", {0x4D}},
      {"10000001", {0x81}},
      {"111111110", {0xFF, 0x7F}},
      {"000", {0x1F}},
      {"0000000011111111010", {0x00, 0xFF, 0x5F}},
  };
  code_table codes;
  codes.text['0'].assign(1, '0');
  codes.text['1'].assign(1, '1');
  for (const auto& c : cases) {
    const std::string bits = c.bits;
    EXPECT_EQ(Pack(codes, false, bytes(bits.begin(), bits.end()), 1, 0), c.payload) << c.bits;
  }
}

}  // namespace
