// walk_groups_test.cpp - the walks a piece of payload may start on hold the
// true one, and decoded side by side give each walk's values; the values'
// byte counts are what their entries count
#include "engine/huffman/walk_groups.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/huffman/decode_table.h"
#include "engine/huffman/histogram.h"
#include "engine/huffman/split_decode.h"
#include "engine/huffman/tree.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"

namespace {

using testing_support::bytes;
using testing_support::EncodeValues;
using testing_support::GeneratedText;
using testing_support::MakeTree;

constexpr std::size_t kBound = 4096;

void TreeOf(const bytes& values) {
  std::vector<std::int32_t> counts(256, 0);
  for (std::uint8_t v : values) ++counts[v];
  MakeTree(counts);
}

bytes Repeat(const std::string& unit, std::size_t times, const std::string& head = "") {
  bytes out(head.begin(), head.end());
  for (std::size_t k = 0; k < times; ++k) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Runs of run values each of 'a' to 'e', rounds times over.
bytes Runs(std::size_t run, std::size_t rounds) {
  bytes out;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::uint8_t v = 'a'; v <= 'e'; ++v) out.insert(out.end(), run, v);
  }
  return out;
}

// The single walk's position (times 256) at each byte border of payload.
std::vector<std::size_t> TruePositions(const DecodeTable& table, const bytes& payload) {
  const decode_tables t(table);
  std::vector<std::size_t> at(payload.size() + 1, 0);
  for (std::size_t i = 0; i < payload.size(); ++i) at[i + 1] = std::size_t{t.next[at[i] | payload[i]]} << 8;
  return at;
}

