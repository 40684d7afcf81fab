// file_test.cpp - the file layer on real files
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

using platform::File;
using platform::FileError;
using testing_support::bytes;
using testing_support::Exists;
using testing_support::FileSize;
using testing_support::Listing;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::SmallDisk;
using testing_support::TempDir;
using testing_support::ToBytes;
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

// A read by offset placed by ReadPlace lands at the offset's place in a
// page, within the slack a buffer leaves for it, wherever the buffer
// starts, and reads the file's bytes there.
TEST(File, ReadsByOffsetArePlacedAtTheOffsetsPlaceInAPage) {
  TempDir dir;
  const bytes body = RandomBytes(3 * platform::kReadPage + 7, 4);
  WriteFile(dir / "f", body);
  File in;
  in.Bind(dir / "f");
  in.OpenReadOnly();
  std::vector<std::uint8_t> buffer(platform::kReadPage + platform::kReadSlack + 64);
  const auto page = static_cast<std::uintptr_t>(platform::kReadPage);
  for (std::size_t start : {0, 1, 16, 4095}) {
    for (std::int64_t offset : {0, 1, 31, 4095, 4096, 4097, 8191 + 7}) {
      SCOPED_TRACE("buffer at " + std::to_string(start) + ", offset " + std::to_string(offset));
      std::uint8_t* const from = buffer.data() + start;
      std::uint8_t* const to = platform::ReadPlace(from, offset);
      EXPECT_LE(static_cast<std::size_t>(to - from), platform::kReadSlack);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(to) % page, static_cast<std::uintptr_t>(offset) % page);
      in.ReadAt(to, 64, offset);
      EXPECT_TRUE(std::equal(to, to + 64, body.begin() + offset));
    }
  }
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

// As an unprivileged user, where file modes bind: a file that may not be
// written is not opened for reading, and a folder that may not be written
// takes no new file.
TEST(File, WhatMayNotBeWrittenIsRefused) {
  TempDir dir;
  WriteFile(dir / "ro", std::string("data"));
  ::chmod((dir / "ro").c_str(), 0444);
  ::mkdir((dir / "locked").c_str(), 0555);
  const struct {
    const char* what;
    std::string path;
    void (*open)(File&);
  } cases[] = {
      {"read-only file opened for reading", dir / "ro", [](File& f) { f.OpenRead(); }},
      {"new file in a read-only folder", dir / "locked/new", [](File& f) { f.Create(); }},
      // The window's rule; the command line's -f lifts it.
      {"read-only file replaced", dir / "ro", [](File& f) { f.Create(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    const auto result = testing_support::RunUnprivileged(
        [&] {
          File file;
          file.Bind(c.path);
          try {
            c.open(file);
            return std::string("opened");
          } catch (const FileError&) {
            return std::string("refused");
          }
        },
        &why);
    if (!result) GTEST_SKIP() << why;
    EXPECT_EQ(*result, "refused");
  }
}

}  // namespace

namespace {

// Writes "new" through a File created at path.
void CreateWithNewBytes(const std::string& path) {
  File out;
  out.Bind(path);
  out.Create();
  out.Write("new", 3);
  out.Close();
}

// An existing file is never written: the new one takes its name whole, so
// a reader that holds the old one open reads the old bytes to the end.
TEST(File, ReplacingAFileMakesANewOneAndLeavesTheOldUntouched) {
  TempDir dir;
  const std::string path = dir / "large";
  WriteFile(path, std::string(5 << 20, 'o'));  // written back in several slices
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  File out;
  out.Bind(path);
  out.Create();
  EXPECT_EQ(out.Size(), 0);
  out.Write("new", 3);
  EXPECT_EQ(FileSize(path), 5 << 20) << "the old file stays until Close";
  out.Close();
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(path), ToBytes("new"));
  char old[3] = {};
  EXPECT_EQ(::pread(reader, old, 3, (5 << 20) - 3), 3);
  EXPECT_EQ(std::string(old, 3), "ooo");
  ::close(reader);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"large"});
}

// A large file replaced is freed aside, on a thread of its own: at the
// size and just below it, the name ends with the new bytes, no hidden link
// stays, and a reader of the old file still reads it whole.
int freed_aside = 0;
void CountFreeing(const char* step, const std::string&) {
  if (std::string(step) == "freeing") ++freed_aside;
}

