// unpack_test.cpp - the unpack operation: hand-made archives and failures
#include "engine/archive/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/huffman/cells.h"
#include "platform/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::EmptyFileArchive;
using testing_support::kExampleArchive;
using testing_support::Exists;
using testing_support::FileSize;
using testing_support::ReadFile;
using testing_support::RunUnprivileged;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

using messages = std::vector<std::string>;

const std::string kDamaged = "архив испорчен!";
const std::string kFailed = "Ошибка распаковки файла";

void PutInt32(bytes& out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

// A header of the given size and (byte value, count) entries, then payload.
bytes Archive(std::int32_t size, const std::vector<std::pair<int, std::int32_t>>& entries,
              const bytes& payload) {
  bytes out;
  PutInt32(out, size);
  out.push_back(static_cast<std::uint8_t>(entries.size() - 1));
  for (const auto& [symbol, count] : entries) {
    out.push_back(static_cast<std::uint8_t>(symbol));
    PutInt32(out, count);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string Joined(const messages& list) {
  std::string all;
  for (const std::string& m : list) all += m + "\n";
  return all;
}

TEST(Unpack, RestoresHandMadeArchives) {
  const struct {
    const char* what;
    bytes archive;
    bytes restored;
  } cases[] = {
      {"worked example", kExampleArchive, ToBytes("abaca")},
      {"empty file", EmptyFileArchive(), {}},
      {"three of one value", Archive(3, {{0x7A, 3}}, {0x1F}), ToBytes("zzz")},
      {"eight of one value", Archive(8, {{0x41, 8}}, {0x00}), bytes(8, 0x41)},
      {"nine of one value", Archive(9, {{0x41, 9}}, {0x00, 0x7F}), bytes(9, 0x41)},
      {"two values", Archive(2, {{0x61, 1}, {0x62, 1}}, {0x7F}), ToBytes("ab")},
      {"two values, second first", Archive(2, {{0x61, 1}, {0x62, 1}}, {0xBF}), {0x62, 0x61}},
      {"four equal counts", Archive(4, {{0x41, 1}, {0x42, 1}, {0x43, 1}, {0x44, 1}}, {0xB1}),
       ToBytes("ABCD")},
      {"codes across payload bytes",
       Archive(10, {{0x61, 5}, {0x62, 2}, {0x63, 2}, {0x64, 1}}, {0x72, 0x9C, 0x3F}),
       ToBytes("abcdaabcaa")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "x!dat.hfn", c.archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "x!dat.hfn");
    EXPECT_TRUE(toolkit.messages.empty()) << Joined(toolkit.messages);
    EXPECT_EQ(ReadFile(dir / "x.dat new"), c.restored);
    EXPECT_FALSE(in_file.IsOpen());
    EXPECT_FALSE(out_file.IsOpen());
  }
}

TEST(Unpack, LeavesTheHeaderInTheStateAndReleasesTheTree) {
  TempDir dir;
  WriteFile(dir / "a.hfn", kExampleArchive);
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "a.hfn");
  EXPECT_EQ(cur_file.name, dir / "a.hfn");
  EXPECT_EQ(cur_file.size, 5);
  EXPECT_EQ(cur_file.last, 2);
  EXPECT_EQ(cur_file.cells[0]->symbol, 0x61);
  EXPECT_EQ(cur_file.cells[0]->count, 3);
  // The cells are leaves again: the merged nodes are gone, not the cells.
  for (int k = 0; k < 256; ++k) EXPECT_TRUE(IsLeaf(cur_file.cells[k]));
}

TEST(Unpack, SurplusBytesAfterTheCodesAreIgnored) {
  const std::size_t extras[] = {1, 7, 4096, 10000};
  TempDir dir;
  for (std::size_t extra : extras) {
    SCOPED_TRACE(extra);
    bytes archive = kExampleArchive;
    archive.resize(archive.size() + extra, 0x00);
    WriteFile(dir / "s.hfn", archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "s.hfn");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "s new"), ToBytes("abaca"));
  }
}

