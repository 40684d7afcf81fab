// cells_test.cpp - fresh cells, counting into them, and releasing trees
#include "engine/huffman/cells.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/huffman/tree.h"
#include "tests/recording_toolkit.h"

namespace {

// One cell and the last index are dirtied first, so the second reset has something to undo: a
// reset that only made absent cells would leave the 42 and the "101" standing.
TEST(Cells, ResetGivesEveryByteValueAFreshCell) {
  platform::RecordingToolkit toolkit;
  ResetCells();
  cur_file.cells[7]->count = 42;
  cur_file.cells[7]->code = "101";
  cur_file.last = 3;
  // Drops the calls recorded for the first reset, so that the 256 below belong to the second
  // alone, one for each byte value.
  toolkit.Clear();
  ResetCells();
  EXPECT_EQ(toolkit.pumps(), 256u);
  EXPECT_EQ(cur_file.last, 255);
  // Collects addresses: if two byte values shared a cell, the set would end with fewer than 256.
  std::set<const byte_jachejka*> distinct;
  for (int i = 0; i < 256; ++i) {
    const byte_jachejka* cell = cur_file.cells[i];
    ASSERT_NE(cell, nullptr);
    distinct.insert(cell);
    EXPECT_EQ(cell->symbol, i);
    EXPECT_EQ(cell->count, 0);
    EXPECT_TRUE(cell->code.empty());
    EXPECT_EQ(cell->left, nullptr);
    EXPECT_EQ(cell->right, nullptr);
  }
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(Cells, CountByteTouchesOnlyItsEntry) {
  ResetCells();
  CountByte(0);
  CountByte(255);
  CountByte(255);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(cur_file.cells[i]->count, i == 0 ? 1 : i == 255 ? 2 : 0);
}

TEST(Cells, FreeTreeOnAbsentNodePumpsOnce) {
  platform::RecordingToolkit toolkit;
  FreeTree(nullptr);
  EXPECT_EQ(toolkit.pumps(), 1u);
}

TEST(Cells, FreeTreeOnSingleCellReleasesNothing) {
  ResetCells();
  byte_jachejka* cell = cur_file.cells[0];
  cell->count = 9;
  platform::RecordingToolkit toolkit;
  FreeTree(cell);
  // The 4k - 1 of the merged case below with k = 1: the cell itself and its two absent children, 4
  // - 1 = 3.
  EXPECT_EQ(toolkit.pumps(), 3u);
  EXPECT_EQ(cur_file.cells[0], cell);
  EXPECT_EQ(cell->count, 9);
}

TEST(Cells, FreeTreeReleasesMergedNodesAndKeepsCells) {
  ResetCells();
  cur_file.cells[0]->count = 3;
  cur_file.cells[1]->count = 1;
  cur_file.cells[2]->count = 1;
  byte_jachejka* root = nullptr;
  // The 2 is the last index, not a number of cells, so three take part: 1 + 1 gives a node of 2,
  // and that with 3 gives the root of 5.
  BuildTree(root, cur_file.cells, 2);
  platform::RecordingToolkit toolkit;
  FreeTree(root);  // the leak check of the sanitizer build sees the 2 merged nodes go
  EXPECT_EQ(toolkit.pumps(), 11u);  // 4k - 1 calls for k = 3 cells
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cur_file.cells[i]->symbol, i);
    EXPECT_EQ(cur_file.cells[i]->left, nullptr);
  }
}

}  // namespace
