// attributes_test.cpp - permission bits and modification times carried from
// the packed file to the archive and from the archive to the unpacked file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::kExampleArchive;
using testing_support::ReadFile;
using testing_support::MessagesUnprivileged;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

constexpr time_t kOldTime = 946684800;  // 2000-01-01 00:00:00 UTC

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

void SetModeAndTime(const std::string& path, mode_t mode, time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  const timespec times[2] = {{mtime, 0}, {mtime, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

mode_t DefaultMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

TEST(Attributes, ModeAndTimeSurviveARoundTrip) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0755}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    WriteFile(dir / "data.txt", "abaca");
    SetModeAndTime(dir / "data.txt", mode, kOldTime);
    platform::RecordingToolkit toolkit;
    PackFile(dir / "data.txt");
    const struct stat archive = StatOf(dir / "data!txt.hfn");
    EXPECT_EQ(archive.st_mode & 07777, mode);
    EXPECT_EQ(archive.st_mtim.tv_sec, kOldTime);
    EXPECT_EQ(archive.st_mtim.tv_nsec, 250000000);

    UnpackFile(dir / "data!txt.hfn");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "data.txt new"), ToBytes("abaca"));
    const struct stat restored = StatOf(dir / "data.txt new");
    EXPECT_EQ(restored.st_mode & 07777, mode);
    EXPECT_EQ(restored.st_mtim.tv_sec, kOldTime);
  }
}

TEST(Attributes, AReplacedOutputTakesTheInputsMode) {
  TempDir dir;
  WriteFile(dir / "secret.txt", "abaca");
  SetModeAndTime(dir / "secret.txt", 0600, kOldTime);
  WriteFile(dir / "secret!txt.hfn", "an old archive, readable by all");
  ASSERT_EQ(::chmod((dir / "secret!txt.hfn").c_str(), 0644), 0);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "secret.txt");
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(StatOf(dir / "secret!txt.hfn").st_mode & 07777, 0600u);
  EXPECT_EQ(StatOf(dir / "secret!txt.hfn").st_mtim.tv_sec, kOldTime);
}

TEST(Attributes, WithoutAFileToTakeThemFromTheDefaultsApply) {
  TempDir dir;
  WriteFile(dir / "data.txt", "abaca");
  SetModeAndTime(dir / "data.txt", 0600, kOldTime);
  const time_t start = std::time(nullptr);
  platform::RecordingToolkit toolkit;

  // A stand-in input (standard input kept in a temporary file).
  PackFile(dir / "data.txt", {.path = dir / "stand-in.hfn", .carry_attributes = false});
  EXPECT_EQ(StatOf(dir / "stand-in.hfn").st_mode & 07777, DefaultMode());
  EXPECT_GE(StatOf(dir / "stand-in.hfn").st_mtim.tv_sec, start);

  // An archive read as a stream.
  WriteFile(dir / "data!txt.hfn", kExampleArchive);
  SetModeAndTime(dir / "data!txt.hfn", 0600, kOldTime);
  const int in = ::open((dir / "data!txt.hfn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  UnpackStream(in, "-", {.path = dir / "from-stream"});
  ::close(in);
  EXPECT_EQ(ReadFile(dir / "from-stream"), ToBytes("abaca"));
  EXPECT_EQ(StatOf(dir / "from-stream").st_mode & 07777, DefaultMode());
  EXPECT_GE(StatOf(dir / "from-stream").st_mtim.tv_sec, start);
  EXPECT_TRUE(toolkit.messages.empty());
}

// An existing output owned by someone else is replaced in place and keeps
// its owner; its mode and time cannot be changed by the one packing, and
// that is no failure.
TEST(Attributes, OutputOwnedBySomeoneElseKeepsItsModeWithoutAMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file owned by another user (root)";
  TempDir dir;
  WriteFile(dir / "theirs!txt.hfn", "someone else's archive");
  ASSERT_EQ(::chmod((dir / "theirs!txt.hfn").c_str(), 0666), 0);
  std::string why;
  const auto shown = MessagesUnprivileged(
      [&] {
        WriteFile(dir / "theirs.txt", "abaca");
        ::chmod((dir / "theirs.txt").c_str(), 0600);
        PackFile(dir / "theirs.txt");
      },
      &why);
  if (!shown) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*shown, "") << "no message, no file left open";
  EXPECT_EQ(ReadFile(dir / "theirs!txt.hfn"), kExampleArchive);
  const struct stat archive = StatOf(dir / "theirs!txt.hfn");
  EXPECT_EQ(archive.st_uid, 0u);
  EXPECT_EQ(archive.st_mode & 07777, 0666u);
}

}  // namespace