TEST(File, ALargeReplacedFileIsFreedAsideAndLeavesNothing) {
  for (const std::int64_t size : {File::kFreeAside - 1, File::kFreeAside}) {
    SCOPED_TRACE(size);
    freed_aside = 0;
    TempDir dir;
    const std::string path = dir / "large";
    WriteFile(path, std::string(static_cast<std::size_t>(size), 'o'));
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    File::SetStepHook(CountFreeing);
    CreateWithNewBytes(path);
    File::SetStepHook(nullptr);
    EXPECT_EQ(freed_aside, size >= File::kFreeAside ? 1 : 0);
    EXPECT_EQ(ReadFile(path), ToBytes("new"));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"large"});
    char last = 0;
    EXPECT_EQ(::pread(reader, &last, 1, size - 1), 1);
    EXPECT_EQ(last, 'o');
    ::close(reader);
  }
}

// What another program does to the name between two steps, made
// deterministic by the file layer's step hook.
struct race {
  const char* what;
  const char* step;  // when it acts
  bool named;        // hidden names even where unnamed files can be made
  void (*act)(const std::string& path);
};
std::string race_folder;
const race* running_race = nullptr;  // acts once, then is cleared
void ActOnStep(const char* step, const std::string& path) {
  if (running_race == nullptr || std::string(step) != running_race->step) return;
  const race* const r = running_race;
  running_race = nullptr;
  r->act(path);
}

// Renames a hard link of "victim" over the name: the swap that made the
// old link check write into the victim.
void LinkOverName(const std::string& path) {
  const std::string swap = race_folder + "/swap";
  ASSERT_EQ(::link((race_folder + "/victim").c_str(), swap.c_str()), 0);
  ASSERT_EQ(::rename(swap.c_str(), path.c_str()), 0);
}
// Plants a symbolic link to "victim" at the hidden name about to be made.
void LinkAtHiddenName(const std::string& path) {
  ASSERT_EQ(::symlink((race_folder + "/victim").c_str(), path.c_str()), 0);
}

TEST(File, RacesOnTheNameNeverReachAnotherFile) {
  const race races[] = {
      {"a hard link renamed over the name once the new file is made", "made", false, LinkOverName},
      {"the same with a hidden name", "made", true, LinkOverName},
      {"a hard link renamed over the name just before it is placed", "placing", false, LinkOverName},
      {"a link planted at the hidden name before it is made", "temporary", true, LinkAtHiddenName},
  };
  for (const race& r : races) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    race_folder = dir.path();
    WriteFile(dir / "victim", "the victim's bytes");
    running_race = &r;
    File::SetStepHook(ActOnStep, r.named);
    CreateWithNewBytes(dir / "name");
    File::SetStepHook(nullptr);
    running_race = nullptr;
    EXPECT_EQ(ReadFile(dir / "victim"), ToBytes("the victim's bytes"));
    EXPECT_EQ(ReadFile(dir / "name"), ToBytes("new"));
    struct stat entry;
    ASSERT_EQ(::lstat((dir / "name").c_str(), &entry), 0);
    EXPECT_TRUE(S_ISREG(entry.st_mode));
    EXPECT_EQ(entry.st_nlink, 1u);
  }
}

// After a failure the new file is put at the name only where nothing stood
// there, and nothing that appeared meanwhile is replaced.
TEST(File, APartialFileNeverTakesAName) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "hidden name" : "unnamed");
    TempDir dir;
    const struct {
      const char* what;
      bool stood;        // a file stood at the name at Create
      bool appears;      // one appears before the partial file is put there
      bool quietly;      // CloseQuietly, else Discard
      const char* after; // the name's bytes afterwards; nullptr: no file
    } cases[] = {
        {"nothing stood", false, false, true, "part"},
        {"an older file stood", true, false, true, "older"},
        {"a file appeared meanwhile", false, true, true, "appeared"},
        {"discarded", false, false, false, nullptr},
        {"discarded over an older file", true, false, false, "older"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = dir / "name";
      ::unlink(path.c_str());
      if (c.stood) WriteFile(path, "older");
      File::step_hook no_step = nullptr;
      if (named) no_step = [](const char*, const std::string&) {};
      File::SetStepHook(no_step, named);
      File out;
      out.Bind(path);
      out.Create();
      File::SetStepHook(nullptr);
      out.Write("part", 4);
      if (c.appears) WriteFile(path, "appeared");
      if (c.quietly) {
        out.CloseQuietly();
      } else {
        out.Discard();
      }
      EXPECT_FALSE(out.IsOpen());
      if (c.after == nullptr) {
        EXPECT_FALSE(Exists(path));
      } else {
        EXPECT_EQ(ReadFile(path), ToBytes(c.after));
      }
      const std::vector<std::string> left = Listing(dir.path());
      EXPECT_LE(left.size(), 1u) << "no hidden file is left";
    }
  }
}

