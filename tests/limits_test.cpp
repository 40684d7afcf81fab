// limits_test.cpp - files at the edge of the format's 32-bit sizes: refused
// from 2 GiB on, sizes and payload sizes without overflow up to 2 GiB - 1
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/count.h"
#include "engine/huffman/tree.h"
#include "platform/file.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::ArchiveBytes;
using testing_support::bytes;
using testing_support::CellsAreFresh;
using testing_support::Exists;
using testing_support::FileSize;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::table_entry;
using testing_support::WriteFile;
using testing_support::messages;

// 2147483647, the last size a signed 32-bit field holds. The next constant is one more and so is
// kept in 64 bits.
constexpr std::int32_t kMaxSize = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t k2GiB = std::int64_t{1} << 31;

// A sparse file: the size without the blocks.
void MakeSparse(const std::string& path, std::int64_t size, const bytes& head = {}) {
  // The head is written first because truncate() then only lengthens the file: the head stays at
  // the front and the rest is a hole that reads as zeros.
  WriteFile(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << "this filesystem cannot hold a sparse file";
}

// Googletest builds a new fixture for each test, so each starts with no recorded messages and a
// folder of its own. The engine's cur_file, in_file and out_file are globals and carry over from
// test to test.
class Limits : public ::testing::Test {
 protected:
  platform::RecordingToolkit toolkit;
  TempDir dir;
};

TEST_F(Limits, FileLayerSizeAtTwoGiB) {
  const std::string path = dir / "edge.bin";
  MakeSparse(path, k2GiB - 1);
  platform::File file;
  file.Bind(path);
  file.OpenRead();
  EXPECT_EQ(file.Size(), kMaxSize);
  file.Close();

  // The same file grows by one byte, from 2^31 - 1 to 2^31. Size() must now throw rather than
  // return a wrapped number, while Size64() still reports the true size.
  ASSERT_EQ(::truncate(path.c_str(), k2GiB), 0);
  file.OpenRead();
  EXPECT_THROW(file.Size(), platform::FileError);
  EXPECT_EQ(file.Size64(), k2GiB);
  file.Close();
}

TEST_F(Limits, InputsOf2GiBOrMoreAreRefusedBeforeAnyRead) {
  // The sizes from 2^32 on catch a check made after cutting to 32 bits: 2^32 would look like 0 and
  // 2^32 + 5 like a small file of 5 bytes.
  const struct {
    std::int64_t size;
    bool older_archive;  // an archive of the name is there before: it stays as it was
  } cases[] = {
      {k2GiB, false}, {k2GiB, true}, {k2GiB + 1, true}, {std::int64_t{1} << 32, true}, {(std::int64_t{1} << 32) + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.older_archive ? ", older archive" : ", no archive"));
    const std::string path = dir / "huge.bin";
    MakeSparse(path, c.size, bytes{'a', 'b', 'c'});
    // The cases share one folder, so an archive left by the case before has to go first.
    std::filesystem::remove(dir / "huge!bin.hfn");
    if (c.older_archive) WriteFile(dir / "huge!bin.hfn", "an older archive");
    // An arbitrary mark: finding it unchanged after the call shows that the refusal came before
    // any size was stored.
    cur_file.size = 123;
    toolkit.messages.clear();
    // The counter is a running total for the whole process, so only its change across PackFile()
    // means anything.
    const std::uint64_t read_before = platform::File::TotalBytesRead();

    PackFile(path);

    EXPECT_EQ(toolkit.messages, (messages{kFileAccessError, kPackFailed}));
    EXPECT_EQ(platform::File::TotalBytesRead(), read_before) << "nothing of the file is read";
    EXPECT_EQ(cur_file.size, 123) << "no size taken from the file";
    EXPECT_TRUE(CellsAreFresh());
    if (c.older_archive) {
      EXPECT_EQ(ReadFile(dir / "huge!bin.hfn"), testing_support::ToBytes("an older archive"));
    } else {
      EXPECT_FALSE(Exists(dir / "huge!bin.hfn"));
    }
  }
}

TEST_F(Limits, HeaderOfTheLargestSizeRoundTrips) {
  // 256 entries whose counts add up to 2^31 - 1, in descending order, none
  // of them 0: 0xFF the most, then the others once each in byte order.
  ResetCells();
  cur_file.size = kMaxSize;
  for (int k = 0; k < 256; ++k) {
    cur_file.cells[k]->symbol = static_cast<std::uint8_t>(k == 0 ? 255 : k - 1);
    cur_file.cells[k]->count = k == 0 ? kMaxSize - 255 : 1;
  }
  const std::string path = dir / "edge.hfn";
  out_file.Bind(path);
  out_file.Create();
  WriteHeader();
  out_file.Close();
  const bytes written = ReadFile(path);
  // 4 bytes of size, 1 byte for the last index and 256 entries of 5 bytes: 4 + 1 + 1280 = 1285.
  ASSERT_EQ(written.size(), 1285u);
  // The size 0x7FFFFFFF with its low byte first, then 0xFF, the index of the last of 256 entries.
  EXPECT_EQ(bytes(written.begin(), written.begin() + 5), (bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF}));

  in_file.Bind(path);
  in_file.OpenRead();
  ReadHeader();
  EXPECT_NO_THROW(CheckHeader());
  // The file ends where its header does, so nothing is left for a payload.
  EXPECT_EQ(PayloadSize(cur_file), 0);
  in_file.Close();
  EXPECT_EQ(cur_file.size, kMaxSize);
  EXPECT_EQ(cur_file.last, 255);
  EXPECT_EQ(cur_file.cells[0]->count, kMaxSize - 255);
}

