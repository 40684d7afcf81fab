// unpack_test.cpp - the unpack operation: hand-made archives and failures
#include "engine/archive/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/huffman/cells.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::ArchiveBytes;
using testing_support::bytes;
using testing_support::EmptyFileArchive;
using testing_support::EmptyFileTable;
using testing_support::Exists;
using testing_support::FileSize;
using testing_support::Joined;
using testing_support::kExampleArchive;
using testing_support::Listing;
using testing_support::MessagesUnprivileged;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::table_entry;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteAll;
using testing_support::WriteFile;

using testing_support::messages;

TEST(Unpack, RestoresHandMadeArchives) {
  // The payload is read from the highest bit down, and unused bits at its end are 1. A lone value
  // still takes one 0 bit each time: "zzz" is 000 and five filling ones, 0x1F, and nine values
  // need a second byte. In the last case a is 0, b is 11, c is 100 and d is 101, so 0x72 0x9C 0x3F
  // reads 0 11 100 101 0 0 11 100 0 0 and six filling ones; the code of d lies across the first
  // two bytes.
  const struct {
    const char* what;
    bytes archive;
    bytes restored;
  } cases[] = {
      {"worked example", kExampleArchive, ToBytes("abaca")},
      {"empty file", EmptyFileArchive(), {}},
      {"three of one value", ArchiveBytes(3, {{0x7A, 3}}, {0x1F}), ToBytes("zzz")},
      {"eight of one value", ArchiveBytes(8, {{0x41, 8}}, {0x00}), bytes(8, 0x41)},
      {"nine of one value", ArchiveBytes(9, {{0x41, 9}}, {0x00, 0x7F}), bytes(9, 0x41)},
      {"two values", ArchiveBytes(2, {{0x61, 1}, {0x62, 1}}, {0x7F}), ToBytes("ab")},
      {"two values, second first", ArchiveBytes(2, {{0x61, 1}, {0x62, 1}}, {0xBF}), {0x62, 0x61}},
      {"four equal counts", ArchiveBytes(4, {{0x41, 1}, {0x42, 1}, {0x43, 1}, {0x44, 1}}, {0xB1}),
       ToBytes("ABCD")},
      {"codes across payload bytes",
       ArchiveBytes(10, {{0x61, 5}, {0x62, 2}, {0x63, 2}, {0x64, 1}}, {0x72, 0x9C, 0x3F}),
       ToBytes("abcdaabcaa")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "x!dat.hfn", c.archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "x!dat.hfn");
    EXPECT_TRUE(toolkit.messages.empty()) << Joined(toolkit.messages);
    // The '!' turns back into a dot, .hfn goes and " new" is added, so x!dat.hfn gives "x.dat
    // new". Each case writes over the output of the one before it.
    EXPECT_EQ(ReadFile(dir / "x.dat new"), c.restored);
  }
}

TEST(Unpack, LeavesTheHeaderInTheStateAndReleasesTheTree) {
  TempDir dir;
  WriteFile(dir / "a.hfn", kExampleArchive);
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "a.hfn");
  // cur_file is global and keeps the header after the operation has ended; a caller can read name,
  // size and counts from it until the next operation.
  EXPECT_EQ(cur_file.name, dir / "a.hfn");
  EXPECT_EQ(cur_file.size, 5);
  // The index of the last used cell, so 2 stands for the three values a, b and c.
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
    // Surplus zero bits could pass for further codes, so the decoder has to stop by the size in
    // the header and not at the end of the file.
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
  // The old output is far longer than the five restored bytes, so a file written over without
  // being cut would show a tail of 0x55.
  WriteFile(dir / "r.txt new", bytes(10000, 0x55));
  platform::RecordingToolkit toolkit;
  UnpackFile(dir / "r!txt.hfn");
  EXPECT_EQ(ReadFile(dir / "r.txt new"), ToBytes("abaca"));
  UnpackFile(dir / "r!txt.hfn");
  EXPECT_EQ(ReadFile(dir / "r.txt new"), ToBytes("abaca"));
  EXPECT_TRUE(toolkit.messages.empty());
}

