// value_counts_test.cpp - the decoded values' counts against a plain count
// of every byte, at the lengths around the eight bytes a step takes
#include "engine/passes/value_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(ValueCounts, AddAndTakeOffAPlainCountAtEveryLengthAroundAStep) {
  std::mt19937 random(7);
  for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1000}) {
    // Few values, so that runs of one value occur too.
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(random() % 5 * 60);
    decoding::value_counts plain{};
    for (const std::uint8_t b : data) ++plain[b];
    decoding::value_counts counts{};
    decoding::CountValues(data.data(), n, 1, counts);
    EXPECT_EQ(counts, plain) << n << " bytes";
    // Taken off twice: the counts of a walk come off those of another.
    decoding::CountValues(data.data(), n, -1, counts);
    decoding::CountValues(data.data(), n, -1, counts);
    for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(counts[v], -plain[v]) << "value " << v << ", " << n << " bytes";
  }
}

}  // namespace
