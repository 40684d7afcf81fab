// pack_test.cpp - the pack operation: exact archives, failures, engine state
#include "engine/archive/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/naming.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/count.h"
#include "engine/huffman/tree.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::CellsAreFresh;
using testing_support::EmptyFileArchive;
using testing_support::Exists;
using testing_support::Joined;
using testing_support::MessagesUnprivileged;
using testing_support::kExampleArchive;
using testing_support::PackChangedAfterCount;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

using testing_support::messages;

TEST(Pack, WritesExactlyTheArchivesOfTheFormat) {
  const struct {
    const char* what;
    bytes input;
    bytes archive;
  } cases[] = {
      {"worked example", ToBytes("abaca"), kExampleArchive},
      {"three of one value",
       ToBytes("zzz"),
       {
           0x03, 0x00, 0x00, 0x00,        // size 3
           0x00,                          // last: one entry
           0x7A, 0x03, 0x00, 0x00, 0x00,  // 0x7A three times, code 0
           0x1F,                          // 000, five fill bits
       }},
      {"eight of one value: no fill byte",
       bytes(8, 0x41),
       {
           0x08, 0x00, 0x00, 0x00,        // size 8
           0x00,                          // last
           0x41, 0x08, 0x00, 0x00, 0x00,  // 0x41 eight times
           0x00,                          // eight 0 bits
       }},
      {"nine of one value",
       bytes(9, 0x41),
       {
           0x09, 0x00, 0x00, 0x00,        // size 9
           0x00,                          // last
           0x41, 0x09, 0x00, 0x00, 0x00,  // 0x41 nine times
           0x00, 0x7F,                    // eight 0 bits, then 0 and seven fill bits
       }},
      {"equal counts in ascending byte order",
       {0x62, 0x61},
       {
           0x02, 0x00, 0x00, 0x00,        // size 2
           0x01,                          // last: two entries
           0x61, 0x01, 0x00, 0x00, 0x00,  // 0x61 first, code 0
           0x62, 0x01, 0x00, 0x00, 0x00,  // 0x62, code 1
           0xBF,                          // 1 0, six fill bits
       }},
      {"a whole number of bytes",
       ToBytes("abababab"),
       {
           0x08, 0x00, 0x00, 0x00,        // size 8
           0x01,                          // last
           0x61, 0x04, 0x00, 0x00, 0x00,  // 0x61, code 0
           0x62, 0x04, 0x00, 0x00, 0x00,  // 0x62, code 1
           0x55,                          // 0101 0101, no fill byte
       }},
      {"four equal counts",
       ToBytes("ABCD"),
       {
           0x04, 0x00, 0x00, 0x00,        // size 4
           0x03,                          // last: four entries
           0x41, 0x01, 0x00, 0x00, 0x00,  // code 10
           0x42, 0x01, 0x00, 0x00, 0x00,  // code 11
           0x43, 0x01, 0x00, 0x00, 0x00,  // code 00
           0x44, 0x01, 0x00, 0x00, 0x00,  // code 01
           0xB1,                          // 10 11 00 01
       }},
      {"merged node behind an equal count",
       ToBytes("abcdaabcaa"),
       {
           0x0A, 0x00, 0x00, 0x00,        // size 10
           0x03,                          // last
           0x61, 0x05, 0x00, 0x00, 0x00,  // code 0
           0x62, 0x02, 0x00, 0x00, 0x00,  // code 11
           0x63, 0x02, 0x00, 0x00, 0x00,  // code 100
           0x64, 0x01, 0x00, 0x00, 0x00,  // code 101
           0x72, 0x9C, 0x3F,              // 0111 0010 1001 1100 00 + six fill bits
       }},
      {"merged node ahead of a smaller count",
       ToBytes("cbbaa"),
       {
           0x05, 0x00, 0x00, 0x00,        // size 5
           0x02,                          // last
           0x61, 0x02, 0x00, 0x00, 0x00,  // code 1
           0x62, 0x02, 0x00, 0x00, 0x00,  // code 00
           0x63, 0x01, 0x00, 0x00, 0x00,  // code 01
           0x43,                          // 01 00 00 1 1
       }},
      {"empty file: all 256 values with count 0, no payload", {}, EmptyFileArchive()},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "in.dat", c.input);
    platform::RecordingToolkit toolkit;
    PackFile(dir / "in.dat");
    EXPECT_TRUE(toolkit.messages.empty()) << Joined(toolkit.messages);
    EXPECT_EQ(ReadFile(dir / "in!dat.hfn"), c.archive);
  }
}

