// format_test.cpp - writing, reading and checking archive headers
#include "engine/archive/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/archive/files.h"
#include "engine/error.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::EmptyFileTable;
using testing_support::ExampleHeader;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using entry = testing_support::table_entry;

// Puts a header's values into cur_file as the writer leaves them: cells
// 0..last in table order.
void SetState(std::int32_t size, const std::vector<entry>& entries) {
  // The reset comes first, so cells past the table hold their own byte value and count 0 and
  // nothing of an earlier state reaches the code under test.
  ResetCells();
  cur_file.size = size;
  // The last index is stored, not the number of entries, so that 256 entries fit a byte as 255. An
  // empty list would wrap to 255 as well, so callers pass at least one entry.
  cur_file.last = static_cast<std::uint8_t>(entries.size() - 1);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    cur_file.cells[k]->symbol = entries[k].first;
    cur_file.cells[k]->count = entries[k].second;
  }
}

// The header of the five bytes 61 62 61 63 61 (tests/fixtures.h).
const bytes kExampleHeader = ExampleHeader();

// Sends the header of the current cur_file through the global out_file and returns the bytes that
// reached the disk. The state must be set beforehand, and the file is closed before it is read
// back.
bytes WrittenHeader() {
  TempDir dir;
  out_file.Bind(dir / "header");
  out_file.Create();
  WriteHeader();
  out_file.Close();
  return ReadFile(dir / "header");
}

TEST(Format, HeaderSizeGrowsFiveBytesPerEntry) {
  // The argument is the last index, not the number of entries: 4 bytes of size, 1 of last and 5
  // for each of last + 1 entries, so last 2 gives 5 + 3 * 5 = 20.
  EXPECT_EQ(HeaderSize(0), 10);
  EXPECT_EQ(HeaderSize(2), 20);
  EXPECT_EQ(HeaderSize(255), 1285);
}

TEST(Format, WritesTheWorkedExampleHeader) {
  platform::RecordingToolkit toolkit;
  SetState(5, {{0x61, 3}, {0x62, 1}, {0x63, 1}});
  // Cleared after the state is set, so the pump count below covers the header's writing alone.
  toolkit.Clear();
  EXPECT_EQ(WrittenHeader(), kExampleHeader);
  EXPECT_EQ(toolkit.pumps(), 0u);
}

TEST(Format, WritesNumbersLittleEndianAndSigned) {
  // The four bytes of the size all differ, so any wrong byte order shows. The negative counts must
  // come out in two's complement, unchecked: -2 as FE FF FF FF.
  SetState(0x12345678, {{0xFF, -2}, {0x00, std::numeric_limits<std::int32_t>::min()}});
  const bytes expected = {
      0x78, 0x56, 0x34, 0x12,        // size
      0x01,                          // last
      0xFF, 0xFE, 0xFF, 0xFF, 0xFF,  // 0xFF, count -2
      0x00, 0x00, 0x00, 0x00, 0x80,  // 0x00, count -2^31
  };
  EXPECT_EQ(WrittenHeader(), expected);
}

TEST(Format, WritesAll256EntriesOfAnEmptyFile) {
  SetState(0, EmptyFileTable());
  const bytes header = WrittenHeader();
  // 5 + 256 * 5 = 1285. This has to be an ASSERT, since the loop below takes iterators up to that
  // length.
  ASSERT_EQ(header.size(), 1285u);
  EXPECT_EQ(bytes(header.begin(), header.begin() + 5), (bytes{0, 0, 0, 0, 0xFF}));
  for (int b = 0; b < 256; ++b) {
    // Entries start after the size and last: entry 0 at 5, entry 255 at 1280, ending exactly at
    // 1285.
    const std::size_t at = 5 + 5 * static_cast<std::size_t>(b);
    EXPECT_EQ(bytes(header.begin() + at, header.begin() + at + 5), (bytes{std::uint8_t(b), 0, 0, 0, 0}));
  }
}

