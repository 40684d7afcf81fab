// split_decode_test.cpp - each decoding kernel over a block against the
// single walk: the same values, the same end position, the same counts
#include "engine/huffman/split_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/huffman/decode_table.h"
#include "engine/huffman/tree.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"

namespace {

using testing_support::bytes;
using testing_support::EncodeValues;
using testing_support::Fibonacci;
using testing_support::MakeTree;

constexpr auto kBlock = static_cast<std::size_t>(platform::kBlockSize);

using value_counts = std::array<std::int64_t, 256>;

struct walked {
  bytes values;
  std::size_t end = 0;  // the position (times 256) it ends at
  value_counts counts{};
};

// Decodes payload from position at (times 256) with decode as the table's
// count form asks, the values' counts taken from the counters it filled.
template <class Decode>
walked Walk(const DecodeTable& table, const bytes& payload, std::size_t at, Decode decode) {
  walked w;
  w.end = at;
  bytes out(OutRoom(payload.size()));
  std::vector<std::uint32_t> uses(table.counters(), 0);
  const std::size_t n = table.count_in_word() ? decode.template operator()<true>(out.data(), uses.data(), &w.end)
                                              : decode.template operator()<false>(out.data(), uses.data(), &w.end);
  w.values.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  table.AddCounts(uses.data(), w.counts);
  return w;
}

// The plain single walk through the (position, byte) entries.
walked SingleWalk(const DecodeTable& table, const bytes& payload, std::size_t at) {
  const decode_tables t(table);
  return Walk(table, payload, at, [&]<bool kCountInWord>(std::uint8_t* out, std::uint32_t* uses, std::size_t* end) {
    return DecodeBytes<kCountInWord>(t, payload.data(), payload.size(), end, out, uses);
  });
}

walked SplitWalk(const DecodeTable& table, SplitDecoder& split, const bytes& payload, std::size_t at) {
  return Walk(table, payload, at, [&]<bool kCountInWord>(std::uint8_t* out, std::uint32_t* uses, std::size_t* end) {
    return split.Decode<kCountInWord>(table, payload.data(), payload.size(), end, out, uses);
  });
}

// The same through DecodeSpans, its spans put together in turn; each must
// lie inside the room it was given, apart from the others.
walked SpanWalk(const DecodeTable& table, SplitDecoder& split, const bytes& payload, std::size_t at) {
  return Walk(table, payload, at, [&]<bool kCountInWord>(std::uint8_t* out, std::uint32_t* uses, std::size_t* end) {
    bytes room(SplitDecoder::SpanRoom(table.max_yield(), payload.size()));
    SplitDecoder::span spans[SplitDecoder::kMostWindowWalks];
    const std::size_t n =
        split.DecodeSpans<kCountInWord>(table, payload.data(), payload.size(), end, room.data(), uses, spans);
    EXPECT_LE(n, SplitDecoder::kMostWindowWalks);
    std::size_t made = 0;
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_TRUE(spans[k].data >= room.data() && spans[k].data + spans[k].length <= room.data() + room.size());
      if (k > 0) {
        EXPECT_GE(spans[k].data, spans[k - 1].data + spans[k - 1].length);
      }
      std::copy(spans[k].data, spans[k].data + spans[k].length, out + made);
      made += spans[k].length;
    }
    return made;
  });
}

std::vector<std::int32_t> RandomCounts(std::size_t values, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::int32_t> counts(values);
  // Spread over four orders of magnitude: short and long codes side by side.
  for (auto& c : counts) c = static_cast<std::int32_t>(std::pow(10.0, std::uniform_real_distribution<>(0, 4)(random)));
  return counts;
}

bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// n values drawn with the frequencies of counts, every value with a count
// among them at least once (the longest codes too).
bytes Sample(const std::vector<std::int32_t>& counts, std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::discrete_distribution<std::size_t> draw(counts.begin(), counts.end());
  bytes values(n);
  for (auto& v : values) v = static_cast<std::uint8_t>(draw(random));
  for (std::size_t v = 0; v < counts.size(); ++v) values[random() % n] = static_cast<std::uint8_t>(v);
  return values;
}

// A run of the first of eight values of equal counts, all codes 3 bits: a
// walk started at a byte border that is not a code boundary never finds
// the true one.
bytes RunOfThreeBitCodes(std::size_t n) {
  bytes values(n, 0);
  return values;
}

struct tree_case {
  const char* name;
  std::vector<std::int32_t> counts;
  decode_kernel chosen;  // the kernel the table picks itself
};