TEST(Pack, All256ValuesGiveTheFullHeader) {
  TempDir dir;
  bytes input;
  for (int b = 255; b >= 0; --b) input.push_back(static_cast<std::uint8_t>(b));
  WriteFile(dir / "all", input);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "all");
  const bytes archive = ReadFile(dir / "all.hfn");
  // 256 equal counts: a tree of depth 8, every code 8 bits long.
  ASSERT_EQ(archive.size(), 1285u + 256u);
  EXPECT_EQ(archive[4], 0xFF);
  for (int b = 0; b < 256; ++b) {
    const std::size_t at = 5 + 5 * static_cast<std::size_t>(b);
    EXPECT_EQ(bytes(archive.begin() + at, archive.begin() + at + 5), (bytes{std::uint8_t(b), 1, 0, 0, 0}));
  }
}

TEST(Pack, PackingAgainReplacesTheArchiveWithTheSameBytes) {
  TempDir dir;
  bytes input = RandomBytes(20000, 7);
  for (auto& b : input) b %= 40;
  WriteFile(dir / "data.bin", input);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "data.bin");
  const bytes first = ReadFile(dir / "data!bin.hfn");
  WriteFile(dir / "data!bin.hfn", bytes(100000, 0xEE));  // a longer file in its place
  PackFile(dir / "data.bin");
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "data!bin.hfn"), first);
}

TEST(Pack, MissingInputMakesNoArchive) {
  TempDir dir;
  platform::RecordingToolkit toolkit;
  PackFile(dir / "missing.txt");
  // The texts themselves, pinned here once; the other tests use their names.
  EXPECT_EQ(toolkit.messages, (messages{"ошибка доступа к файлу!", "Ошибка создания архива"}));
  EXPECT_FALSE(Exists(dir / "missing!txt.hfn"));
  EXPECT_TRUE(CellsAreFresh());
}

// A read that fails part-way through the count: no archive is written, the
// old one stays, and the cells are fresh for the next operation.
TEST(Pack, CountThatFailsPartWayMakesNoArchiveAndLeavesFreshCells) {
  TempDir dir;
  const std::string path = dir / "cut.bin";
  WriteFile(path, RandomBytes(3 * static_cast<std::size_t>(kChunkSize), 3));
  WriteFile(dir / "cut!bin.hfn", "old archive");
  platform::RecordingToolkit toolkit;
  platform::File::FailReadsAfter(kChunkSize + 1);
  PackFile(path);
  platform::File::FailReadsAfter(-1);
  EXPECT_EQ(toolkit.messages, (messages{kFileAccessError, kPackFailed}));
  EXPECT_TRUE(CellsAreFresh());
  EXPECT_EQ(ReadFile(dir / "cut!bin.hfn"), ToBytes("old archive"));
}

TEST(Pack, MissingInputLeavesAnExistingArchiveUntouched) {
  TempDir dir;
  WriteFile(dir / "gone!txt.hfn", kExampleArchive);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "gone.txt");
  EXPECT_EQ(toolkit.messages, (messages{kFileAccessError, kPackFailed}));
  EXPECT_EQ(ReadFile(dir / "gone!txt.hfn"), kExampleArchive);
}

// Failures that only file modes cause, met as an unprivileged user: one
// message or two, and the archive of the name as it was (or still none).
TEST(Pack, WhatTheUserMayNotReadOrWriteFailsAndKeepsTheArchive) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> pack;  // makes the files and packs
    messages shown;
    const char* archive;         // in the folder
    std::optional<bytes> after;  // its bytes afterwards; none: there is no archive
  } cases[] = {
      {"read-only input",
       [](const TempDir& d) {
         WriteFile(d / "ro.txt", "abaca");
         WriteFile(d / "ro!txt.hfn", "old archive");
         ::chmod((d / "ro.txt").c_str(), 0444);
         PackFile(d / "ro.txt");
       },
       {kFileAccessError, kPackFailed}, "ro!txt.hfn", ToBytes("old archive")},
      {"folder that takes no new file",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "locked");
         WriteFile(d / "locked/report.txt", "abaca");
         ::chmod((d / "locked").c_str(), 0555);
         PackFile(d / "locked/report.txt");
       },
       {kPackFailed}, "locked/report!txt.hfn", std::nullopt},
      {"archive that may not be replaced",
       [](const TempDir& d) {
         WriteFile(d / "report.txt", "abaca");
         WriteFile(d / "report!txt.hfn", "kept");
         ::chmod((d / "report!txt.hfn").c_str(), 0444);
         PackFile(d / "report.txt");
       },
       {kPackFailed}, "report!txt.hfn", ToBytes("kept")},
      {"input made read-only after the count",
       [](const TempDir& d) {
         const std::string path = d / "late.txt";
         WriteFile(path, "abaca");
         WriteFile(d / "late!txt.hfn", "old archive");
         PackChangedAfterCount(path, [&] { ::chmod(path.c_str(), 0444); });
       },
       {kPackFailed}, "late!txt.hfn", ToBytes("old archive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string why;
    const auto shown = MessagesUnprivileged([&] { c.pack(dir); }, &why);
    if (!shown) GTEST_SKIP() << "cannot run unprivileged: " << why;
    EXPECT_EQ(*shown, Joined(c.shown));
    if (c.after) {
      EXPECT_EQ(ReadFile(dir / c.archive), *c.after);
    } else {
      EXPECT_FALSE(Exists(dir / c.archive));
    }
  }
}

