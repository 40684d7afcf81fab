// naming_test.cpp - archive and output names, in memory and on disk
#include "engine/archive/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::Exists;
using testing_support::ListingTree;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

// Checks the rules that turn a file's name into its archive's name and back, first on bare strings
// and then by packing and unpacking real files. ArchiveName and RestoreName take the name from a
// File_ state, which this helper fills. OutputName then adds the ending that keeps an unpacked
// file apart from the original. A toolkit made for each case records messages, pumps and requests
// to end, so a case sees only its own.
File_ Named(const std::string& name) {
  File_ state;
  state.name = name;
  return state;
}

TEST(Naming, ArchiveNameMarksOnlyTheDotOfTheFilesOwnName) {
  const struct {
    std::string file, archive;
    std::uint64_t pumps;  // characters after the last dot or separator
  } cases[] = {
      {"report.txt", "report!txt.hfn", 3},
      {"archive.tar.gz", "archive.tar!gz.hfn", 2},
      {"README", "README.hfn", 6},
      {".profile", "!profile.hfn", 7},
      {"notes.", "notes!.hfn", 0},
      {"my!file.txt", "my!file!txt.hfn", 3},
      {"D:\\in.box\\report", "D:\\in.box\\report.hfn", 6},
      {"D:\\in.box\\a.b", "D:\\in.box\\a!b.hfn", 1},
      {"C:README", "C:README.hfn", 8},
      {"/home/u/in.box/report", "/home/u/in.box/report.hfn", 6},
      {"/home/u/in.box/a.b", "/home/u/in.box/a!b.hfn", 1},
      {"/home/u/in.box/", "/home/u/in.box/.hfn", 0},
      {"wow!", "wow!.hfn", 4},
      {"x.hfn.txt", "x.hfn!txt.hfn", 3},
      {"a.hfnb", "a!hfnb.hfn", 4},
      {"x.hfn", "x!hfn.hfn", 3},
      {"", ".hfn", 0},
      {"/tmp/отчёт.txt", "/tmp/отчёт!txt.hfn", 3},
      {"/tmp/папка.1/файл", "/tmp/папка.1/файл.hfn", std::string("файл").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    platform::RecordingToolkit toolkit;
    // The last dot becomes '!' only if no separator follows it, then ".hfn" is added:
    // "archive.tar.gz" gives "archive.tar!gz.hfn", while "/home/u/in.box/report" has its dot in
    // the folder and just gains the extension. Both '/' and '\' count as separators.
    EXPECT_EQ(ArchiveName(Named(c.file)), c.archive);
    // The pumps show how far the search from the end went: 3 for the "txt" of "report.txt". A
    // colon does not stop it, so "C:README" takes 8, and a name in UTF-8 is counted in bytes, not
    // letters.
    EXPECT_EQ(toolkit.pumps(), c.pumps);
    EXPECT_TRUE(toolkit.messages.empty());
  }
}

TEST(Naming, RestoreNameTurnsTheLastMarkBackAndDropsTheFirstExtension) {
  const struct {
    std::string archive, restored;
    std::uint64_t pumps;  // characters after the last '!', or all of them
  } cases[] = {
      {"report!txt.hfn", "report.txt", 7},
      {"archive.tar!gz.hfn", "archive.tar.gz", 6},
      {"README.hfn", "README", 10},
      {"!profile.hfn", ".profile", 11},
      {"notes!.hfn", "notes.", 4},
      {"my!file!txt.hfn", "my!file.txt", 7},
      {"x!y!z.hfn", "x!y.z", 5},
      {"D:\\in.box\\a!b.hfn", "D:\\in.box\\a.b", 5},
      {"wow!.hfn", "wow.", 4},
      {"x.hfn!txt.hfn", "x.txt.hfn", 7},
      {"a!hfnb.hfn", "ab.hfn", 8},
      {"x!hfn.hfn", "x.hfn", 7},
      {"!.hfn", ".", 4},
      {"D:\\x\\.hfn", "D:\\x\\", 9},
      {"/tmp/a!b/c.hfn", "/tmp/a.b/c", 7},
      {"/d.hfn/y!z.hfn", "/d/y.z.hfn", 5},
      {"/d.hfn/report.hfn", "/d", 17},
      {"/tmp/отчёт!txt.hfn", "/tmp/отчёт.txt", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    platform::RecordingToolkit toolkit;
    // With a mark, the last '!' becomes a dot and the first ".hfn" is cut out: "x.hfn!txt.hfn"
    // turns into "x.hfn.txt.hfn" and then "x.txt.hfn". Without one, the name ends where the first
    // ".hfn" starts, so "/d.hfn/report.hfn" gives "/d". The search covers the whole path, folders
    // included: "/tmp/a!b/c.hfn" gives "/tmp/a.b/c".
    EXPECT_EQ(RestoreName(Named(c.archive)), c.restored);
    EXPECT_EQ(toolkit.pumps(), c.pumps);
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(toolkit.terminate_requests, 0);
    EXPECT_FALSE(Application.Terminated());
  }
}

TEST(Naming, RestoreNameRejectsWithOneMessageAndARequestToEnd) {
  // The texts themselves, pinned here once; the other tests use their names.
  const std::string must_end = "Неправильное имя архива,\r\nоно должно заканчиваться на \".hfn\"";
  const std::string wrong = "Неправильное имя архива";
  // The ending is compared with case, so "report.HFN" gets the first message. The second is for
  // names that do end in ".hfn" but already begin with it, as in ".hfnx.hfn": nothing stands
  // before the first extension, so no name is left.
  const struct {
    std::string archive, message;
  } cases[] = {
      {"report.hfn.bak", must_end}, {"report.HFN", must_end}, {"report", must_end},
      {"hfn", must_end},            {"", must_end},           {".hfn", wrong},
      {".hfn.hfn", wrong},          {".hfnx.hfn", wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    platform::RecordingToolkit toolkit;
    // The empty string is the sign of a rejected name.
    EXPECT_EQ(RestoreName(Named(c.archive)), "");
    EXPECT_EQ(toolkit.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(toolkit.terminate_requests, 1);
    EXPECT_TRUE(Application.Terminated());
  }
}

TEST(Naming, OutputNameAppendsNew) {
  EXPECT_EQ(OutputName("report.txt"), "report.txt new");
  // The ending is added without a look at the path, so a trailing separator yields a file called "
  // new" inside the folder.
  EXPECT_EQ(OutputName("/tmp/x/"), "/tmp/x/ new");
}

// Packs and unpacks real files in real folders; names relative to the
// test's folder.
TEST(NamingOnDisk, PackAndUnpackUseTheNamesOfTheTables) {
  // The output is not always the packed name plus " new": "wow!" comes back as "wow.", because its
  // own '!' is taken for the mark, and "x.hfn.txt" as "x.txt.hfn", because its first ".hfn" is the
  // one removed.
  const struct {
    std::string folder, file, archive, output;
  } cases[] = {
      {"plain", "report.txt", "plain/report!txt.hfn", "plain/report.txt new"},
      {"in.box", "report", "in.box/report.hfn", "in.box/report new"},
      {"in.box", "a.b", "in.box/a!b.hfn", "in.box/a.b new"},
      {"in.box", "archive.tar.gz", "in.box/archive.tar!gz.hfn", "in.box/archive.tar.gz new"},
      {"plain", ".profile", "plain/!profile.hfn", "plain/.profile new"},
      {"plain", "notes.", "plain/notes!.hfn", "plain/notes. new"},
      {"plain", "wow!", "plain/wow!.hfn", "plain/wow. new"},
      {"plain", "x.hfn.txt", "plain/x.hfn!txt.hfn", "plain/x.txt.hfn new"},
      {"plain", "a.hfnb", "plain/a!hfnb.hfn", "plain/ab.hfn new"},
      {"plain", "x.hfn", "plain/x!hfn.hfn", "plain/x.hfn new"},
      {"папка.v2", "отчёт.txt", "папка.v2/отчёт!txt.hfn", "папка.v2/отчёт.txt new"},
      {"папка.v2", "Доклад", "папка.v2/Доклад.hfn", "папка.v2/Доклад new"},
  };
  TempDir dir;
  // RestoreName looks for the mark in the full path. For an archive without one of its own, such
  // as "report.hfn", a '!' in the temporary folder would be turned into a dot and the output would
  // go elsewhere.
  if (dir.path().find('!') != std::string::npos) GTEST_SKIP() << "the temporary folder's path holds a '!'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.file);
    std::filesystem::create_directories(dir / c.folder);
    // The file's name is part of its content, so an output mixed up with another case's would not
    // compare equal.
    const std::string content = "содержимое " + c.file;
    WriteFile(dir / (c.folder + "/" + c.file), content);
    platform::RecordingToolkit toolkit;
    PackFile(dir / (c.folder + "/" + c.file));
    EXPECT_TRUE(toolkit.messages.empty());
    ASSERT_TRUE(Exists(dir / c.archive));
    UnpackFile(dir / c.archive);
    EXPECT_TRUE(toolkit.messages.empty());
    ASSERT_TRUE(Exists(dir / c.output));
    EXPECT_EQ(ReadFile(dir / c.output), ToBytes(content));
  }
}

TEST(NamingOnDisk, MarkInAFolderNameRestoresIntoTheDottedFolder) {
  TempDir dir;
  if (dir.path().find('!') != std::string::npos) GTEST_SKIP() << "the temporary folder's path holds a '!'";
  std::filesystem::create_directories(dir / "a!b");
  // The output goes to this folder. "c" has no dot, so the last '!' in the path is the folder's,
  // and "a!b/c.hfn" restores to "a.b/c".
  std::filesystem::create_directories(dir / "a.b");
  WriteFile(dir / "a!b/c", std::string("in a!b"));
  platform::RecordingToolkit toolkit;
  PackFile(dir / "a!b/c");
  ASSERT_TRUE(Exists(dir / "a!b/c.hfn"));
  UnpackFile(dir / "a!b/c.hfn");
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "a.b/c new"), ToBytes("in a!b"));
  EXPECT_FALSE(Exists(dir / "a!b/c new"));
}

TEST(NamingOnDisk, MarkInAFolderNameWithoutTheDottedFolderFailsToCreate) {
  TempDir dir;
  if (dir.path().find('!') != std::string::npos) GTEST_SKIP() << "the temporary folder's path holds a '!'";
  std::filesystem::create_directories(dir / "a!b");
  WriteFile(dir / "a!b/c", std::string("in a!b"));
  platform::RecordingToolkit toolkit;
  PackFile(dir / "a!b/c");
  // Taken after packing, so the new archive is part of it. An equal listing later means that
  // neither the output nor a folder "a.b" was created.
  const auto before = ListingTree(dir.path());
  UnpackFile(dir / "a!b/c.hfn");
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{kUnpackFailed});
  EXPECT_EQ(ListingTree(dir.path()), before);
}