// An archive that cannot be opened, or an output that cannot be created:
// one message, and nothing made in the output's place.
TEST(Unpack, ArchiveOrOutputThatCannotBeOpenedCreatesNothing) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;  // what is there before
    const char* archive;
    const char* output;     // where the output would go
    bool output_is_folder;  // it stays a folder; otherwise nothing is there
  } cases[] = {
      {"missing archive", [](const TempDir&) {}, "missing!txt.hfn", "missing.txt new", false},
      {"folder named like an archive",
       [](const TempDir& d) { std::filesystem::create_directory(d / "d.hfn"); }, "d.hfn", "d new", false},
      // The '!' of the folder restores into a.b, which is not there.
      {"output folder that does not exist",
       [](const TempDir& d) {
         // Only a!b is made. The output's path would be a.b/c new, and unpacking must not create
         // the folder a.b to make it work.
         std::filesystem::create_directory(d / "a!b");
         WriteFile(d / "a!b/c.hfn", kExampleArchive);
       },
       "a!b/c.hfn", "a.b", false},
      {"output that is a folder",
       [](const TempDir& d) {
         WriteFile(d / "f.hfn", kExampleArchive);
         std::filesystem::create_directory(d / "f new");
       },
       "f.hfn", "f new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that nothing made by an earlier one can be taken for an
    // output of this one.
    TempDir dir;
    c.make(dir);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / c.archive);
    // The text itself, pinned here once; the other tests use its name.
    EXPECT_EQ(toolkit.messages, messages{"Ошибка распаковки файла"});
    if (c.output_is_folder) {
      // The folder in the output's way must survive the failure; it may be neither removed nor
      // replaced by a file.
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.output));
    } else {
      EXPECT_FALSE(Exists(dir / c.output));
    }
  }
}

// Failures that only file modes cause, met as an unprivileged user: one
// message, and the output's place as it was.
TEST(Unpack, WhatTheUserMayNotReadOrWriteFailsAndKeepsTheOutput) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    const char* archive;
    const char* output;
    std::optional<bytes> after;  // the output's bytes afterwards; none: there is no output
  } cases[] = {
      {"read-only archive",
       [](const TempDir& d) {
         // UnpackFile refuses an archive that its user may only read, while TestArchive further
         // down accepts one of the same mode.
         WriteFile(d / "ro.hfn", kExampleArchive);
         ::chmod((d / "ro.hfn").c_str(), 0444);
       },
       "ro.hfn", "ro new", std::nullopt},
      {"folder that takes no new file",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "locked");
         WriteFile(d / "locked/l.hfn", kExampleArchive);
         ::chmod((d / "locked").c_str(), 0555);
       },
       "locked/l.hfn", "locked/l new", std::nullopt},
      {"output that may not be replaced",
       [](const TempDir& d) {
         WriteFile(d / "k.hfn", kExampleArchive);
         // The folder itself is writable here, so the old file could be swapped for a new one; its
         // own mode must be respected all the same, and the four bytes stay.
         WriteFile(d / "k new", "kept");
         ::chmod((d / "k new").c_str(), 0444);
       },
       "k.hfn", "k new", ToBytes("kept")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string why;
    // make runs inside the child as well, so the files belong to the user whose rights are tested.
    // What the child does to cur_file or other memory is lost with it; only the text it returns
    // and the files on disk reach the checks below.
    const auto shown = MessagesUnprivileged(
        [&] {
          c.make(dir);
          UnpackFile(dir / c.archive);
        },
        &why);
    // When no child can be made the test is skipped, not failed: under root the modes would not be
    // enforced and the result would mean nothing.
    if (!shown) GTEST_SKIP() << "cannot run unprivileged: " << why;
    EXPECT_EQ(*shown, Joined({kUnpackFailed}));
    if (c.after) {
      EXPECT_EQ(ReadFile(dir / c.output), *c.after);
    } else {
      EXPECT_FALSE(Exists(dir / c.output));
    }
  }
}