TEST(File, CreateReplacesLinksInsteadOfWritingThroughThem) {
  for (const testing_support::link_kind& c : testing_support::kLinkKinds) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir / "target";
    if (c.target_exists) WriteFile(target, "the target's own bytes");
    ASSERT_EQ(c.make_link(target.c_str(), (dir / "name").c_str()), 0);
    CreateWithNewBytes(dir / "name");
    struct stat entry;
    ASSERT_EQ(::lstat((dir / "name").c_str(), &entry), 0);
    EXPECT_TRUE(S_ISREG(entry.st_mode));
    EXPECT_EQ(entry.st_nlink, 1u);
    EXPECT_EQ(ReadFile(dir / "name"), ToBytes("new"));
    if (c.target_exists) {
      EXPECT_EQ(ReadFile(target), ToBytes("the target's own bytes"));
    } else {
      EXPECT_FALSE(Exists(target));
    }
  }
}

TEST(File, CreateRefusesLinksToWhatIsNotAFile) {
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  const std::string targets[] = {dir / "folder", dir / "fifo", "/dev/null"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string name = dir / "name";
    ::unlink(name.c_str());
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    File out;
    out.Bind(name);
    EXPECT_THROW(out.Create(), FileError);
    EXPECT_FALSE(out.IsOpen());
    char kept[PATH_MAX] = {};
    EXPECT_GT(::readlink(name.c_str(), kept, sizeof kept - 1), 0) << "the link stays";
  }
}

TEST(File, CarriesPermissionBitsAndTimes) {
  TempDir dir;
  WriteFile(dir / "old", "x");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), old_times, 0), 0);
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0751), 0);
  File in;
  in.Bind(dir / "old");
  in.OpenReadOnly();
  platform::file_attributes attributes;
  ASSERT_TRUE(in.Attributes(attributes));
  EXPECT_EQ(attributes.mode, 0751u);
  File out;
  out.Bind(dir / "new");
  out.Create(0600);
  out.Carry(attributes);
  out.Write("y", 1);  // the times are set at Close, after the last write
  out.Close();
  struct stat st;
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// Room set aside for a size the writes do not reach is given back, however
// the file is closed; a file written to its size keeps its carried times.
TEST(File, RoomSetAsideIsGivenBackWhereTheWritesEndShort) {
  constexpr std::int32_t kReserved = 4 << 20;
  const bytes body = RandomBytes(kReserved, 4);
  const struct {
    const char* name;
    std::int32_t written;
    bool quietly;  // CloseQuietly, which keeps the prefix where nothing stood
  } cases[] = {
      {"written to its size", kReserved, false},
      {"written in part", kReserved / 2 + 1, false},
      {"kept in part after a failure", 100000, true},
      {"nothing written", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "old", "x");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), old_times, 0), 0);
    File in;
    in.Bind(dir / "old");
    in.OpenReadOnly();
    platform::file_attributes attributes;
    ASSERT_TRUE(in.Attributes(attributes));
    File out;
    out.Bind(dir / "new");
    out.Create(0600);
    out.Carry(attributes);
    out.Reserve(kReserved);
    if (c.written > 0) out.Write(body.data(), c.written);
    if (c.quietly) {
      out.CloseQuietly();
    } else {
      out.Close();
    }
    struct stat st;
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.written);
    EXPECT_LE(st.st_blocks * 512, c.written + 65536) << "blocks past the size are given back";
    if (!c.quietly) {
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    }
    const bytes kept = ReadFile(dir / "new");
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), body.begin()));
  }
}