std::vector<tree_case> TreeCases() {
  return {
      {"one cell", {5}, decode_kernel::nodes},
      {"two cells", {1, 1}, decode_kernel::windows},
      {"every code 8 bits", std::vector<std::int32_t>(256, 1000), decode_kernel::byte_map},
      {"1-bit codes: 8 values from one payload byte", {70000, 1, 1}, decode_kernel::windows},
      {"all codes 2 bits (common divisor 2)", std::vector<std::int32_t>(4, 100), decode_kernel::windows},
      {"all codes 3 bits (common divisor 3)", std::vector<std::int32_t>(8, 100), decode_kernel::windows},
      {"all codes 4 bits (common divisor 4)", std::vector<std::int32_t>(16, 100), decode_kernel::windows},
      {"random counts, 20 values", RandomCounts(20, 1), decode_kernel::windows},
      {"random counts, 182 values", RandomCounts(182, 2), decode_kernel::windows},
      {"random counts, 256 values", RandomCounts(256, 3), decode_kernel::windows},
      {"codes up to 25 bits", Fibonacci(26), decode_kernel::windows},
      {"codes up to 43 bits, the longest a header allows but one", Fibonacci(44), decode_kernel::windows},
  };
}

struct kernel_case {
  decode_kernel kernel;
  std::size_t walks;  // of the windows; the other kernels ignore them
  SplitDecoder::window_build build = SplitDecoder::window_build::best;
  std::size_t join_gap = SplitDecoder::kJoinGap;
};

// Each kernel, the windows with each number of walks, built for this
// processor and for any, and with no gap before the guessed pieces (the
// true walk's values up to a join then always move the kept ones up).
std::vector<kernel_case> KernelCases() {
  return {{decode_kernel::nodes, SplitDecoder::kWindowWalks},
          {decode_kernel::byte_map, SplitDecoder::kWindowWalks},
          {decode_kernel::windows, 2},
          {decode_kernel::windows, 4},
          {decode_kernel::windows, SplitDecoder::kWindowWalks},
          {decode_kernel::windows, SplitDecoder::kWindowWalks, SplitDecoder::window_build::plain},
          {decode_kernel::windows, SplitDecoder::kWindowWalks, SplitDecoder::window_build::best, 0},
          {decode_kernel::windows, SplitDecoder::kMostWindowWalks}};
}

// Payload lengths: none, shorter than a window group, around the four
// pieces' smallest size and the 8-byte loads, and whole blocks; for
// DecodeSpans, several blocks too (its pieces longer than a join walks).
const std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 255, 256, 257, 263, 1000, 4099, kBlock - 1, kBlock};
const std::size_t kSpanLengths[] = {2 * kBlock + 1, 4 * kBlock - 3};

// The walks of the split decoder: a block in one run of values, or any
// length in spans.
enum class form { block, spans };

TEST(SplitDecode, EveryKernelGivesTheSingleWalksValuesEndAndCounts) {
  platform::RecordingToolkit toolkit;
  for (const tree_case& tree : TreeCases()) {
    SCOPED_TRACE(tree.name);
    MakeTree(tree.counts);
    const DecodeTable reference(cur_file.root, decode_kernel::nodes);
    EXPECT_EQ(DecodeTable(cur_file.root).kernel(), tree.chosen);
    const std::size_t positions = reference.entries() / 256;
    // Real payloads, where guesses meet, and random bytes (every payload
    // decodes through a full tree).
    // At least 1 bit a value: four blocks' worth of payload.
    const bytes encoded = EncodeValues(Sample(tree.counts, 32 * kBlock, 7));
    const bytes random = RandomBytes(4 * kBlock, 8);
    for (const auto& [kernel, walks, build, join_gap] : KernelCases()) {
      const DecodeTable table(cur_file.root, kernel);
      SplitDecoder split(kBlock, walks, build, nullptr, join_gap);
      for (const form f : {form::block, form::spans}) {
        std::vector<std::size_t> lengths(std::begin(kLengths), std::end(kLengths));
        if (f == form::spans) lengths.insert(lengths.end(), std::begin(kSpanLengths), std::end(kSpanLengths));
        for (const bytes* source : {&encoded, &random}) {
          for (const std::size_t length : lengths) {
            if (length > source->size()) continue;
            const bytes payload(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(length));
            // From the root, the deepest position and one between.
            for (const std::size_t at : {std::size_t{0}, positions - 1, positions / 2}) {
              SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(table.kernel())) + " with " +
                           std::to_string(split.window_walks()) + " window walks" +
                           (build == SplitDecoder::window_build::plain ? " (plain)" : "") + ", join gap " +
                           std::to_string(join_gap) + (f == form::spans ? ", in spans, " : ", ") +
                           (source == &encoded ? "encoded" : "random") + " payload of " + std::to_string(length) +
                           " bytes from position " + std::to_string(at));
              const walked want = SingleWalk(reference, payload, at << 8);
              const walked got = f == form::spans ? SpanWalk(table, split, payload, at << 8)
                                                  : SplitWalk(table, split, payload, at << 8);
              ASSERT_TRUE(got.values == want.values);
              EXPECT_EQ(got.end, want.end);
              EXPECT_TRUE(got.counts == want.counts);
            }
          }
        }
      }
    }
    FreeTree(cur_file.root);
  }
  ResetCells();
}

