// file_test.cpp - the file layer on real files
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support.h"

namespace {

using platform::File;
using platform::FileError;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(File, BindOpensNothing) {
  TempDir dir;
  File file;
  file.Bind(dir / "missing");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(testing_support::Exists(dir / "missing"));
  EXPECT_THROW(file.OpenRead(), FileError);
}

TEST(File, ReadsAndWritesMoveExactlyTheCount) {
  TempDir dir;
  File out;
  out.Bind(dir / "f");
  out.Create();
  out.Write("abcdef", 6);
  out.Write("", 0);
  out.Close();
  File in;
  in.Bind(dir / "f");
  in.OpenRead();
  EXPECT_EQ(in.Size(), 6);
  char buffer[8] = {};
  in.Read(buffer, 0);
  in.Read(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_THROW(in.Read(buffer, 3), FileError);  // only 2 are left
  in.Close();
}

TEST(File, CreateCutsAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "f", std::string(1000, 'x'));
  File out;
  out.Bind(dir / "f");
  out.Create();
  EXPECT_EQ(out.Size(), 0);
  out.Close();
  EXPECT_EQ(testing_support::FileSize(dir / "f"), 0);
}

TEST(File, OnlyRegularFilesOpen) {
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* name : {"folder", "fifo", "dangling"}) {
    File file;
    file.Bind(dir / name);
    EXPECT_THROW(file.OpenRead(), FileError) << name;
    EXPECT_FALSE(file.IsOpen());
  }
  File fifo;
  fifo.Bind(dir / "fifo");
  EXPECT_THROW(fifo.Create(), FileError);
}

TEST(File, LongPathsAreNeverCut) {
  TempDir dir;
  const std::string folder = dir / std::string(200, 'd');
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/" + std::string(150, 'f');
  ASSERT_GT(path.size(), 259u);
  // A file at the path cut to 259 characters must not be the one opened.
  WriteFile(path.substr(0, 259), std::string("wrong"));
  File out;
  out.Bind(path);
  out.Create();
  out.Write("right", 5);
  out.Close();
  EXPECT_EQ(testing_support::ReadFile(path), testing_support::ToBytes("right"));
  EXPECT_EQ(testing_support::ReadFile(path.substr(0, 259)), testing_support::ToBytes("wrong"));
}

TEST(File, SizeOf2GiBOrMoreHasNo32BitCount) {
  TempDir dir;
  WriteFile(dir / "huge", std::string());
  if (::truncate((dir / "huge").c_str(), (std::int64_t{1} << 31) + 10) != 0) GTEST_SKIP() << "no sparse files";
  File file;
  file.Bind(dir / "huge");
  file.OpenRead();
  EXPECT_THROW(file.Size(), FileError);
  EXPECT_EQ(file.Size64(), (std::int64_t{1} << 31) + 10);
}

TEST(File, FileThatMayNotBeWrittenCannotBeOpenedForReading) {
  TempDir dir;
  const std::string path = dir / "ro";
  WriteFile(path, std::string("data"));
  ::chmod(path.c_str(), 0444);
  std::string why;
  const auto result = testing_support::RunUnprivileged(
      [&] {
        File file;
        file.Bind(path);
        try {
          file.OpenRead();
          return std::string("opened");
        } catch (const FileError&) {
          return std::string("refused");
        }
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "refused");
}

TEST(File, FolderThatMayNotBeWrittenRefusesCreate) {
  TempDir dir;
  const std::string folder = dir / "locked";
  ::mkdir(folder.c_str(), 0555);
  std::string why;
  const auto result = testing_support::RunUnprivileged(
      [&] {
        File file;
        file.Bind(folder + "/new");
        try {
          file.Create();
          return std::string("created");
        } catch (const FileError&) {
          return std::string("refused");
        }
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "refused");
}

}  // namespace

namespace {

TEST(File, ReplacingALargeFileKeepsItsLinksAndGivesTheNewBytes) {
  TempDir dir;
  const std::string path = dir / "large";
  WriteFile(path, std::string(40 << 20, 'o'));  // cut in several slices
  ASSERT_EQ(::link(path.c_str(), (dir / "other-name").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  File out;
  out.Bind(path);
  out.Create();
  EXPECT_EQ(out.Size(), 0);
  out.Write("new", 3);
  out.Close();
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testing_support::ReadFile(dir / "other-name"), testing_support::ToBytes("new"));
}

}  // namespace