TEST(Pack, ArchiveNameTakenByAFolderGivesOneMessage) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  std::filesystem::create_directory(dir / "report!txt.hfn");
  platform::RecordingToolkit toolkit;
  PackFile(dir / "report.txt");
  EXPECT_EQ(toolkit.messages, messages{kPackFailed});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "report!txt.hfn"));
}

// The second pass pumps once at its start, once per character of the name
// scan (the one of "p"), once per entry of the code table, once per input
// byte, and nine times per whole payload byte written.
TEST(Pack, SecondPassPumpsPerEntryPerByteAndPerByteWritten) {
  const struct {
    const char* what;
    bytes input;
    std::uint64_t pumps;
  } cases[] = {
      {"worked example", ToBytes("abaca"), 1 + 1 + 3 + 5},
      {"eight of one value", bytes(8, 0x41), 1 + 1 + 1 + 8 + 9},
      {"empty file", {}, 1 + 1 + 256},
      {"several flushes", bytes(100000, 0x71), 1 + 1 + 1 + 100000 + 9 * 12500},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "p", c.input);
    platform::RecordingToolkit toolkit;
    cur_file.name = dir / "p";
    ResetCells();
    ASSERT_TRUE(CountFrequencies(cur_file.name));
    MakeCodes();
    toolkit.Clear();
    WriteArchive();
    EXPECT_EQ(toolkit.pumps(), c.pumps);
    EXPECT_TRUE(toolkit.messages.empty());
    FreeTree(cur_file.root);
    ResetCells();
  }
}

TEST(Pack, EveryPackingEndsWithFreshCells) {
  TempDir dir;
  bytes mixed;
  for (int i = 0; i < 5000; ++i) mixed.push_back(static_cast<std::uint8_t>(i * i % 251));
  WriteFile(dir / "mixed", mixed);
  WriteFile(dir / "one", std::string("q"));
  WriteFile(dir / "empty", std::string());
  for (const char* name : {"mixed", "one", "empty", "missing"}) {
    SCOPED_TRACE(name);
    platform::RecordingToolkit toolkit;
    PackFile(dir / name);
    EXPECT_TRUE(CellsAreFresh());
    EXPECT_EQ(cur_file.name, dir / name);
  }
}

TEST(Pack, EachOperationStartsFromACleanState) {
  TempDir dir;
  bytes mixed;
  for (int i = 0; i < 70000; ++i) mixed.push_back(static_cast<std::uint8_t>((i * 7919) >> 3));
  WriteFile(dir / "mixed", mixed);
  WriteFile(dir / "abaca.txt", std::string("abaca"));
  WriteFile(dir / "zzz", std::string("zzz"));
  WriteFile(dir / "empty", std::string());
  WriteFile(dir / "junk.hfn", bytes{0x05, 0x00, 0x00, 0x00, 0x02, 0x61, 0x09});
  platform::RecordingToolkit toolkit;
  // Each step leaves something behind that the next must not see.
  PackFile(dir / "mixed");
  PackFile(dir / "zzz");
  EXPECT_EQ(ReadFile(dir / "zzz.hfn"), (bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}));
  UnpackFile(dir / "mixed.hfn");
  UnpackFile(dir / "junk.hfn");
  PackFile(dir / "abaca.txt");
  EXPECT_EQ(ReadFile(dir / "abaca!txt.hfn"), kExampleArchive);
  PackFile(dir / "missing");
  PackFile(dir / "empty");
  EXPECT_EQ(ReadFile(dir / "empty.hfn"), EmptyFileArchive());
  UnpackFile(dir / "abaca!txt.hfn");
  EXPECT_EQ(ReadFile(dir / "abaca.txt new"), ToBytes("abaca"));
  EXPECT_EQ(ReadFile(dir / "mixed new"), mixed);
  EXPECT_EQ(toolkit.messages, (messages{kArchiveDamaged, kFileAccessError, kPackFailed}));
}

}  // namespace