TEST(Unpack, ArchiveCutInItsHeaderLeavesAnEmptyOutput) {
  const bytes empty_file = EmptyFileArchive();
  const struct {
    const char* what;
    bytes whole;
    // The header is 4 bytes of size, 1 byte for the last index and 5 bytes for each table entry: 5
    // + 3 * 5 = 20 for the example, and 5 + 256 * 5 = 1285 for the empty file, whose table lists
    // all the byte values.
    std::size_t header;
  } archives[] = {{"worked example", kExampleArchive, 20}, {"empty file", empty_file, 1285}};
  TempDir dir;
  // The cuts fall inside the size (3), before the last index (4), before the first entry (5),
  // inside that entry's count (9) and one byte before the end of the table.
  for (const auto& a : archives) {
    // Cut at 0: an empty file named like an archive.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            std::size_t{9}, a.header - 1}) {
      SCOPED_TRACE(std::string(a.what) + ", cut at " + std::to_string(cut));
      WriteFile(dir / "cut.hfn", bytes(a.whole.begin(), a.whole.begin() + static_cast<long>(cut)));
      platform::RecordingToolkit toolkit;
      UnpackFile(dir / "cut.hfn");
      // The text itself, pinned here once; the other tests use its name.
      EXPECT_EQ(toolkit.messages, messages{"архив испорчен!"});
      EXPECT_TRUE(Exists(dir / "cut new"));
      // The output is created before the header has been read in full, so a failure there leaves
      // it behind with no bytes in it.
      EXPECT_EQ(FileSize(dir / "cut new"), 0);
    }
  }
}

TEST(Unpack, ArchiveCutInItsPayloadIsReportedAsDamaged) {
  TempDir dir;
  bytes input = RandomBytes(30000, 11);
  // Reduced to the 26 letters, so the table is short and the codes are shorter than a byte. The
  // input is random but the same on each run, as the seed is fixed.
  for (auto& b : input) b = static_cast<std::uint8_t>('a' + b % 26);
  WriteFile(dir / "text.txt", input);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "text.txt");
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes whole = ReadFile(dir / "text!txt.hfn");
  // Byte 4 is the last index, one less than the number of entries, so 5 + 5 * (last + 1) becomes
  // 10 + 5 * last; with 26 letters that is 135.
  const std::size_t header = 10 + 5 * std::size_t{whole[4]};
  // One byte short, 100 bytes short, all but the first 10 payload bytes, and
  // the whole payload.
  for (std::size_t drop :
       {std::size_t{1}, std::size_t{100}, whole.size() - header - 10, whole.size() - header}) {
    SCOPED_TRACE(drop);
    ::truncate((dir / "text!txt.hfn").c_str(), static_cast<off_t>(whole.size() - drop));
    // One toolkit serves the packing and all the rounds, so the message of the round before has to
    // go first.
    toolkit.Clear();
    UnpackFile(dir / "text!txt.hfn");
    EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
    // What was decoded stays: the start of the file, never more.
    const bytes out = ReadFile(dir / "text.txt new");
    // Less, not equal, even with one byte dropped: the last payload byte holds at least one bit of
    // a code, so at least one value can't be decoded.
    EXPECT_LT(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
    // truncate cut the archive in place. Each drop is counted from the whole length, so the next
    // round needs the full archive back.
    WriteFile(dir / "text!txt.hfn", whole);
  }
}