TEST(File, StreamsAndSinksHaveNoAttributes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  File stream;
  stream.Adopt(fds[0], "-");
  platform::file_attributes attributes;
  EXPECT_FALSE(stream.Attributes(attributes));
  stream.Close();
  File sink;
  sink.OpenDiscard();
  EXPECT_FALSE(sink.Attributes(attributes));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Writes by offset from several threads at once, in pieces that share
// pages and come in no order, between a head and a tail written in turn:
// on tmpfs through the mapping ReadyWrites makes, elsewhere by pwrite.
TEST(File, WritesByOffsetFromSeveralThreadsMakeTheFileInOrder) {
  SmallDisk disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  TempDir dir;
  const bytes body = RandomBytes(9 * 1024 * 1024 + 777, 4);
  const bytes head = ToBytes("head"), tail = ToBytes("tail");
  for (const bool on_tmpfs : {true, false}) {
    SCOPED_TRACE(on_tmpfs ? "tmpfs" : "another file system");
    const std::string path = on_tmpfs ? disk / "out" : dir / "out";
    // Told alike before the file is made, for the plans made then.
    EXPECT_EQ(File::WritesMappable(path), on_tmpfs);
    File out;
    out.Bind(path);
    out.Create();
    ASSERT_TRUE(out.Positional());
    out.Write(head.data(), 4);
    const std::int64_t base = out.Position();
    ASSERT_EQ(base, 4);
    out.ReadyWrites(base, base + static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(out.WritesMapped(), on_tmpfs);
    constexpr std::size_t kPiece = 100 * 1000 + 3;  // not a page
    const std::size_t pieces = (body.size() + kPiece - 1) / kPiece;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // From the end down, each thread its own pieces.
        for (std::size_t i = t; i < pieces; i += 8) {
          const std::size_t from = (pieces - 1 - i) * kPiece, count = std::min(kPiece, body.size() - from);
          out.WriteAt(body.data() + from, static_cast<std::int32_t>(count), base + static_cast<std::int64_t>(from));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    out.EndWrites(base + static_cast<std::int64_t>(body.size()));
    out.Write(tail.data(), 4);
    out.Close();
    bytes expected = head;
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(ReadFile(path) == expected);
  }
}

// A file made ready for more than was written ends where EndWrites says,
// and Write goes on from there.
TEST(File, EndWritesCutsWhatWasMadeReadyBeyondIt) {
  SmallDisk disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes body = RandomBytes(1 << 20, 5);
  File out;
  out.Bind(disk / "out");
  out.Create();
  out.ReadyWrites(0, 16 << 20);
  ASSERT_TRUE(out.WritesMapped());
  out.WriteAt(body.data(), static_cast<std::int32_t>(body.size()), 0);
  out.EndWrites(static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(out.WritesMapped());
  out.Write("!", 1);
  out.Close();
  bytes expected = body;
  expected.push_back('!');
  EXPECT_TRUE(ReadFile(disk / "out") == expected);
}

// A mapped file on a tmpfs that fills up meanwhile: the write fails with the
// system's reason, never a SIGBUS, and says how much of it reached the
// file. A range the file system has no room for is not mapped.
TEST(File, AFullFileSystemFailsAWriteByOffsetWithItsReason) {
  SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes body = RandomBytes(6 << 20, 6);
  File out;
  out.Bind(disk / "out");
  out.Create();
  {
    File larger;
    larger.Bind(disk / "larger");
    larger.Create();
    larger.ReadyWrites(0, std::int64_t{9} << 20);
    EXPECT_FALSE(larger.WritesMapped()) << "no room for it";
    larger.Discard();
  }
  out.ReadyWrites(0, static_cast<std::int64_t>(body.size()));
  ASSERT_TRUE(out.WritesMapped()) << "room for it";
  // Another file takes all but 1 MiB of the room.
  WriteFile(disk / "filler", bytes(7 << 20, 'f'));
  std::int32_t written = -1;
  try {
    out.WriteAt(body.data(), static_cast<std::int32_t>(body.size()), 0, &written);
    ADD_FAILURE() << "the write fit";
  } catch (const FileError&) {
    EXPECT_EQ(platform::LastFailure().reason, std::strerror(ENOSPC));
  }
  EXPECT_GE(written, 0);
  EXPECT_LE(written, 1 << 20);
  out.EndWrites(written);
  out.CloseQuietly();
  const bytes kept = ReadFile(disk / "out");
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(written));
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), body.begin()));
}