TEST(Format, ReadsTheHeaderAndStopsAtThePayload) {
  TempDir dir;
  bytes archive = kExampleHeader;
  archive.push_back(0x4D);
  WriteFile(dir / "a.hfn", archive);
  ResetCells();
  cur_file.cells[200]->count = 7;  // left over from an earlier operation
  in_file.Bind(dir / "a.hfn");
  in_file.OpenRead();
  ReadHeader();
  EXPECT_EQ(cur_file.size, 5);
  EXPECT_EQ(cur_file.last, 2);
  const std::vector<entry> want = {{0x61, 3}, {0x62, 1}, {0x63, 1}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(cur_file.cells[k]->symbol, want[k].first);
    EXPECT_EQ(cur_file.cells[k]->count, want[k].second);
  }
  // The entries past last must be fresh again after reading, among them cell 200 with its leftover
  // count of 7.
  for (int k = 3; k < 256; ++k) {
    EXPECT_EQ(cur_file.cells[k]->symbol, k);
    EXPECT_EQ(cur_file.cells[k]->count, 0);
  }
  EXPECT_EQ(PayloadSize(cur_file), 1);
  std::uint8_t payload = 0;
  // The next byte read is the payload's first, which shows that neither ReadHeader nor PayloadSize
  // left the file at another position.
  in_file.Read(&payload, 1);
  EXPECT_EQ(payload, 0x4D);
  in_file.Close();
}

TEST(Format, ReadsBackWhatItWrites) {
  TempDir dir;
  SetState(0, EmptyFileTable());
  out_file.Bind(dir / "e.hfn");
  out_file.Create();
  WriteHeader();
  out_file.Close();
  // A different state replaces the written one, so the values checked below can only have come
  // from the file.
  SetState(99, {{0x41, 99}});
  in_file.Bind(dir / "e.hfn");
  in_file.OpenRead();
  ReadHeader();
  EXPECT_EQ(cur_file.size, 0);
  EXPECT_EQ(cur_file.last, 255);
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(cur_file.cells[k]->symbol, k);
    EXPECT_EQ(cur_file.cells[k]->count, 0);
  }
  EXPECT_EQ(PayloadSize(cur_file), 0);
  in_file.Close();
}

TEST(Format, HeaderCutAnywhereIsAReadFailure) {
  TempDir dir;
  // The cuts run from 0 to 19 bytes, each short of the whole 20-byte header, and fall inside the
  // size, before last, and within and between entries.
  for (std::size_t cut = 0; cut < kExampleHeader.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(dir / "cut.hfn", bytes(kExampleHeader.begin(), kExampleHeader.begin() + cut));
    in_file.Bind(dir / "cut.hfn");
    in_file.OpenRead();
    EXPECT_THROW(ReadHeader(), platform::FileError);
    // The throw skips nothing here: the test closes the file itself before the next round rewrites
    // and binds the same path.
    in_file.Close();
  }
}

TEST(Format, PayloadSizeIsWhatFollowsTheHeader) {
  TempDir dir;
  const struct {
    std::size_t extra;
  } cases[] = {{0}, {1}, {4096}, {4099}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    bytes archive = kExampleHeader;
    // With 0 extra bytes the archive is the header alone and the payload size must be 0. The
    // filler's value does not matter, as nothing decodes it.
    archive.resize(archive.size() + c.extra, 0xA5);
    WriteFile(dir / "p.hfn", archive);
    in_file.Bind(dir / "p.hfn");
    in_file.OpenRead();
    ReadHeader();
    EXPECT_EQ(PayloadSize(cur_file), static_cast<std::int64_t>(c.extra));
    in_file.Close();
  }
}

// A header to put into cur_file: what labels the case in a failure, size is the unpacked size
// claimed, which need not match the counts, and entries stand in table order.
struct header_case {
  const char* what;
  std::int32_t size;
  std::vector<entry> entries;
};