// At many bytes of each payload, the groups stand at a border where the
// true walk stands on one of them: as many groups as the payload's codes
// leave apart there, and on the payloads that stay apart, the true walk is
// now one group, now another (never always the one of the most starts).
TEST(WalkGroups, TheTrueWalkIsOneOfTheGroups) {
  platform::RecordingToolkit toolkit;
  const struct {
    const char* name;
    bytes values;
    std::size_t fewest, most;  // groups at any byte
    bool true_in_others;       // the true walk is a group other than the first somewhere
  } cases[] = {
      {"text", GeneratedText(300000, 7), 1, 1, false},
      // Eight codes of 3 bits: the common divisor leaves one start.
      {"period of 24 bits", Repeat("abcdefgh", 40000), 1, 1, false},
      {"period of 25 bits", Repeat("abcdefgh", 40000, "\x01"), 3, 3, true},
      {"runs of codes of 2 and 3 bits", Runs(60000, 2), 1, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeOf(c.values);
    const DecodeTable table(cur_file.root);
    const bytes payload = EncodeValues(c.values);
    const std::vector<std::size_t> truth = TruePositions(table, payload);
    std::size_t fewest = 99, most = 0;
    bool true_in_others = false;
    for (std::size_t at = 1; at + 2 * kBound < payload.size(); at += 997) {
      SCOPED_TRACE("at " + std::to_string(at));
      const walk_groups g =
          GroupWalks(table, payload.data() + at, payload.size() - at, static_cast<std::int64_t>(at), kBound);
      ASSERT_TRUE(g.complete);
      ASSERT_LE(g.byte, kBound);
      ASSERT_GE(g.count, 1u);
      fewest = std::min(fewest, g.count);
      most = std::max(most, g.count);
      const std::set<std::size_t> distinct(g.positions, g.positions + g.count);
      EXPECT_EQ(distinct.size(), g.count);
      EXPECT_EQ(g.count > 1, g.byte == kBound);
      // (In the runs, walks apart become one where a run ends.)
      if (c.most == 1) {
        EXPECT_LT(g.byte, 200u);
      }
      std::size_t k = 0;
      while (k < g.count && g.positions[k] != truth[at + g.byte]) ++k;
      ASSERT_LT(k, g.count) << "the true walk is in no group";
      if (k > 0) true_in_others = true;
    }
    EXPECT_EQ(fewest, c.fewest);
    EXPECT_EQ(most, c.most);
    EXPECT_EQ(true_in_others, c.true_in_others);
    FreeTree(cur_file.root);
  }
  ResetCells();
}

// A piece too short to walk from every start has no groups.
TEST(WalkGroups, APieceShorterThanTheStartsHasNone) {
  platform::RecordingToolkit toolkit;
  const bytes values = GeneratedText(20000, 3);
  TreeOf(values);
  const DecodeTable table(cur_file.root);
  const bytes payload = EncodeValues(values);
  const walk_groups g = GroupWalks(table, payload.data() + 100, 1, 100, kBound);
  EXPECT_EQ(g.count, 0u);
  EXPECT_FALSE(g.complete);
  FreeTree(cur_file.root);
  ResetCells();
}

// Decoded side by side, each walk gives what it gives alone, and the
// entries a walk counts alone turn into exactly the byte counts of its
// values (the decoder counts a walk kept among several by its values). The
// same holds for the decoder of one walk in pieces, whatever its kernel:
// each value it writes is counted once.
TEST(WalkGroups, WalksDecodedTogetherAreEachWalkAloneAndCountTheirValues) {
  platform::RecordingToolkit toolkit;
  const struct {
    const char* name;
    bytes values;
  } cases[] = {
      {"text", GeneratedText(200000, 9)},
      {"period of 25 bits", Repeat("abcdefgh", 30000, "\x01")},
      {"runs of codes of 2 and 3 bits", Runs(40000, 1)},
  };
  for (const auto& c : cases) {
    TreeOf(c.values);
    const DecodeTable table(cur_file.root);
    const decode_tables t(table);
    const bytes payload = EncodeValues(c.values);
    const std::size_t at = payload.size() / 3;
    const std::size_t length = payload.size() - at;
    const bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
    const walk_groups g = GroupWalks(table, piece.data(), piece.size(), static_cast<std::int64_t>(at), kBound);
    ASSERT_GE(g.count, 1u);
    for (std::size_t n = 1; n <= walk_groups::kMost; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", walks " + std::to_string(n));
      std::size_t positions[walk_groups::kMost];
      std::vector<bytes> outs(n, bytes(OutRoom(length)));
      std::uint8_t* out_at[walk_groups::kMost];
      for (std::size_t k = 0; k < n; ++k) {
        positions[k] = g.positions[k % g.count];
        out_at[k] = outs[k].data();
      }
      // A start of every walk, groups or not: the positions a walk may take.
      if (n > g.count) positions[n - 1] = (std::size_t{t.next[piece[0]]} << 8);
      std::size_t produced[walk_groups::kMost];
      std::size_t ends[walk_groups::kMost];
      std::copy(positions, positions + n, ends);
      DecodeTogether<false>(table, piece.data(), length, n, ends, out_at, produced);
      for (std::size_t k = 0; k < n; ++k) {
        std::vector<std::uint32_t> uses(table.counters(), 0);
        bytes alone(OutRoom(length));
        std::size_t end = positions[k];
        const std::size_t made = DecodeBytes<false>(t, piece.data(), length, &end, alone.data(), uses.data());
        ASSERT_EQ(produced[k], made);
        EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + static_cast<std::ptrdiff_t>(made), outs[k].begin()));
        EXPECT_EQ(ends[k], end);
        std::array<std::int64_t, 256> from_values{}, from_entries{};
        for (std::size_t i = 0; i < made; ++i) ++from_values[outs[k][i]];
        table.AddCounts(uses.data(), from_entries);
        EXPECT_TRUE(from_entries == from_values);
      }
    }
    // One walk in pieces, from the true position at the piece's start.
    SplitDecoder splitter(length);
    std::vector<std::uint32_t> uses(table.counters(), 0);
    bytes out(OutRoom(length));
    std::size_t position = TruePositions(table, payload)[at];
    const std::size_t made = splitter.Decode<false>(table, piece.data(), length, &position, out.data(), uses.data());
    std::array<std::int64_t, 256> from_values{}, from_entries{};
    for (std::size_t i = 0; i < made; ++i) ++from_values[out[i]];
    table.AddCounts(uses.data(), from_entries);
    EXPECT_TRUE(from_entries == from_values) << c.name;
    FreeTree(cur_file.root);
  }
  ResetCells();
}

}  // namespace