TEST_F(Limits, CountsThatOverflow32BitsAreRejected) {
  struct Case {
    const char* name;
    std::int32_t size;
    std::vector<table_entry> table;
  };
  // Summed in 32 bits, the second case gives 2 * (2^31 - 1) + 2 = 2^32, which wraps to 0, and the
  // third gives 2^32 - 2, which wraps to -2. Both would then match the size in the header, so only
  // a wider sum can tell them apart. The first reaches 2^31, one more than its size.
  const Case cases[] = {
      {"one over the size", kMaxSize, {{0x41, kMaxSize}, {0x42, 1}}},
      {"sum wraps to the size", 0, {{0x41, kMaxSize}, {0x42, kMaxSize}, {0x43, 2}}},
      {"sum wraps to a negative", -2, {{0x41, kMaxSize}, {0x42, kMaxSize}}},
      {"sum of 256 largest counts", kMaxSize, {}},
  };
  std::vector<table_entry> largest;
  for (int v = 0; v < 256; ++v) largest.emplace_back(static_cast<std::uint8_t>(v), kMaxSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty table stands for the 256 largest counts built above.
    const bytes archive = ArchiveBytes(c.size, c.table.empty() ? largest : c.table, bytes(16, 0x55));
    const std::string path = dir / "over!bin.hfn";
    WriteFile(path, archive);
    toolkit.messages.clear();
    UnpackFile(path);
    EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
    EXPECT_FALSE(Exists(dir / "over.bin new"));
  }
}

TEST_F(Limits, TreeOverCountsAddingUpTo2GiBMinus1) {
  // Counts that halve down the table: the deepest codes a file of at most
  // 2^31 - 1 bytes can need.
  ResetCells();
  std::int64_t left = kMaxSize;
  int k = 0;
  for (; k < 255 && left > 1; ++k) {
    // The larger half is taken each time: 2^31 - 1 gives 2^30 and leaves 2^30 - 1, which gives
    // 2^29, and so on down to 2. The loop ends at k = 30 with 1 left, far below its bound of 255.
    const auto count = static_cast<std::int32_t>(left - left / 2);
    cur_file.cells[k]->count = count;
    left -= count;
  }
  // The remaining 1 goes into cell 30, so the 31 counts add up to exactly 2^31 - 1.
  cur_file.cells[k]->count = static_cast<std::int32_t>(left);
  cur_file.last = static_cast<std::uint8_t>(k);
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  EXPECT_EQ(cur_file.root->count, kMaxSize);
  AssignCodes();
  std::int64_t bits = 0;
  std::size_t longest = 0;
  for (int i = 0; i <= cur_file.last; ++i) {
    // Code lengths run 1, 2, 3 up to 30, with 30 twice, so the total comes to 2^32 - 34 bits and
    // has to be summed in 64 bits.
    bits += std::int64_t{cur_file.cells[i]->count} * static_cast<std::int64_t>(cur_file.cells[i]->code.size());
    longest = std::max(longest, cur_file.cells[i]->code.size());
  }
  FreeTree(cur_file.root);
  // Each merge joins the tree so far with the next count up (1 + 2 = 3, 3 + 4 = 7), which makes a
  // chain: 31 entries, and a longest code of 30 bits, equal to the last index.
  EXPECT_EQ(longest, static_cast<std::size_t>(cur_file.last));
  // Every count and every merged count fits 32 bits; only the payload's bit
  // total needs more.
  EXPECT_GT(bits, std::int64_t{kMaxSize});
  // The made-up counts sit in the global cells and would otherwise be there for the next test.
  ResetCells();
}

TEST_F(Limits, PayloadSizeOfAnArchiveOver4GiB) {
  // Cut to 32 bits this would be 4097, so a payload size computed too narrowly shows at once.
  const std::int64_t payload = (std::int64_t{1} << 32) + 4097;
  // The two counts add up to 2^31 - 1, as the header check requires. The payload is far longer
  // than they need, and the check accepts that.
  const bytes header = ArchiveBytes(kMaxSize, {{0x41, 1 << 30}, {0x42, (1 << 30) - 1}});
  const std::string path = dir / "big!bin.hfn";
  MakeSparse(path, static_cast<std::int64_t>(header.size()) + payload, header);
  in_file.Bind(path);
  in_file.OpenRead();
  ReadHeader();
  EXPECT_NO_THROW(CheckHeader());
  EXPECT_EQ(PayloadSize(cur_file), payload);
  in_file.Close();
}

TEST_F(Limits, LargestSizeWithAShortPayloadIsDamaged) {
  // 2^31 - 1 bytes of one value need 2^28 payload bytes; this one has 64 KiB
  // of them, which give 2^19 bytes.
  const std::int64_t payload = 64 * 1024;
  const bytes header = ArchiveBytes(kMaxSize, {{0x41, kMaxSize}});
  const std::string path = dir / "edge!bin.hfn";
  MakeSparse(path, static_cast<std::int64_t>(header.size()) + payload, header);

  UnpackFile(path);

  EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
  const bytes out = ReadFile(dir / "edge.bin new");
  // The hole supplies only 0 bits, and a lone value has the code 0, so 65536 payload bytes give
  // 524288 bytes of 0x41. What was decoded before the payload ran out stays on disk, unlike an
  // archive refused for its header, which makes no output.
  EXPECT_EQ(out.size(), static_cast<std::size_t>(8 * payload));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x41; }));
}

}  // namespace