TEST(Unpack, ReplacesAnExistingOutputWithoutAsking) {
  TempDir dir;
  WriteFile(dir / "r!txt.hfn", kExampleArchive);
  WriteFile(dir / "r.txt new", bytes(10000, 0x55));
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "r!txt.hfn");
  EXPECT_EQ(ReadFile(dir / "r.txt new"), ToBytes("abaca"));
  UnpackFile(dir / "r!txt.hfn");
  EXPECT_EQ(ReadFile(dir / "r.txt new"), ToBytes("abaca"));
  EXPECT_TRUE(toolkit.messages.empty());
}

TEST(Unpack, MissingArchiveCreatesNothing) {
  TempDir dir;
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "missing!txt.hfn");
  EXPECT_EQ(toolkit.messages, messages{kFailed});
  EXPECT_FALSE(Exists(dir / "missing.txt new"));
  EXPECT_FALSE(in_file.IsOpen());
  EXPECT_FALSE(out_file.IsOpen());
}

TEST(Unpack, FolderNamedLikeAnArchiveCreatesNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d.hfn");
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "d.hfn");
  EXPECT_EQ(toolkit.messages, messages{kFailed});
  EXPECT_FALSE(Exists(dir / "d new"));
}

TEST(Unpack, OutputFolderThatDoesNotExistClosesTheArchiveAgain) {
  // The '!' of the folder restores into a.b, which is not there.
  TempDir dir;
  std::filesystem::create_directory(dir / "a!b");
  WriteFile(dir / "a!b/c.hfn", kExampleArchive);
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "a!b/c.hfn");
  EXPECT_EQ(toolkit.messages, messages{kFailed});
  EXPECT_FALSE(Exists(dir / "a.b"));
  EXPECT_FALSE(in_file.IsOpen());
  EXPECT_FALSE(out_file.IsOpen());
}

TEST(Unpack, OutputThatIsAFolderCannotBeCreated) {
  TempDir dir;
  WriteFile(dir / "f.hfn", kExampleArchive);
  std::filesystem::create_directory(dir / "f new");
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "f.hfn");
  EXPECT_EQ(toolkit.messages, messages{kFailed});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "f new"));
}

TEST(Unpack, ReadOnlyArchiveCannotBeUnpacked) {
  TempDir dir;
  std::string why;
  const auto outcome = RunUnprivileged(
      [&] {
        WriteFile(dir / "ro.hfn", kExampleArchive);
        ::chmod((dir / "ro.hfn").c_str(), 0444);
        platform::RecordingToolkit toolkit;
        UnpackFile(dir / "ro.hfn");
        return Joined(toolkit.messages);
      },
      &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome, Joined({kFailed}));
  EXPECT_FALSE(Exists(dir / "ro new"));
}

TEST(Unpack, FolderThatTakesNoNewFileClosesTheArchiveAgain) {
  TempDir dir;
  std::string why;
  const auto outcome = RunUnprivileged(
      [&] {
        std::filesystem::create_directory(dir / "locked");
        WriteFile(dir / "locked/l.hfn", kExampleArchive);
        ::chmod((dir / "locked").c_str(), 0555);
        platform::RecordingToolkit toolkit;
        UnpackFile(dir / "locked/l.hfn");
        return Joined(toolkit.messages) + (in_file.IsOpen() ? "archive open" : "archive closed");
      },
      &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome, Joined({kFailed}) + "archive closed");
  EXPECT_FALSE(Exists(dir / "locked/l new"));
}

TEST(Unpack, OutputThatMayNotBeReplacedIsKept) {
  TempDir dir;
  std::string why;
  const auto outcome = RunUnprivileged(
      [&] {
        WriteFile(dir / "k.hfn", kExampleArchive);
        WriteFile(dir / "k new", std::string("kept"));
        ::chmod((dir / "k new").c_str(), 0444);
        platform::RecordingToolkit toolkit;
        UnpackFile(dir / "k.hfn");
        return Joined(toolkit.messages);
      },
      &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome, Joined({kFailed}));
  EXPECT_EQ(ReadFile(dir / "k new"), ToBytes("kept"));
}

