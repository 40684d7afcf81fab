// codes_test.cpp - trees and the codes read off them
#include "engine/huffman/codes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/huffman/tree.h"
#include "tests/recording_toolkit.h"

namespace {

using code_map = std::map<int, std::string>;

// Counts the given bytes, then sorts, builds and labels as packing does.
code_map CodesFor(const std::vector<std::pair<int, std::int32_t>>& counts) {
  // Puts each cell back at the index of its byte value, which the next line relies on: the sort in
  // MakeCodes leaves the cells in another order.
  ResetCells();
  for (const auto& [symbol, count] : counts) cur_file.cells[symbol]->count = count;
  MakeCodes();
  code_map codes;
  // last is an index, not a count, so the loop includes it.
  for (int k = 0; k <= cur_file.last; ++k) codes[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
  FreeTree(cur_file.root);
  return codes;
}

// Equal counts decide the shape. For 5, 2, 2, 1 the cells 0x63 and 0x64 merge to 3, which joins
// 0x62 to make 5. That node stays behind 0x61, whose count is also 5, so 0x61 gets "0" and the
// rest start with "1". A lone value has no branch to name it and still gets "0".
TEST(Codes, WorkedExamples) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::int32_t>> counts;
    code_map codes;
  };
  const Case cases[] = {
      {"one large, two small", {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {{0x61, "0"}, {0x62, "10"}, {0x63, "11"}}},
      {"four equal", {{0x41, 1}, {0x42, 1}, {0x43, 1}, {0x44, 1}},
       {{0x43, "00"}, {0x44, "01"}, {0x41, "10"}, {0x42, "11"}}},
      {"merged node stays behind an equal cell", {{0x61, 5}, {0x62, 2}, {0x63, 2}, {0x64, 1}},
       {{0x61, "0"}, {0x62, "11"}, {0x63, "100"}, {0x64, "101"}}},
      {"a single byte value", {{0x7A, 9}}, {{0x7A, "0"}}},
      {"two values, larger count first", {{0x10, 1}, {0x20, 2}}, {{0x20, "0"}, {0x10, "1"}}},
      {"two values, equal counts by byte value", {{0x62, 1}, {0x61, 1}}, {{0x61, "0"}, {0x62, "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(CodesFor(c.counts), c.codes) << c.what;
}

// With no counts, all 256 cells stay in use at count 0. Each merged node is again 0 and stays
// behind its equals, so it is merged next with the cell before it, which gives 0x01 "10" and 0x02
// "110". The last two values share the deepest level, hence 255 ones without a closing 0 for 0xFF.
TEST(Codes, EmptyInputGivesTheChainOf256) {
  const code_map codes = CodesFor({});
  ASSERT_EQ(codes.size(), 256u);
  EXPECT_EQ(cur_file.last, 255);
  EXPECT_EQ(codes.at(0x00), "0");
  for (int b = 1; b < 255; ++b) EXPECT_EQ(codes.at(b), std::string(b, '1') + "0") << b;
  EXPECT_EQ(codes.at(0xFF), std::string(255, '1'));
}

TEST(Codes, AllByteValuesGivePrefixFreeCodes) {
  std::vector<std::pair<int, std::int32_t>> counts;
  // The counts run from 1 to 101, so no value drops out, and they repeat from b = 101 on, which
  // brings in ties.
  for (int b = 0; b < 256; ++b) counts.emplace_back(b, 1 + (b * 37) % 101);
  const code_map codes = CodesFor(counts);
  ASSERT_EQ(codes.size(), 256u);
  for (const auto& [a, code_a] : codes) {
    // An empty code would be a prefix of every other one.
    ASSERT_FALSE(code_a.empty());
    for (const auto& [b, code_b] : codes) {
      if (a != b) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that code_b begins with code_a.
        EXPECT_NE(code_b.rfind(code_a, 0), 0u) << code_a << " is a prefix of " << code_b;
      }
    }
  }
}

TEST(Codes, CellsAfterLastKeepEmptyCodes) {
  // The returned map is not needed; the checks read the state left in cur_file.
  CodesFor({{1, 4}, {2, 2}});
  EXPECT_EQ(cur_file.last, 1);
  for (int k = 2; k < 256; ++k) EXPECT_TRUE(cur_file.cells[k]->code.empty()) << k;
}

TEST(Codes, RebuildingFromTheStoredTableGivesTheSameCodes) {
  std::vector<std::pair<int, std::int32_t>> counts;
  // Forty values share 13 possible counts, so the codes agree only if ties are broken the same way
  // both times.
  for (int b = 0; b < 40; ++b) counts.emplace_back(b * 3, 1 + (b * 7) % 13);
  const code_map first = CodesFor(counts);
  // Rebuild from the table in the order packing left it, as unpacking does.
  ResetCells();
  for (const auto& [symbol, count] : counts) cur_file.cells[symbol]->count = count;
  SortCells(cur_file.cells, 255);
  // Needs the sorted table, where the cells with a count come first.
  FindLastUsed();
  cell_table stored = cur_file.cells;
  BuildTree(cur_file.root, stored, cur_file.last);
  for (int k = 0; k <= cur_file.last; ++k) {
    // MakeCodes is not called for this rebuild, so the code is looked up in the tree and not read
    // from the cell's text.
    EXPECT_EQ(CodeOf(cur_file.root, stored[k]->symbol), first.at(stored[k]->symbol));
  }
  FreeTree(cur_file.root);
}

TEST(Codes, SearchPumpsOncePerCall) {
  ResetCells();
  // The counts already fall in cell order, so the tree can be built without a sort.
  cur_file.cells[0]->count = 3;
  cur_file.cells[1]->count = 1;
  cur_file.cells[2]->count = 1;
  BuildTree(cur_file.root, cur_file.cells, 2);
  // Made after the setup, because ResetCells pumps as well.
  platform::RecordingToolkit toolkit;
  // A missing node costs a pump too, which is why the absent children count below.
  EXPECT_FALSE(HasLeaf(nullptr, 0));
  EXPECT_EQ(toolkit.pumps(), 1u);
  toolkit.Clear();
  // Root -> right node -> its right leaf 0x02: the root, its left leaf and
  // that leaf's two missing children, then the right node, its left leaf
  // with two missing children, then the leaf itself.
  EXPECT_TRUE(HasLeaf(cur_file.root, 2));
  EXPECT_EQ(toolkit.pumps(), 9u);
  // PathTo ends the path with a "+" at the leaf it finds; CodeOf gives the path without it.
  EXPECT_EQ(PathTo(cur_file.root, 2), "11+");
  EXPECT_EQ(CodeOf(cur_file.root, 2), "11");
  FreeTree(cur_file.root);
}

// The packer, the decoder and the header's payload length all take the
// payload's bits from PayloadBits: the sum of count times the length of the
// code texts that AssignCodes gives, a one-cell tree's "0" included.
TEST(Codes, PayloadBitsAreTheCountsTimesTheCodeTextsLengths) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::int32_t>> counts;
    // Wider than a count: the last case comes to 1073741823 + 2 * 536870911 * 2 = 3221225467 bits,
    // past INT32_MAX, though its counts add up to less than that.
    std::int64_t bits;
  };
  const Case cases[] = {
      {"one large, two small", {{0x61, 3}, {0x62, 1}, {0x63, 1}}, 3 * 1 + 1 * 2 + 1 * 2},
      {"merged node stays behind an equal cell", {{0x61, 5}, {0x62, 2}, {0x63, 2}, {0x64, 1}},
       5 * 1 + 2 * 2 + 2 * 3 + 1 * 3},
      {"a single byte value", {{0x7A, 9}}, 9},
      {"the empty input's 256 cells of count 0", {}, 0},
      {"counts near the 32-bit limit", {{1, INT32_MAX / 2}, {2, INT32_MAX / 4}, {3, INT32_MAX / 4}},
       std::int64_t{INT32_MAX / 2} + 2 * std::int64_t{INT32_MAX / 4} * 2},
  };
  for (const Case& c : cases) {
    ResetCells();
    for (const auto& [symbol, count] : c.counts) cur_file.cells[symbol]->count = count;
    MakeCodes();
    std::int64_t from_texts = 0;
    for (int k = 0; k <= cur_file.last; ++k) {
      // Widened before multiplying, since the product may not fit in 32 bits.
      from_texts += std::int64_t{cur_file.cells[k]->count} * static_cast<std::int64_t>(cur_file.cells[k]->code.size());
    }
    // The tree's sum and the texts' sum are each held against the written figure, so an error
    // common to both would still show.
    EXPECT_EQ(PayloadBits(cur_file.root), c.bits) << c.what;
    EXPECT_EQ(from_texts, c.bits) << c.what;
    FreeTree(cur_file.root);
  }
}

TEST(Codes, LongestCodeIs255Characters) {
  ResetCells();
  // Untouched cells of count 0 give the chain again. Its 256 leaves take 255 merges, each adding
  // one level, so no code can be longer.
  BuildTree(cur_file.root, cur_file.cells, 255);
  EXPECT_EQ(CodeOf(cur_file.root, 255).size(), 255u);
  FreeTree(cur_file.root);
}

}  // namespace
