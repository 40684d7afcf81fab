// links_test.cpp - outputs whose names are links: replaced, never written
// through, or refused
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::kExampleArchive;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;
using testing_support::messages;

// One operation writing one output name: packing data.txt or unpacking
// data!txt.hfn, to the derived name or to a path of the caller's.
struct operation {
  const char* what;
  bool pack;
  // False leaves the target path empty, which makes the engine derive the name itself.
  bool chosen_path;
};
constexpr operation kOperations[] = {
    {"pack, derived name", true, false},
    {"pack, chosen path", true, true},
    {"unpack, derived name", false, false},
    {"unpack, chosen path", false, true},
};

// Puts the operation's input in dir and returns the name its output goes to.
std::string PrepareInput(const operation& op, const TempDir& dir) {
  if (op.pack) {
    WriteFile(dir / "data.txt", "abaca");
  } else {
    WriteFile(dir / "data!txt.hfn", kExampleArchive);
  }
  if (op.chosen_path) return dir / "chosen";
  return op.pack ? dir / "data!txt.hfn" : dir / "data.txt new";
}

void RunOperation(const operation& op, const TempDir& dir, const std::string& output) {
  const output_target target{.path = op.chosen_path ? output : std::string()};
  if (op.pack) {
    PackFile(dir / "data.txt", target);
  } else {
    UnpackFile(dir / "data!txt.hfn", target);
  }
}

bool IsPlainFile(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link fails the regular-file test. The link count
  // of 1 rules out a hard link that still shares its data with the target.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

TEST(Links, OutputNameThatIsALinkIsReplacedAndItsTargetKept) {
  const bytes planted = ToBytes("the link's target, e.g. ~/.profile");
  for (const operation& op : kOperations) {
    for (const testing_support::link_kind& link : testing_support::kLinkKinds) {
      SCOPED_TRACE(std::string(op.what) + ", " + link.what);
      TempDir dir;
      // The input has to be there first; the output's name stays free, as making the link fails on
      // a name already taken.
      const std::string output = PrepareInput(op, dir);
      const std::string target = dir / "target";
      // Without a target the link dangles. Writing through it would create the target, which is
      // why its absence is checked at the end.
      if (link.target_exists) WriteFile(target, planted);
      ASSERT_EQ(link.make_link(target.c_str(), output.c_str()), 0);
      // Made anew in each round, so the messages seen belong to this operation alone.
      platform::RecordingToolkit toolkit;
      RunOperation(op, dir, output);
      EXPECT_TRUE(toolkit.messages.empty());
      EXPECT_TRUE(IsPlainFile(output));
      // Both directions use the same example: "abaca" packs to kExampleArchive, and that unpacks
      // to "abaca".
      EXPECT_EQ(ReadFile(output), op.pack ? kExampleArchive : ToBytes("abaca"));
      if (link.target_exists) {
        EXPECT_EQ(ReadFile(target), planted);
      } else {
        EXPECT_FALSE(Exists(target));
      }
    }
  }
}

TEST(Links, LinkToWhatIsNotAFileIsRefusedWithTheOperationsMessage) {
  for (const operation& op : kOperations) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0777), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    // Each would go wrong differently if opened through the link: a folder cannot be written, a
    // fifo without a reader blocks a plain open for writing, and /dev/null swallows the output
    // without an error.
    const std::string targets[] = {dir / "folder", dir / "fifo", "/dev/null"};
    for (const std::string& target : targets) {
      SCOPED_TRACE(std::string(op.what) + ", link to " + target);
      // The folder is shared by the three targets, so the link of the round before is removed
      // first. In the first round there is none, and the failed unlink does not matter.
      const std::string output = PrepareInput(op, dir);
      ::unlink(output.c_str());
      ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);
      platform::RecordingToolkit toolkit;
      RunOperation(op, dir, output);
      EXPECT_EQ(toolkit.messages, messages{op.pack ? kPackFailed : kUnpackFailed});
      struct stat st;
      // lstat again, as stat would follow the link and describe its target.
      EXPECT_EQ(::lstat(output.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    }
    struct stat folder;
    ASSERT_EQ(::stat((dir / "folder").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
  }
}

// A plain file at the name is replaced by a new file: never written into,
// so whoever holds it open keeps reading its old bytes.
TEST(Links, PlainExistingOutputIsReplacedByANewFile) {
  for (const operation& op : kOperations) {
    SCOPED_TRACE(op.what);
    TempDir dir;
    const std::string output = PrepareInput(op, dir);
    // Longer than either result, so writing in place without truncating would leave a tail of 'o'
    // behind.
    WriteFile(output, std::string(10000, 'o'));
    struct stat before;
    ASSERT_EQ(::stat(output.c_str(), &before), 0);
    // The open descriptor keeps the old file alive after its name is taken over. Its inode number
    // therefore cannot be given to the new file, which makes the comparison of inode numbers below
    // reliable.
    const int reader = ::open(output.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    platform::RecordingToolkit toolkit;
    RunOperation(op, dir, output);
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(output), op.pack ? kExampleArchive : ToBytes("abaca"));
    struct stat after;
    ASSERT_EQ(::stat(output.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    struct stat held;
    ASSERT_EQ(::fstat(reader, &held), 0);
    // Truncating the old file in place would show here as a size other than 10000.
    EXPECT_EQ(held.st_size, 10000);
    ::close(reader);
  }
}

}  // namespace
