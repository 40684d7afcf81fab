// histogram_test.cpp - the byte counts, by pairs and by bytes, against a
// plain count of every byte
#include "engine/huffman/histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace {

using testing_support::bytes;
using testing_support::GeneratedText;

std::array<std::uint64_t, 256> PlainCounts(const bytes& data) {
  std::array<std::uint64_t, 256> counts{};
  for (const std::uint8_t b : data) ++counts[b];
  return counts;
}

bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

bytes Concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct input_case {
  const char* name;
  bytes data;
};

TEST(ByteHistogram, CountsEveryByteByPairsAndByBytes) {
  constexpr std::size_t kRun = byte_histogram::kPairRun;
  const bytes text = GeneratedText(200000, 3);
  const std::vector<input_case> inputs = {
      {"text", text},
      {"a run of one byte", bytes(100000, 0x20)},
      // Most pairs used at once: the rest is counted by bytes.
      {"random", Random(300000, 4)},
      {"text, then random", Concat(text, Random(200000, 5))},
      {"random, then text", Concat(Random(200000, 6), text)},
      {"one byte past each value", bytes(kRun + 1, 0xFF)},
  };
  // Runs shorter than a pair run and as long, with odd lengths and tails
  // of every length past the sixteen-byte steps.
  const std::size_t steps[] = {1, 15, 16, 17, kRun - 1, kRun, kRun + 1, kRun + 15, 65536};
  for (const input_case& input : inputs) {
    for (const std::size_t step : steps) {
      SCOPED_TRACE(std::string(input.name) + ", runs of " + std::to_string(step));
      byte_histogram h;
      for (std::size_t at = 0; at < input.data.size(); at += step) {
        h.Add(input.data.data() + at, std::min(step, input.data.size() - at));
      }
      std::array<std::uint64_t, 256> got{};
      h.AddTo(got);
      EXPECT_EQ(got, PlainCounts(input.data));
    }
  }
}

// Counts taken between runs are those of the runs so far.
TEST(ByteHistogram, CountsBetweenRunsAreThoseSoFar) {
  const bytes text = GeneratedText(3 * byte_histogram::kPairRun, 9);
  byte_histogram h;
  bytes so_far;
  for (std::size_t at = 0; at < text.size(); at += byte_histogram::kPairRun) {
    const bytes run(text.begin() + static_cast<std::ptrdiff_t>(at),
                    text.begin() + static_cast<std::ptrdiff_t>(at + byte_histogram::kPairRun));
    h.Add(run.data(), run.size());
    so_far.insert(so_far.end(), run.begin(), run.end());
    const std::array<std::uint64_t, 256> want = PlainCounts(so_far);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(h.Count(b), want[static_cast<std::size_t>(b)]) << b;
  }
}

}  // namespace