TEST(Format, CheckHeaderAcceptsEveryHeaderAWriterMakes) {
  std::vector<entry> all_once;
  for (int b = 0; b < 256; ++b) all_once.emplace_back(static_cast<std::uint8_t>(b), 1);
  // In each case the counts add up to the size. The largest reaches the limit exactly: 2^31 - 2
  // plus 1 is 2^31 - 1.
  const header_case cases[] = {
      {"worked example", 5, {{0x61, 3}, {0x62, 1}, {0x63, 1}}},
      {"one value", 3, {{0x7A, 3}}},
      {"equal counts", 2, {{0x61, 1}, {0x62, 1}}},
      {"empty file", 0, EmptyFileTable()},
      {"all 256 values", 256, all_once},
      {"largest size", std::numeric_limits<std::int32_t>::max(),
       {{0x00, std::numeric_limits<std::int32_t>::max() - 1}, {0x01, 1}}},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    SetState(c.size, c.entries);
    EXPECT_NO_THROW(CheckHeader());
  }
}

TEST(Format, CheckHeaderRejectsWhatNoArchiveHolds) {
  std::vector<entry> twice = EmptyFileTable();
  // Counts of 1 add up to 256, the size used below, so the sum cannot be what refuses this table.
  for (auto& e : twice) e.second = 1;
  twice[255].first = 0x00;  // 0x00 twice, 0xFF missing
  std::vector<entry> one_used = EmptyFileTable();
  // Used with two sizes: with 0 the sum of 1 is too large, with 1 the sum fits and the other 255
  // zero counts must be what refuses it.
  one_used[0].second = 1;
  // Several cases keep the sum right so that another rule has to act: 3 and -1 make 2. In the
  // wrapping case the counts add up to 2^32, which is 0 in 32 bits and would match the size if
  // summed that narrowly.
  const header_case cases[] = {
      {"negative size", -5, {{0x61, 3}, {0x62, 1}, {0x63, 1}}},
      {"negative size, empty table", -1, EmptyFileTable()},
      {"negative count", 2, {{0x61, 3}, {0x62, -1}}},
      {"counts above the size", 4, {{0x61, 3}, {0x62, 1}, {0x63, 1}}},
      {"counts below the size", 6, {{0x61, 3}, {0x62, 1}, {0x63, 1}}},
      {"counts that wrap", 0, {{0x61, std::numeric_limits<std::int32_t>::max()},
                              {0x62, std::numeric_limits<std::int32_t>::max()},
                              {0x63, 2}}},
      {"byte value twice", 5, {{0x61, 3}, {0x62, 1}, {0x61, 1}}},
      {"byte value twice in 256 entries", 256, twice},
      // Counts descending and distinct: only the rule against a value
      // listed twice refuses it.
      {"byte value twice with distinct counts", 6, {{0x61, 3}, {0x62, 2}, {0x61, 1}}},
      {"count 0 in a short table", 3, {{0x61, 3}, {0x62, 0}}},
      {"single entry of count 0", 0, {{0x61, 0}}},
      {"counts ascending", 5, {{0x62, 1}, {0x61, 3}, {0x63, 1}}},
      // The packer keeps equal counts in ascending byte order; swapping two
      // values of one count would otherwise decode silently into others.
      {"equal counts in descending byte order", 2, {{0x62, 1}, {0x61, 1}}},
      {"two values of one count swapped", 5, {{0x61, 3}, {0x63, 1}, {0x62, 1}}},
      {"256 entries above the size", 0, one_used},
      {"count 0 among 256 entries of a size above 0", 1, one_used},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    SetState(c.size, c.entries);
    // CheckHeader judges cur_file alone, so no file is opened, and the error is a DataError,
    // unlike the FileError of a header cut short.
    EXPECT_THROW(CheckHeader(), engine::DataError);
  }
}

}  // namespace