// A gathered write puts its pieces in turn, empty ones and more than one
// call takes among them; where the file system fills, it fails with its
// reason, and the file keeps the pieces' bytes that reached it, in turn.
TEST(File, AGatheredWritePutsItsPiecesInTurnUntilTheFileSystemIsFull) {
  SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes body = RandomBytes(12 << 20, 7);
  // 300 pieces of 1 byte to 16 KiB, every third empty, then the rest in two.
  std::vector<platform::write_piece> first;
  std::size_t at = 0;
  for (std::size_t k = 0; k < 300; ++k) {
    const std::size_t length = k % 3 == 2 ? 0 : std::size_t{1} << (k % 15);
    first.push_back({body.data() + at, length});
    at += length;
  }
  const std::size_t half = (body.size() - at) / 2;
  const platform::write_piece rest[] = {{body.data() + at, half}, {body.data() + at + half, body.size() - at - half}};
  File out;
  out.Bind(disk / "out");
  out.Create();
  out.WriteGather(first.data(), first.size());
  EXPECT_EQ(out.Position(), static_cast<std::int64_t>(at));
  try {
    out.WriteGather(rest, 2);
    ADD_FAILURE() << "the write fit";
  } catch (const FileError&) {
    EXPECT_EQ(platform::LastFailure().reason, std::strerror(ENOSPC));
  }
  out.CloseQuietly();
  const bytes kept = ReadFile(disk / "out");
  EXPECT_GE(kept.size(), at);
  EXPECT_LT(kept.size(), body.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), body.begin()));
}

}  // namespace

namespace {

// The names in folder that are hidden files of the file layer.
std::size_t HiddenFiles(const std::string& folder) {
  const std::vector<std::string> names = Listing(folder);
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".hfn-", 0) == 0; }));
}

// An older file of kFreeAside bytes at path, sparse so that it costs no
// space: one Close frees aside.
void WriteLargeOlderFile(const std::string& path) {
  WriteFile(path, "older");
  ASSERT_EQ(::truncate(path.c_str(), File::kFreeAside), 0);
}

// The open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

const char* kill_at = nullptr;
void KillAtStep(const char* step, const std::string&) {
  if (kill_at != nullptr && std::string(step) == kill_at) ::raise(SIGKILL);
}

