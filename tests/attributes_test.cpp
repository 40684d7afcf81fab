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

// Lies so far in the past that an output stamped with the current time cannot pass for one that
// carried its input's time.
constexpr time_t kOldTime = 946684800;  // 2000-01-01 00:00:00 UTC

// A helper that returns a value cannot use ASSERT_EQ, so a failed stat is recorded and the caller
// goes on with an all-zero struct.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A failed ASSERT_EQ leaves only this helper: the calling test is marked as failed but runs on.
void SetModeAndTime(const std::string& path, mode_t mode, time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  // utimensat takes the access time first, then the modification time. Only the latter gets a
  // quarter of a second, so that a copy cut to whole seconds can be told from an exact one.
  const timespec times[2] = {{mtime, 0}, {mtime, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The mask can be read only by setting it, so it is cleared and put back at once; a file created
// by another thread in between would escape it. A mask of 022 gives 0666 & ~022 = 0644.
mode_t DefaultMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

TEST(Attributes, ModeAndTimeSurviveARoundTrip) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0755}, mode_t{0640}}) {
    // The trace prints the mode in decimal: 0600 shows as 384.
    SCOPED_TRACE(mode);
    TempDir dir;
    WriteFile(dir / "data.txt", "abaca");
    SetModeAndTime(dir / "data.txt", mode, kOldTime);
    platform::RecordingToolkit toolkit;
    PackFile(dir / "data.txt");
    const struct stat archive = StatOf(dir / "data!txt.hfn");
    // st_mode also holds the file type: a regular file's 0100600 is cut to 0600 here.
    EXPECT_EQ(archive.st_mode & 07777, mode);
    EXPECT_EQ(archive.st_mtim.tv_sec, kOldTime);
    EXPECT_EQ(archive.st_mtim.tv_nsec, 250000000);

    UnpackFile(dir / "data!txt.hfn");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "data.txt new"), ToBytes("abaca"));
    const struct stat restored = StatOf(dir / "data.txt new");
    EXPECT_EQ(restored.st_mode & 07777, mode);
    // On the way back only whole seconds are compared; the fraction is checked on the archive
    // alone.
    EXPECT_EQ(restored.st_mtim.tv_sec, kOldTime);
  }
}

TEST(Attributes, AReplacedOutputTakesTheInputsMode) {
  TempDir dir;
  WriteFile(dir / "secret.txt", "abaca");
  SetModeAndTime(dir / "secret.txt", 0600, kOldTime);
  WriteFile(dir / "secret!txt.hfn", "an old archive, readable by all");
  // Unlike the mode given at creation, chmod's is not reduced by the umask, so the old archive
  // differs from the 0600 input for certain.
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
  // The descriptor opened below leads to a file with a mode and time of its own, so the checks
  // show that a stream's are not taken over.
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

// An archive planted at the name by another user is replaced by a file of
// the run's own: root's archive of a private file takes that file's owner
// and mode, so the planter can read nothing, and an unprivileged user's
// archive next to root's old one is the user's own.
TEST(Attributes, AReplacedOutputIsANewFileOfTheInputsOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs files of two owners (root)";
  {
    SCOPED_TRACE("root packs next to another user's file");
    TempDir dir;
    WriteFile(dir / "secret.txt", "abaca");
    ASSERT_EQ(::chmod((dir / "secret.txt").c_str(), 0600), 0);
    WriteFile(dir / "secret!txt.hfn", "planted");
    ASSERT_EQ(::chown((dir / "secret!txt.hfn").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "secret!txt.hfn").c_str(), 0666), 0);
    // A descriptor follows the file, not its name: had the archive been written into the old file,
    // the read below would return the new bytes.
    const int planter = ::open((dir / "secret!txt.hfn").c_str(), O_RDONLY);  // the planter keeps it open
    ASSERT_GE(planter, 0);
    platform::RecordingToolkit toolkit;
    PackFile(dir / "secret.txt");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "secret!txt.hfn"), kExampleArchive);
    const struct stat archive = StatOf(dir / "secret!txt.hfn");
    EXPECT_EQ(archive.st_uid, 0u);
    EXPECT_EQ(archive.st_mode & 07777, 0600u);
    char seen[16] = {};
    // "planted" is 7 bytes, and the zeroed rest of the 16 ends the string for the comparison.
    EXPECT_EQ(::pread(planter, seen, sizeof seen, 0), 7) << "the planter's descriptor sees only its own file";
    EXPECT_STREQ(seen, "planted");
    ::close(planter);
  }
  {
    SCOPED_TRACE("an unprivileged user packs next to root's file");
    TempDir dir;
    WriteFile(dir / "theirs!txt.hfn", "root's archive");
    ASSERT_EQ(::chmod((dir / "theirs!txt.hfn").c_str(), 0666), 0);
    std::string why;
    // The input is made inside the callback too, so that it belongs to the unprivileged user.
    const auto shown = MessagesUnprivileged(
        [&] {
          WriteFile(dir / "theirs.txt", "abaca");
          ::chmod((dir / "theirs.txt").c_str(), 0640);
          PackFile(dir / "theirs.txt");
        },
        &why);
    // An empty result means the callback could not be run that way; failures recorded in the first
    // block still count.
    if (!shown) GTEST_SKIP() << "cannot run unprivileged: " << why;
    EXPECT_EQ(*shown, "") << "no message, no file left open";
    EXPECT_EQ(ReadFile(dir / "theirs!txt.hfn"), kExampleArchive);
    const struct stat archive = StatOf(dir / "theirs!txt.hfn");
    // Writing into the old file would have left its owner, uid 0.
    EXPECT_EQ(archive.st_uid, 65534u);
    EXPECT_EQ(archive.st_mode & 07777, 0640u);
  }
}

// Run as root, the output takes the input's owner and group, as gzip's do.
TEST(Attributes, RootGivesTheOutputTheInputsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  WriteFile(dir / "user.txt", "abaca");
  // Owner and group differ, so that swapping them would be noticed.
  ASSERT_EQ(::chown((dir / "user.txt").c_str(), 65534, 65533), 0);
  platform::RecordingToolkit toolkit;
  PackFile(dir / "user.txt");
  // The unpacked file gets its owner through the archive, so the loop below checks both steps.
  UnpackFile(dir / "user!txt.hfn");
  EXPECT_TRUE(toolkit.messages.empty());
  for (const char* name : {"user!txt.hfn", "user.txt new"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(dir / name);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
  }
}

}  // namespace
