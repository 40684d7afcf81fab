// walk_join_test.cpp - a guessed walk joined to the true one gives the
// single walk's values and entry counts
#include "engine/huffman/walk_join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/huffman/decode_table.h"
#include "engine/huffman/tree.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"

namespace {

using testing_support::bytes;
using testing_support::EncodeValues;
using testing_support::GeneratedText;
using testing_support::MakeTree;

struct walk {
  bytes values;
  std::vector<std::uint32_t> uses;
  std::size_t end = 0;  // the position (times 256) it ends at
};

// One walk over payload from position at, counting into uses.
void WalkOn(const decode_tables& t, const bytes& payload, std::size_t at, walk& w) {
  bytes out(OutRoom(payload.size()));
  w.end = at;
  const std::size_t n = DecodeBytes<false>(t, payload.data(), payload.size(), &w.end, out.data(), w.uses.data());
  w.values.insert(w.values.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

void TreeOf(const bytes& values) {
  std::vector<std::int32_t> counts(256, 0);
  for (std::uint8_t v : values) ++counts[v];
  MakeTree(counts);
}

// The payload split at byte split: the true walk over the first part, then
// the second part walked from the root (the guess) and joined to the true
// walk within bound bytes. Whether they meet or not, what is kept of the
// guess and what the true walk decodes after the join give the single
// walk's values, its entry counts and its end.
TEST(WalkJoin, AJoinedGuessGivesTheSingleWalksValuesAndCounts) {
  platform::RecordingToolkit toolkit;
  bytes period{0x01};  // seven codes of 3 bits and one of 4: a period of 25 bits
  for (int k = 0; k < 20000; ++k) period.insert(period.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  const struct {
    const char* name;
    bytes values;
    std::size_t split;
    std::size_t bound;
    bool met;
  } cases[] = {
      {"text, met within a few bytes", GeneratedText(100000, 3), 3001, 4096, true},
      {"a period of 25 bits, never met", period, 3001, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeOf(c.values);
    const DecodeTable table(cur_file.root);
    const decode_tables t(table);
    const bytes payload = EncodeValues(c.values);
    const bytes head(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.split));
    const bytes tail(payload.begin() + static_cast<std::ptrdiff_t>(c.split), payload.end());

    walk single{{}, std::vector<std::uint32_t>(table.entries(), 0)};
    WalkOn(t, payload, 0, single);

    walk joined{{}, std::vector<std::uint32_t>(table.entries(), 0)};
    WalkOn(t, head, 0, joined);
    walk guess{{}, std::vector<std::uint32_t>(table.entries(), 0)};
    WalkOn(t, tail, 0, guess);
    for (std::size_t e = 0; e < table.entries(); ++e) joined.uses[e] += guess.uses[e];

    bytes fixed(OutRoom(c.bound));
    std::uint8_t* end = fixed.data();
    std::size_t truth = joined.end;
    const walk_join join = JoinWalks(t, tail.data(), c.bound, &truth, 0, &end, joined.uses.data());
    EXPECT_EQ(join.met, c.met);
    joined.values.insert(joined.values.end(), fixed.data(), end);
    if (join.met) {
      EXPECT_LT(join.walked, c.bound);
      joined.values.insert(joined.values.end(), guess.values.begin() + static_cast<std::ptrdiff_t>(join.skipped),
                           guess.values.end());
      joined.end = guess.end;
    } else {
      EXPECT_EQ(join.walked, c.bound);
      const bytes rest(tail.begin() + static_cast<std::ptrdiff_t>(join.walked), tail.end());
      TakeBackWalk(t, rest.data(), rest.size(), join.guessed, joined.uses.data());
      WalkOn(t, rest, truth, joined);
    }
    EXPECT_TRUE(joined.values == single.values);
    EXPECT_TRUE(joined.uses == single.uses);
    EXPECT_EQ(joined.end, single.end);
    FreeTree(cur_file.root);
  }
  ResetCells();
}

// A guess that is the true position meets at once: nothing is walked twice.
TEST(WalkJoin, AGuessAtTheTruePositionMeetsAtOnce) {
  platform::RecordingToolkit toolkit;
  const bytes values = GeneratedText(1000, 5);
  TreeOf(values);
  const DecodeTable table(cur_file.root);
  const decode_tables t(table);
  const bytes payload = EncodeValues(values);
  std::vector<std::uint32_t> uses(table.entries(), 0);
  bytes out(OutRoom(16));
  std::uint8_t* end = out.data();
  std::size_t truth = 0;
  const walk_join join = JoinWalks(t, payload.data(), 16, &truth, 0, &end, uses.data());
  EXPECT_TRUE(join.met);
  EXPECT_EQ(join.walked, 0u);
  EXPECT_EQ(join.skipped, 0u);
  EXPECT_EQ(end, out.data());
  FreeTree(cur_file.root);
  ResetCells();
}

}  // namespace