// A SIGKILL, which no handler sees, at each step after the new file is
// written. Where unnamed files can be made it leaves no hidden file at any
// of them, and the name holds the older file or the new one, whole; under
// a hidden name the file being written is left there until its rename.
TEST(File, ASigkillAfterTheNewFileIsWrittenLeavesNoHiddenFile) {
  const struct {
    const char* step;
    bool stood;         // a large older file stood at the name
    bool named;         // hidden names even where unnamed files can be made
    const char* after;  // at the name afterwards: "new", "older", or nullptr for nothing
    bool hidden_left;
  } cases[] = {
      {"placing", false, false, nullptr, false}, {"placed", false, false, "new", false},
      {"keeping", false, false, nullptr, false}, {"placing", true, false, "older", false},
      {"placed", true, false, "new", false},     {"freeing", true, false, "new", false},
      {"placing", false, true, nullptr, true},   {"placing", true, true, "older", true},
      {"freeing", true, true, "new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.stood ? ", over a large older file" : "") + (c.named ? ", hidden name" : ""));
    TempDir dir;
    const std::string path = dir / "name";
    if (c.stood) WriteLargeOlderFile(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
      kill_at = c.step;
      File::SetStepHook(KillAtStep, c.named);
      File out;
      out.Bind(path);
      out.Create();
      out.Write("new", 3);
      if (std::string(c.step) == "keeping") {
        out.CloseQuietly();
      } else {
        out.Close();
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach the step";
    EXPECT_EQ(HiddenFiles(dir.path()) > 0, c.hidden_left);
    if (c.after == nullptr) {
      EXPECT_FALSE(Exists(path));
    } else if (std::string(c.after) == "new") {
      EXPECT_EQ(ReadFile(path), ToBytes("new"));
    } else {
      EXPECT_EQ(FileSize(path), File::kFreeAside);
    }
  }
}

// The names that appear in a folder while the file layer makes and places
// one file there, as inotify reports them: a free name takes an unnamed file
// straight away, and a hidden name is made only to replace a name that is
// taken, or where hidden names are asked for.
TEST(File, AFreeNameTakesTheNewFileWithoutAHiddenName) {
  const struct {
    const char* what;
    bool stood;
    bool named;
    std::vector<std::string> made;  // the names made, a hidden one as ".hfn-"
  } cases[] = {
      {"nothing stood", false, false, {"name"}},
      {"a file stood", true, false, {".hfn-"}},
      {"hidden names asked for", false, true, {".hfn-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.stood) WriteFile(dir / "name", "older");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    File::step_hook no_step = nullptr;
    if (c.named) no_step = [](const char*, const std::string&) {};
    File::SetStepHook(no_step, c.named);
    CreateWithNewBytes(dir / "name");
    File::SetStepHook(nullptr);
    std::vector<std::string> made;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len > 0 ? event->name : "";
        made.push_back(name.rfind(".hfn-", 0) == 0 ? ".hfn-" : name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(ReadFile(dir / "name"), ToBytes("new"));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"name"});
  }
}

// A rename that fails for real over a large older file (in a sticky
// folder, where a user may not replace another's file): the older file
// stays whole at its name, nothing hidden is left, and the descriptor that
// held it is closed.
TEST(File, AFailedRenameOverALargeFileLeavesItAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs files of two owners (root)";
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "hidden name" : "unnamed");
    TempDir dir;
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string path = shared + "/name";
    WriteLargeOlderFile(path);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // it may be written, not replaced
    std::string why;
    const auto result = testing_support::RunUnprivileged(
        [&] {
          File::step_hook no_step = nullptr;
          if (named) no_step = [](const char*, const std::string&) {};
          File::SetStepHook(no_step, named);
          const std::size_t before = OpenDescriptors();
          File out;
          out.Bind(path);
          out.Create();
          out.Write("new", 3);
          std::string outcome = "placed";
          try {
            out.Close();
          } catch (const FileError&) {
            outcome = platform::LastFailure().reason;
          }
          if (OpenDescriptors() != before) outcome += ", a descriptor left open";
          return outcome;
        },
        &why);
    if (!result) GTEST_SKIP() << why;
    EXPECT_EQ(*result, std::strerror(EPERM));
    EXPECT_EQ(Listing(shared), std::vector<std::string>{"name"});
    EXPECT_EQ(FileSize(path), File::kFreeAside);
  }
}

// A partial file kept by CloseQuietly takes the carried mode but not the
// carried times: an output that is not whole must not look as new as its
// input to make or rsync.
TEST(File, AKeptPartialFileHasTheTimeItWasWritten) {
  TempDir dir;
  platform::file_attributes attributes;
  attributes.mode = 0640;
  attributes.atime = attributes.mtime = {1000000000, 0};
  const timespec start = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }();
  File out;
  out.Bind(dir / "part");
  out.Create(0600);
  out.Carry(attributes);
  out.Write("part", 4);
  out.CloseQuietly();
  struct stat st;
  ASSERT_EQ(::stat((dir / "part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_GE(st.st_mtim.tv_sec, start.tv_sec - 1);
}

// A write by offset that fails reports the bytes that reached the file,
// none when its first write already fails: the partial output kept is
// what was written, never more. On a full tmpfs, by pwrite (no mapping).
TEST(File, AFailedWriteByOffsetReportsOnlyWhatReachedTheFile) {
  const struct {
    const char* what;
    std::size_t free;  // bytes left free on the disk before the write
  } cases[] = {{"the first write fails", 0}, {"a later write fails", 96 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // Fills the disk up to c.free bytes.
    {
      const bytes chunk(4096, 'f');
      const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(filler, 0);
      while (::write(filler, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
      }
      ::close(filler);
      ASSERT_EQ(::truncate((disk / "filler").c_str(), FileSize(disk / "filler") - static_cast<off_t>(c.free)), 0);
    }
    const bytes body = RandomBytes(256 << 10, 7);
    File out;
    out.Bind(disk / "out");
    out.Create();
    std::int32_t written = -1;
    EXPECT_THROW(out.WriteAt(body.data(), static_cast<std::int32_t>(body.size()), 0, &written), FileError);
    EXPECT_EQ(written, out.Size64());
    if (c.free == 0) {
      EXPECT_EQ(written, 0);
    } else {
      EXPECT_GT(written, 0);
    }
    out.Discard();
  }
}

// A mapping that cannot be made (the address space is used up) leaves the
// file at the size it had: a file sized to the whole would keep zeros
// where nothing was written.
TEST(File, AFailedMappingLeavesTheFileItsSize) {
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  std::string why;
  const auto result = testing_support::RunInChild(
      [&] {
        File out;
        out.Bind(disk / "out");
        out.Create();
        out.Write("head", 4);
        // Room for what the process holds now and little more.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream status("/proc/self/status");
        std::string line;
        std::int64_t size_kb = 0;
        while (std::getline(status, line)) {
          if (line.rfind("VmSize:", 0) == 0) size_kb = std::stoll(line.substr(7));
        }
        limit.rlim_cur = static_cast<rlim_t>(size_kb + (64 << 10)) << 10;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
        out.ReadyWrites(4, std::int64_t{1} << 30);
        const bool mapped = out.WritesMapped();
        const std::int64_t size = out.Size64();
        return std::string(mapped ? "mapped" : "not mapped") + ", size " + std::to_string(size);
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "not mapped, size 4");
}

}  // namespace