// What a failure leaves where nothing stood is the front end's choice: the
// window keeps the part written (the default), the command line nothing.
// Where a file stood, it stays either way.
TEST(Unpack, FailedOutputSettingDecidesWhatAFailureLeaves) {
  TempDir dir;
  bytes input = RandomBytes(300000, 4);
  for (auto& b : input) b = static_cast<std::uint8_t>('a' + b % 26);
  WriteFile(dir / "text.txt", input);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "text.txt");
  const bytes whole = ReadFile(dir / "text!txt.hfn");
  WriteFile(dir / "cut!txt.hfn", bytes(whole.begin(), whole.end() - 1000));
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep partial" : "leave nothing");
    SetFailedOutput(keep ? failed_output::keep_partial : failed_output::leave_nothing);
    toolkit.Clear();
    std::filesystem::remove(dir / "cut.txt new");
    UnpackFile(dir / "cut!txt.hfn");
    // A payload cut at its end, and a pack whose input cannot be read to
    // its end.
    std::filesystem::remove(dir / "text!txt.hfn");
    platform::File::FailReadsAfter(static_cast<std::int64_t>(input.size()) + 1000);
    PackFile(dir / "text.txt");
    platform::File::FailReadsAfter(-1);
    EXPECT_EQ(toolkit.messages, (messages{kArchiveDamaged, kPackFailed}));
    EXPECT_EQ(Exists(dir / "cut.txt new"), keep);
    EXPECT_EQ(Exists(dir / "text!txt.hfn"), keep);
    if (keep) {
      const bytes out = ReadFile(dir / "cut.txt new");
      EXPECT_GT(out.size(), 0u);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
      const bytes part = ReadFile(dir / "text!txt.hfn");
      EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
    }
    WriteFile(dir / "cut.txt new", "older");
    toolkit.Clear();
    UnpackFile(dir / "cut!txt.hfn");
    EXPECT_EQ(ReadFile(dir / "cut.txt new"), ToBytes("older"));
  }
  SetFailedOutput(failed_output::keep_partial);
}

TEST(Unpack, DamagedHeadersAreReportedAndNothingIsDecoded) {
  std::vector<table_entry> twice;
  for (int b = 0; b < 256; ++b) twice.emplace_back(static_cast<std::uint8_t>(b == 255 ? 0 : b), 1);
  // 0x41 twice, then the 255 other values with count 0: a table only the
  // empty file's archive (size 0) may have. Its tree would give codes to
  // bytes the header says never occur.
  std::vector<table_entry> zeros{{0x41, 2}};
  for (const table_entry& e : EmptyFileTable()) {
    if (e.first != 0x41) zeros.push_back(e);
  }
  const struct {
    const char* what;
    bytes archive;
  } cases[] = {
      {"negative size", ArchiveBytes(-5, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"negative count", ArchiveBytes(2, {{0x61, 3}, {0x62, -1}}, {0x4D})},
      {"counts above the size", ArchiveBytes(4, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"counts below the size", ArchiveBytes(6, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D})},
      {"byte value twice", ArchiveBytes(5, {{0x61, 3}, {0x62, 1}, {0x61, 1}}, {0x4D})},
      {"byte value twice in 256 entries", ArchiveBytes(256, twice, bytes(256, 0x00))},
      // Codes 0, 10 and 11: the payload 0 0 0 10 10 11 and fill 1s matches
      // every count and would unpack silently to "aaabba" but for the rule
      // against a value listed twice.
      {"byte value twice with distinct counts", ArchiveBytes(6, {{0x61, 3}, {0x62, 2}, {0x61, 1}}, {0x15, 0xFF})},
      {"count 0 in a short table", ArchiveBytes(3, {{0x61, 3}, {0x62, 0}}, {0x1F})},
      {"counts 0 in 256 entries, size 2", ArchiveBytes(2, zeros, {0x00, 0x00})},
      {"counts out of order", ArchiveBytes(5, {{0x62, 1}, {0x61, 3}, {0x63, 1}}, {0x4D})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "bad.hfn", c.archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "bad.hfn");
    EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
    // Not an archive cut short: nothing is left where nothing stood.
    EXPECT_FALSE(Exists(dir / "bad new"));
  }
}

TEST(Unpack, RandomFileNamedLikeAnArchiveIsReportedNotDecoded) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    WriteFile(dir / "junk.hfn", RandomBytes(5000, seed));
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "junk.hfn");
    EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
    EXPECT_FALSE(Exists(dir / "junk new"));
  }
}

}  // namespace

