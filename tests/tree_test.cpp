// tree_test.cpp - the order of cells, the last used cell, and tree shapes
#include "engine/huffman/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/recording_toolkit.h"

namespace {

// Puts the counts into fresh cells (byte value i gets counts[i]).
void SetCounts(const std::vector<std::int32_t>& counts) {
  // The tests share the global cur_file, so each starts from reset cells. Byte values past the end
  // of counts keep the count 0.
  ResetCells();
  for (std::size_t i = 0; i < counts.size(); ++i) cur_file.cells[i]->count = counts[i];
}

// The bound is inclusive, like the n of SortCells: upto 2 gives three symbols.
std::vector<int> Symbols(const cell_table& table, int upto) {
  std::vector<int> out;
  for (int i = 0; i <= upto; ++i) out.push_back(table[i]->symbol);
  return out;
}

TEST(Tree, SortIsStableAndPumpsAfterEveryComparisonAndPass) {
  SetCounts({5, 3, 5});
  platform::RecordingToolkit toolkit;
  // The 2 is the last index, not the number of entries. Two passes of two comparisons, each pass
  // with one pump more, make 2 * 3 = 6 pumps. Symbols 0 and 2 tie at 5 and keep their order.
  SortCells(cur_file.cells, 2);
  EXPECT_EQ(Symbols(cur_file.cells, 2), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(toolkit.pumps(), 6u);
}

TEST(Tree, SortOfAllCellsPumpsNSquaredPlusN) {
  SetCounts({1, 2, 3, 4, 5});
  platform::RecordingToolkit toolkit;
  SortCells(cur_file.cells, 255);
  // 255 * 256 = 65280.
  EXPECT_EQ(toolkit.pumps(), 65280u);
  EXPECT_EQ(Symbols(cur_file.cells, 5), (std::vector<int>{4, 3, 2, 1, 0, 5}));
}

// The order of the plain bubble sort (n passes, equal counts never
// swapped) on tables of few and many distinct counts, negative ones too,
// sorted in full and in part; n + 1 pumps a pass.
TEST(Tree, SortGivesTheBubbleSortsOrder) {
  std::uint32_t seed = 12345;
  // The comma steps the seed first, then returns its upper 16 bits, so a draw is at most 65535 and
  // the modulus 1 << 30 leaves it unchanged.
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (const int distinct : {1, 2, 3, 17, 1000, 1 << 30}) {
    for (const int n : {1, 2, 7, 100, 254, 255}) {
      SCOPED_TRACE(std::to_string(distinct) + " distinct counts, n " + std::to_string(n));
      std::vector<std::int32_t> counts(256);
      for (std::int32_t& c : counts) c = static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(distinct)) - 3;
      SetCounts(counts);
      // This copies the pointers, not the cells, so the swaps below leave the table that SortCells
      // gets in its unsorted order.
      cell_table expected = cur_file.cells;
      for (int pass = 0; pass < n; ++pass) {
        // j + 1 reaches n, so n = 255 touches the last of the 256 entries and no more.
        for (int j = 0; j < n; ++j) {
          if (expected[j]->count < expected[j + 1]->count) std::swap(expected[j], expected[j + 1]);
        }
      }
      platform::RecordingToolkit toolkit;
      SortCells(cur_file.cells, static_cast<std::uint8_t>(n));
      EXPECT_EQ(Symbols(cur_file.cells, 255), Symbols(expected, 255));
      EXPECT_EQ(toolkit.pumps(), static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n + 1));
    }
  }
}

TEST(Tree, SortOfOneEntryDoesNothing) {
  SetCounts({0, 7});
  platform::RecordingToolkit toolkit;
  // With n = 0 the larger count 7 at index 1 is out of reach and must not move ahead.
  SortCells(cur_file.cells, 0);
  EXPECT_EQ(toolkit.pumps(), 0u);
  EXPECT_EQ(cur_file.cells[0]->symbol, 0);
}

TEST(Tree, SortLeavesEntriesAfterNAlone) {
  SetCounts({1, 2, 3, 9});
  SortCells(cur_file.cells, 2);
  EXPECT_EQ(Symbols(cur_file.cells, 3), (std::vector<int>{2, 1, 0, 3}));
}

TEST(Tree, NegativeCountSortsAfterZero) {
  // An unsigned comparison would put -1 first.
  SetCounts({-1, 0, 4});
  SortCells(cur_file.cells, 2);
  EXPECT_EQ(Symbols(cur_file.cells, 2), (std::vector<int>{2, 1, 0}));
}

TEST(Tree, FindLastUsed) {
  struct Case {
    int used;  // byte values 0..used-1 get a count above 0
    int last;
  };
  // No used value gives 255, the same as all 256 used, so last alone can't tell these two apart.
  for (const Case c : {Case{256, 255}, Case{255, 254}, Case{100, 99}, Case{2, 1}, Case{1, 0}, Case{0, 255}}) {
    ResetCells();
    for (int i = 0; i < c.used; ++i) cur_file.cells[i]->count = 1 + i % 3;
    SortCells(cur_file.cells, 255);
    // Created after the sort, so that only pumps of FindLastUsed are counted.
    platform::RecordingToolkit toolkit;
    FindLastUsed();
    EXPECT_EQ(cur_file.last, c.last) << c.used << " used";
    EXPECT_EQ(toolkit.pumps(), 0u);
  }
}

TEST(Tree, OneCellIsItsOwnRoot) {
  SetCounts({9});
  byte_jachejka* root = nullptr;
  platform::RecordingToolkit toolkit;
  // The root is the cell itself, with no merged node, so there is nothing to free.
  BuildTree(root, cur_file.cells, 0);
  EXPECT_EQ(root, cur_file.cells[0]);
  EXPECT_EQ(toolkit.pumps(), 1u);
}

TEST(Tree, BuildLeavesTheCallersOrderAlone) {
  SetCounts({1, 1, 1, 1, 5});  // unsorted on purpose
  const cell_table before = cur_file.cells;
  byte_jachejka* root = nullptr;
  BuildTree(root, cur_file.cells, 4);
  EXPECT_EQ(cur_file.cells, before);
  EXPECT_EQ(root->count, 9);
  FreeTree(root);
}

TEST(Tree, PumpsOncePerLevelBesidesItsSorts) {
  SetCounts({1, 1, 1});
  byte_jachejka* root = nullptr;
  platform::RecordingToolkit toolkit;
  BuildTree(root, cur_file.cells, 2);
  // Level 1 sorts 3 entries (6 pumps), level 2 sorts 2 (2 pumps), 2 levels.
  EXPECT_EQ(toolkit.pumps(), 6u + 2u + 2u);
  FreeTree(root);
}

TEST(Tree, CountsOfMergedNodesWrap) {
  SetCounts({0x7FFFFFFF, 0x7FFFFFFF});
  byte_jachejka* root = nullptr;
  BuildTree(root, cur_file.cells, 1);
  // 2 * (2^31 - 1) = 2^32 - 2, which is -2 in 32 signed bits.
  EXPECT_EQ(root->count, -2);
  FreeTree(root);
}

}  // namespace