TEST(Unpack, ArchiveCutInItsHeaderLeavesAnEmptyOutput) {
  const bytes empty_file = EmptyFileArchive();
  const struct {
    const char* what;
    bytes whole;
    std::size_t header;
  } archives[] = {{"worked example", kExampleArchive, 20}, {"empty file", empty_file, 1285}};
  TempDir dir;
  for (const auto& a : archives) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            std::size_t{9}, a.header - 1}) {
      SCOPED_TRACE(std::string(a.what) + ", cut at " + std::to_string(cut));
      WriteFile(dir / "cut.hfn", bytes(a.whole.begin(), a.whole.begin() + static_cast<long>(cut)));
      platform::RecordingToolkit toolkit;
      UnpackFile(dir / "cut.hfn");
      EXPECT_EQ(toolkit.messages, messages{kDamaged});
      EXPECT_TRUE(Exists(dir / "cut new"));
      EXPECT_EQ(FileSize(dir / "cut new"), 0);
      EXPECT_FALSE(in_file.IsOpen());
      EXPECT_FALSE(out_file.IsOpen());
    }
  }
}

TEST(Unpack, ArchiveCutInItsPayloadIsReportedAsDamaged) {
  TempDir dir;
  std::mt19937 random(11);
  bytes input(30000);
  for (auto& b : input) b = static_cast<std::uint8_t>('a' + random() % 26);
  WriteFile(dir / "text.txt", input);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "text.txt");
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes whole = ReadFile(dir / "text!txt.hfn");
  const std::size_t header = 10 + 5 * std::size_t{whole[4]};
  // One byte short, 100 bytes short, all but the first 10 payload bytes, and
  // the whole payload.
  for (std::size_t drop :
       {std::size_t{1}, std::size_t{100}, whole.size() - header - 10, whole.size() - header}) {
    SCOPED_TRACE(drop);
    ::truncate((dir / "text!txt.hfn").c_str(), static_cast<off_t>(whole.size() - drop));
    toolkit.Clear();
    UnpackFile(dir / "text!txt.hfn");
    EXPECT_EQ(toolkit.messages, messages{kDamaged});
    // What was decoded stays: the start of the file, never more.
    const bytes out = ReadFile(dir / "text.txt new");
    EXPECT_LT(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
    WriteFile(dir / "text!txt.hfn", whole);
  }
}

TEST(Unpack, DamagedHeadersAreReportedAndNothingIsDecoded) {
  std::vector<std::pair<int, std::int32_t>> twice;
  for (int b = 0; b < 256; ++b) twice.emplace_back(b == 255 ? 0 : b, 1);
  const struct {
    const char* what;
    bytes archive;
  } cases[] = {
      {"negative size", Archive(-5, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"negative count", Archive(2, {{0x61, 3}, {0x62, -1}}, {0x4D})},
      {"counts above the size", Archive(4, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"counts below the size", Archive(6, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"byte value twice", Archive(5, {{0x61, 3}, {0x62, 1}, {0x61, 1}}, {0x4D})},
      {"byte value twice in 256 entries", Archive(256, twice, bytes(256, 0x00))},
      {"count 0 in a short table", Archive(3, {{0x61, 3}, {0x62, 0}}, {0x1F})},
      {"counts out of order", Archive(5, {{0x62, 1}, {0x61, 3}, {0x63, 1}}, {0x4D})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "bad.hfn", c.archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "bad.hfn");
    EXPECT_EQ(toolkit.messages, messages{kDamaged});
    EXPECT_EQ(FileSize(dir / "bad new"), 0);
    EXPECT_FALSE(in_file.IsOpen());
    EXPECT_FALSE(out_file.IsOpen());
  }
}

TEST(Unpack, RandomFileNamedLikeAnArchiveIsReportedNotDecoded) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    bytes junk(5000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    WriteFile(dir / "junk.hfn", junk);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "junk.hfn");
    EXPECT_EQ(toolkit.messages, messages{kDamaged});
    EXPECT_EQ(FileSize(dir / "junk new"), 0);
  }
}

TEST(Unpack, EmptyArchiveFileIsDamaged) {
  TempDir dir;
  WriteFile(dir / "zero.hfn", bytes{});
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "zero.hfn");
  EXPECT_EQ(toolkit.messages, messages{kDamaged});
  EXPECT_EQ(FileSize(dir / "zero new"), 0);
}

}  // namespace