// Pieces whose guesses are never met are decoded again from the true walk,
// and what the guesses counted is taken back: a run of one 3-bit code,
// whose code boundaries a byte border meets only every third byte.
TEST(SplitDecode, GuessesNeverMetGiveTheSingleWalksValuesAndCounts) {
  platform::RecordingToolkit toolkit;
  MakeTree(std::vector<std::int32_t>(8, 100));
  const DecodeTable reference(cur_file.root, decode_kernel::nodes);
  const bytes payload = EncodeValues(RunOfThreeBitCodes(8 * 7 * kBlock / 3));
  ASSERT_GE(payload.size(), 7 * kBlock);
  // Blocks cut in pieces whose starts are mostly not code boundaries; and
  // in spans, pieces longer than the join walks, walked on from where it
  // stopped.
  for (const form f : {form::block, form::spans}) {
    for (const std::size_t length : f == form::spans ? std::vector<std::size_t>{kBlock, 7 * kBlock - 5}
                                                     : std::vector<std::size_t>{kBlock, kBlock - 8}) {
      const bytes block(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
      for (const auto& [kernel, walks, build, join_gap] : KernelCases()) {
        if (kernel == decode_kernel::byte_map) continue;
        SCOPED_TRACE(std::to_string(static_cast<int>(kernel)) + " with " + std::to_string(walks) + " window walks" +
                     (build == SplitDecoder::window_build::plain ? " (plain)" : "") + ", join gap " +
                     std::to_string(join_gap) + (f == form::spans ? ", in spans, " : ", ") + std::to_string(length) +
                     " bytes");
        const DecodeTable table(cur_file.root, kernel);
        SplitDecoder split(kBlock, walks, build, nullptr, join_gap);
        const walked want = SingleWalk(reference, block, 0);
        const walked got = f == form::spans ? SpanWalk(table, split, block, 0) : SplitWalk(table, split, block, 0);
        EXPECT_GT(split.missed(), 0u);
        ASSERT_TRUE(got.values == want.values);
        EXPECT_EQ(got.end, want.end);
        EXPECT_TRUE(got.counts == want.counts);
      }
    }
  }
  FreeTree(cur_file.root);
  ResetCells();
}

// Window walks that take their bits at different rates, so that some reach
// the ends of their pieces long before the others, which go on in step
// without them: a 1-bit code in runs (six values a window of 6 bits) beside
// 2-bit codes (six values in 12 bits), in pieces of either or both.
TEST(SplitDecode, WindowWalksAtDifferentRatesGiveTheSingleWalksValuesAndCounts) {
  platform::RecordingToolkit toolkit;
  MakeTree({70000, 1, 1});
  const DecodeTable reference(cur_file.root, decode_kernel::nodes);
  const DecodeTable table(cur_file.root, decode_kernel::windows);
  bytes values;
  std::mt19937 random(5);
  // Runs of the 1-bit code of 1 to 40000 values, between runs of the
  // 2-bit codes as long.
  while (values.size() < 24 * kBlock) {
    const std::size_t run = 1 + random() % 40000;
    values.insert(values.end(), run, 0);
    for (std::size_t i = 0; i < run; ++i) values.push_back(static_cast<std::uint8_t>(1 + random() % 2));
  }
  const bytes encoded = EncodeValues(values);
  ASSERT_GE(encoded.size(), 4 * kBlock);
  for (const std::size_t walks : {std::size_t{2}, SplitDecoder::kWindowWalks, SplitDecoder::kMostWindowWalks}) {
    SplitDecoder split(kBlock, walks);
    for (std::size_t from = 0; from + kBlock <= encoded.size(); from += kBlock / 3) {
      SCOPED_TRACE(std::to_string(walks) + " walks, block from payload byte " + std::to_string(from));
      const bytes block(encoded.begin() + static_cast<std::ptrdiff_t>(from),
                        encoded.begin() + static_cast<std::ptrdiff_t>(from + kBlock));
      const walked want = SingleWalk(reference, block, 0);
      const walked got = SplitWalk(table, split, block, 0);
      ASSERT_TRUE(got.values == want.values);
      EXPECT_EQ(got.end, want.end);
      EXPECT_TRUE(got.counts == want.counts);
    }
  }
  FreeTree(cur_file.root);
  ResetCells();
}

}  // namespace