namespace {

TEST(TestArchive, ReportsLikeUnpackingAndCreatesNoFile) {
  bytes changed_header = kExampleArchive;
  // Offset 6 is the low byte of the first entry's count, after the size (0 to 3), the last index
  // (4) and the entry's value (5). The sum becomes 4 + 1 + 1 = 6 against a size of 5.
  changed_header[6] = 0x04;  // 0x61 four times: the counts no longer add up to the size
  // Names that UnpackFile could not restore from are fine here, since no output name is needed. In
  // the payload case 40 values of one bit each need 5 bytes and only 2 are there.
  const struct {
    const char* what;
    const char* name;
    bytes archive;
    messages expected;
  } cases[] = {
      {"sound", "data!txt.hfn", kExampleArchive, {}},
      {"empty file", "empty.hfn", EmptyFileArchive(), {}},
      {"misnamed but sound", "data.bin", kExampleArchive, {}},
      {"no name to restore", ".hfn", kExampleArchive, {}},
      {"cut in the header", "cut.hfn", bytes(kExampleArchive.begin(), kExampleArchive.begin() + 7), {kArchiveDamaged}},
      {"cut in the payload", "short.hfn", ArchiveBytes(40, {{0x7A, 40}}, {0x00, 0x00}), {kArchiveDamaged}},
      {"changed header", "changed.hfn", changed_header, {kArchiveDamaged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / c.name, c.archive);
    const auto before = Listing(dir.path());
    platform::RecordingToolkit toolkit;
    TestArchive(dir / c.name);
    EXPECT_EQ(toolkit.messages, c.expected);
    // Unlike UnpackFile, testing never asks the program to end in these cases, not even for
    // data.bin.
    EXPECT_EQ(toolkit.terminate_requests, 0);
    // Comparing the sorted names catches an output under any name, not just the one that unpacking
    // would choose.
    EXPECT_EQ(Listing(dir.path()), before);
    EXPECT_EQ(ReadFile(dir / c.name), c.archive);
  }
}

TEST(TestArchive, MissingArchiveOrFolderIsAnUnpackFailure) {
  TempDir dir;
  // A folder with an archive's name exists, yet it has to count as an archive that can't be
  // opened, not as a damaged one.
  std::filesystem::create_directory(dir / "folder.hfn");
  for (const char* name : {"missing.hfn", "folder.hfn"}) {
    SCOPED_TRACE(name);
    platform::RecordingToolkit toolkit;
    TestArchive(dir / name);
    EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
  }
}

TEST(TestArchive, ReadOnlyArchiveCanBeTested) {
  TempDir dir;
  std::string why;
  const auto shown = MessagesUnprivileged(
      [&] {
        WriteFile(dir / "ro.hfn", kExampleArchive);
        ::chmod((dir / "ro.hfn").c_str(), 0444);
        ::chmod(dir.path().c_str(), 0555);  // and no new file could be made
        TestArchive(dir / "ro.hfn");
        ::chmod(dir.path().c_str(), 0777);
      },
      &why);
  if (!shown) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*shown, "") << "no message, no file left open";
}

// A descriptor reading path, or the reading end of a pipe that a child
// fills with content.
class ReadDescriptor {
 public:
  // No child fills a file, and the writer of -1 tells the destructor that there is nothing to wait
  // for.
  static ReadDescriptor OfFile(const std::string& path) { return ReadDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC), -1); }
  static ReadDescriptor OfPipe(const bytes& content) {
    int fds[2];
    if (::pipe(fds) != 0) return ReadDescriptor(-1, -1);
    // A child does the writing because a pipe holds only a limited amount: with more than that, a
    // write in this process would block before anyone reads. The child leaves through _exit, so it
    // runs no destructors and doesn't remove the test's TempDir.
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(fds[0]);
      _exit(WriteAll(fds[1], content.data(), content.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // The writing end is already closed on this side; otherwise the reader would wait forever for
    // an end of the stream. If fork failed, writer is -1 and the stream is simply empty.
    return ReadDescriptor(fds[0], writer);
  }
  // The source is left with -1 in both fields, so that its destructor neither closes the
  // descriptor nor waits for the child a second time.
  ReadDescriptor(ReadDescriptor&& other) noexcept : fd_(other.fd_), writer_(other.writer_) { other.fd_ = other.writer_ = -1; }
  // The order matters: closing the last reading end makes a child that is blocked on a full pipe
  // fail its write and exit. Waiting first would hang whenever the stream was not read to its end.
  ~ReadDescriptor() {
    if (fd_ >= 0) ::close(fd_);
    if (writer_ > 0) ::waitpid(writer_, nullptr, 0);
  }
  int fd() const { return fd_; }

 private:
  ReadDescriptor(int fd, pid_t writer) : fd_(fd), writer_(writer) {}
  int fd_;
  pid_t writer_;
};

// A text of some size with a few dozen byte values, and its archive.
struct packed_sample {
  bytes input;
  bytes archive;
};
// Leaves sample.txt and sample!txt.hfn in dir, and FromARedirectedFile reads the latter again.
// Messages from the packing go to the caller's toolkit, so the caller creates that first.
packed_sample PackedSample(const TempDir& dir, std::size_t size) {
  packed_sample sample;
  const std::string words[] = {"stream ", "of ", "archive ", "bytes ", "read\n", "to its end, "};
  const bytes picks = RandomBytes(size, 5);  // more than enough: every word is longer than a byte
  // Whole words are added, so the input can end a few bytes above size; the tests compare with
  // sample.input and not with size.
  for (std::size_t k = 0; sample.input.size() < size; ++k) {
    const std::string& w = words[picks[k] % 6];
    sample.input.insert(sample.input.end(), w.begin(), w.end());
  }
  WriteFile(dir / "sample.txt", sample.input);
  PackFile(dir / "sample.txt");
  sample.archive = ReadFile(dir / "sample!txt.hfn");
  return sample;
}

TEST(UnpackStream, FromARedirectedFile) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const packed_sample sample = PackedSample(dir, 100000);
  ASSERT_TRUE(toolkit.messages.empty());
  const ReadDescriptor in = ReadDescriptor::OfFile(dir / "sample!txt.hfn");
  // The name "-" holds nothing to derive an output from, so the target has to say where the bytes
  // go.
  UnpackStream(in.fd(), "-", {.path = dir / "restored"});
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "restored"), sample.input);
}