TEST(NamingOnDisk, ArchiveNamedOnlyExtensionRestoresIntoItsFolder) {
  TempDir dir;
  if (dir.path().find('!') != std::string::npos) GTEST_SKIP() << "the temporary folder's path holds a '!'";
  std::filesystem::create_directories(dir / "x");
  WriteFile(dir / "x/data", std::string("bare"));
  platform::RecordingToolkit toolkit;
  PackFile(dir / "x/data");
  // Cutting ".hfn" from this path leaves the folder with its separator, which is not empty, so the
  // name is accepted and the output is called " new".
  std::filesystem::rename(dir / "x/data.hfn", dir / "x/.hfn");
  UnpackFile(dir / "x/.hfn");
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "x/ new"), ToBytes("bare"));
}

TEST(NamingOnDisk, RejectedNamesOpenAndCreateNothing) {
  const std::string cases[] = {"report.hfn.bak", "report.HFN", "report!txt"};
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  {
    platform::RecordingToolkit toolkit;
    PackFile(dir / "report.txt");
    ASSERT_TRUE(toolkit.messages.empty());
  }
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    // Each copy is a whole archive, so nothing but its name can be the cause of the rejection.
    std::filesystem::copy_file(dir / "report!txt.hfn", dir / file,
                               std::filesystem::copy_options::overwrite_existing);
    // The copy has to be in place before the listing is taken, or it would itself show up as a
    // difference.
    const auto before = ListingTree(dir.path());
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / file);
    EXPECT_EQ(toolkit.messages, std::vector<std::string>{kNameMustEndInHfn});
    EXPECT_EQ(toolkit.terminate_requests, 1);
    EXPECT_TRUE(Application.Terminated());
    EXPECT_EQ(ListingTree(dir.path()), before);
  }
}

TEST(NamingOnDisk, BareExtensionIsRejectedWithTheSecondMessage) {
  // ".hfn" as the whole path: the part before the extension is empty.
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The path must be exactly ".hfn", as a folder in front of it would make the part before the
  // extension non-empty. Hence the test moves into the folder instead of naming it.
  std::filesystem::current_path(dir.path());
  WriteFile(".hfn", std::string("not opened"));
  platform::RecordingToolkit toolkit;
  UnpackFile(".hfn");
  // Listed while "." is still the test's folder, which is why the expected entry reads "./.hfn".
  const auto after = ListingTree(".");
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{kWrongArchiveName});
  EXPECT_EQ(toolkit.terminate_requests, 1);
  EXPECT_EQ(after, std::vector<std::string>{"./.hfn"});
}

}  // namespace
