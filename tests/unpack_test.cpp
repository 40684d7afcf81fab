// unpack_test.cpp - the unpack operation: hand-made archives and failures
#include "engine/archive/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
using testing_support::Listing;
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
      {"fill bits that are not all 1", Archive(3, {{0x7A, 3}}, {0x00}), ToBytes("zzz")},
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
  // 0x41 twice, then the 255 other values with count 0: a table only the
  // empty file's archive (size 0) may have. Its tree would give codes to
  // bytes the header says never occur.
  std::vector<std::pair<int, std::int32_t>> zeros{{0x41, 2}};
  for (int b = 0; b < 256; ++b) {
    if (b != 0x41) zeros.emplace_back(b, 0);
  }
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
      {"counts 0 in 256 entries, size 2", Archive(2, zeros, {0x00, 0x00})},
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

namespace {

TEST(TestArchive, ReportsLikeUnpackingAndCreatesNoFile) {
  bytes changed_header = kExampleArchive;
  changed_header[6] = 0x04;  // 0x61 four times: the counts no longer add up to the size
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
      {"cut in the header", "cut.hfn", bytes(kExampleArchive.begin(), kExampleArchive.begin() + 7), {kDamaged}},
      {"cut in the payload", "short.hfn", Archive(40, {{0x7A, 40}}, {0x00, 0x00}), {kDamaged}},
      {"changed header", "changed.hfn", changed_header, {kDamaged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / c.name, c.archive);
    const auto before = Listing(dir.path());
    platform::RecordingToolkit toolkit;
    TestArchive(dir / c.name);
    EXPECT_EQ(toolkit.messages, c.expected);
    EXPECT_EQ(toolkit.terminate_requests, 0);
    EXPECT_EQ(Listing(dir.path()), before);
    EXPECT_EQ(ReadFile(dir / c.name), c.archive);
    EXPECT_FALSE(in_file.IsOpen());
    EXPECT_FALSE(out_file.IsOpen());
  }
}

TEST(TestArchive, MissingArchiveOrFolderIsAnUnpackFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.hfn");
  for (const char* name : {"missing.hfn", "folder.hfn"}) {
    SCOPED_TRACE(name);
    platform::RecordingToolkit toolkit;
    TestArchive(dir / name);
    EXPECT_EQ(toolkit.messages, messages{kFailed});
  }
}

TEST(TestArchive, ReadOnlyArchiveCanBeTested) {
  TempDir dir;
  std::string why;
  const auto outcome = RunUnprivileged(
      [&] {
        WriteFile(dir / "ro.hfn", kExampleArchive);
        ::chmod((dir / "ro.hfn").c_str(), 0444);
        ::chmod(dir.path().c_str(), 0555);  // and no new file could be made
        platform::RecordingToolkit toolkit;
        TestArchive(dir / "ro.hfn");
        ::chmod(dir.path().c_str(), 0777);
        return "messages: " + Joined(toolkit.messages);
      },
      &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome, "messages: ");
}

// A descriptor reading path, or the reading end of a pipe that a child
// fills with content.
class ReadDescriptor {
 public:
  static ReadDescriptor OfFile(const std::string& path) { return ReadDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC), -1); }
  static ReadDescriptor OfPipe(const bytes& content) {
    int fds[2];
    if (::pipe(fds) != 0) return ReadDescriptor(-1, -1);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(fds[0]);
      std::size_t at = 0;
      while (at < content.size()) {
        const ssize_t put = ::write(fds[1], content.data() + at, content.size() - at);
        if (put <= 0) _exit(1);
        at += static_cast<std::size_t>(put);
      }
      _exit(0);
    }
    ::close(fds[1]);
    return ReadDescriptor(fds[0], writer);
  }
  ReadDescriptor(ReadDescriptor&& other) noexcept : fd_(other.fd_), writer_(other.writer_) { other.fd_ = other.writer_ = -1; }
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
packed_sample PackedSample(const TempDir& dir, std::size_t size) {
  packed_sample sample;
  std::mt19937 random(5);
  const std::string words[] = {"stream ", "of ", "archive ", "bytes ", "read\n", "to its end, "};
  while (sample.input.size() < size) {
    const std::string& w = words[random() % 6];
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
  UnpackStream(in.fd(), "-", {.path = dir / "restored"});
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "restored"), sample.input);
}

// A pipe has no size to take the payload's length from: this needs the
// decoder to read its input to the end.
TEST(UnpackStream, DISABLED_FromAPipeToAFileAndToADescriptor) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const packed_sample sample = PackedSample(dir, 300000);  // more than a pipe holds
  {
    const ReadDescriptor in = ReadDescriptor::OfPipe(sample.archive);
    UnpackStream(in.fd(), "-", {.path = dir / "restored"});
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "restored"), sample.input);
  }
  {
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
  const bytes cut(sample.archive.begin(), sample.archive.end() - 100);
  {
    const ReadDescriptor in = ReadDescriptor::OfPipe(cut);
    UnpackStream(in.fd(), "-", {.path = dir / "restored"});
    EXPECT_EQ(toolkit.messages, messages{kDamaged});
  }
  toolkit.messages.clear();
  {
    const ReadDescriptor in = ReadDescriptor::OfPipe(sample.archive);
    UnpackStream(in.fd(), "-", {});
    EXPECT_EQ(toolkit.messages, messages{kFailed});
  }
  EXPECT_FALSE(in_file.IsOpen());
  EXPECT_FALSE(out_file.IsOpen());
}

}  // namespace