// A pipe has no size to take the payload's length from: the decoder reads
// what the header calls for, then the rest to the end.
TEST(UnpackStream, FromAPipeToAFileAndToADescriptor) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const packed_sample sample = PackedSample(dir, 300000);  // more than a pipe holds
  {
    // The inner scope ends the first child and closes its pipe before the second stream is set up.
    const ReadDescriptor in = ReadDescriptor::OfPipe(sample.archive);
    UnpackStream(in.fd(), "-", {.path = dir / "restored"});
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "restored"), sample.input);
  }
  {
    // Opened and closed by the test itself, since the operation leaves a target descriptor open.
    const int out = ::open((dir / "stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const ReadDescriptor in = ReadDescriptor::OfPipe(sample.archive);
    UnpackStream(in.fd(), "-", {.path = "-", .fd = out});
    ::close(out);
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "stream"), sample.input);
  }
}

TEST(UnpackStream, CutStreamIsDamagedAndANameIsNeeded) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const packed_sample sample = PackedSample(dir, 100000);
  // The 100 bytes come off the payload and the header stays whole. With a pipe the loss shows only
  // when the stream ends too early.
  const bytes cut(sample.archive.begin(), sample.archive.end() - 100);
  {
    const ReadDescriptor in = ReadDescriptor::OfPipe(cut);
    UnpackStream(in.fd(), "-", {.path = dir / "restored"});
    EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
  }
  toolkit.messages.clear();
  {
    const ReadDescriptor in = ReadDescriptor::OfPipe(sample.archive);
    // Neither a path nor a descriptor is given and "-" yields no name, so this fails although the
    // archive is sound. The child may still be writing at that point, and the destructor of in
    // then releases it.
    UnpackStream(in.fd(), "-", {});
    EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
  }
}

}  // namespace
