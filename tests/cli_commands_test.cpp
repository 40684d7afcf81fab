// cli_commands_test.cpp - hfn pack and unpack over named files: outputs,
// messages with their reasons, verbose lines, the checksum option
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::hfn_io;
using testing_support::kExampleArchive;
using testing_support::kExampleChecksummed;
using testing_support::Listing;
using testing_support::RandomBytes;
using testing_support::SmallDisk;
using testing_support::ReadFile;
using testing_support::run_result;
using testing_support::RunHfn;
using testing_support::RunHfnUnprivileged;
using testing_support::SomeText;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WithTrailer;
using testing_support::WriteFile;

TEST(CliCommands, SuccessPrintsNothing) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleChecksummed);
  r = RunHfn(dir, {"unpack", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "report.txt new"), ToBytes("abaca"));
}

TEST(CliCommands, MessagesNameTheFileAndTheReason) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory(dir / "folder!txt.hfn");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.hfn").c_str(), 0644), 0);
  const std::string not_regular = "not a regular file; use - for standard input";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pack", "missing.txt"},
       "hfn: missing.txt: ошибка доступа к файлу! (No such file or directory)\n"
       "hfn: missing.txt: Ошибка создания архива\n"},
      {{"pack", "folder"},
       "hfn: folder: ошибка доступа к файлу! (Is a directory)\n"
       "hfn: folder: Ошибка создания архива\n"},
      {{"unpack", "missing!txt.hfn"}, "hfn: missing!txt.hfn: Ошибка распаковки файла (No such file or directory)\n"},
      {{"unpack", "folder!txt.hfn"}, "hfn: folder!txt.hfn: Ошибка распаковки файла (Is a directory)\n"},
      {{"pack", "fifo"},
       "hfn: fifo: ошибка доступа к файлу! (" + not_regular + ")\n"
       "hfn: fifo: Ошибка создания архива\n"},
      {{"pack", "/dev/null"},
       "hfn: /dev/null: ошибка доступа к файлу! (" + not_regular + ")\n"
       "hfn: /dev/null: Ошибка создания архива\n"},
      {{"unpack", "fifo.hfn"}, "hfn: fifo.hfn: Ошибка распаковки файла (" + not_regular + ")\n"},
      {{"test", "fifo.hfn"}, "hfn: fifo.hfn: Ошибка распаковки файла (" + not_regular + ")\n"},
      {{"list", "fifo.hfn"}, "hfn: fifo.hfn: ошибка доступа к файлу! (" + not_regular + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const run_result r = RunHfn(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliCommands, FileOf2GiBIsRefusedWithTheReason) {
  TempDir dir;
  const int fd = ::open((dir / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const bool sized = ::ftruncate(fd, off_t{1} << 31) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "the temporary folder cannot hold a sparse file of 2 GiB";
  const run_result r = RunHfn(dir, {"pack", "huge.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hfn: huge.bin: ошибка доступа к файлу! (File too large)\n"
            "hfn: huge.bin: Ошибка создания архива\n");
  EXPECT_FALSE(Exists(dir / "huge!bin.hfn"));
}

TEST(CliCommands, MessagesGiveTheReasonForFilesThatMayNotBeReadOrWritten) {
  TempDir dir;
  std::string why;
  const auto outcome = RunHfnUnprivileged([&] {
    WriteFile(dir / "wo.txt", std::string("abaca"));
    ::chmod((dir / "wo.txt").c_str(), 0200);
    std::string seen = RunHfn(dir, {"pack", "wo.txt"}).err;
    // The archive may be read, but its folder takes no new file.
    std::filesystem::create_directory(dir / "locked");
    WriteFile(dir / "locked/a!txt.hfn", kExampleArchive);
    ::chmod((dir / "locked").c_str(), 0555);
    seen += RunHfn(dir, {"unpack", "locked/a!txt.hfn"}).err;
    ::chmod((dir / "locked").c_str(), 0755);
    return seen;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome,
            "hfn: wo.txt: ошибка доступа к файлу! (Permission denied)\n"
            "hfn: wo.txt: Ошибка создания архива\n"
            "hfn: locked/a!txt.hfn: Ошибка распаковки файла (locked/a.txt new: Permission denied)\n");
}

// The command line only reads its inputs: a file of another owner that may
// only be read is packed, and a read-only archive unpacked, into a file and
// to standard output (the window refuses both, asking for write access).
TEST(CliCommands, FilesThatMayOnlyBeReadArePackedAndUnpacked) {
  TempDir dir;
  WriteFile(dir / "ro.txt", std::string("abaca"));
  WriteFile(dir / "ro!txt.hfn", kExampleArchive);
  ::chmod((dir / "ro.txt").c_str(), 0444);
  ::chmod((dir / "ro!txt.hfn").c_str(), 0444);
  std::string why;
  const auto outcome = RunHfnUnprivileged([&] {
    // As the unprivileged user, who owns neither file.
    if (::access((dir / "ro.txt").c_str(), W_OK) == 0) return std::string("ro.txt may be written");
    std::string seen;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"pack", "-o", "packed.hfn", "ro.txt"},
             {"pack", "-c", "ro.txt"},
             {"unpack", "ro!txt.hfn"},
             {"unpack", "-c", "ro!txt.hfn"}}) {
      const run_result r = RunHfn(dir, args);
      seen += std::to_string(r.status) + " " + r.err + "[" + r.out + "]\n";
    }
    return seen;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  const std::string archive(kExampleChecksummed.begin(), kExampleChecksummed.end());
  EXPECT_EQ(*outcome, "0 []\n0 [" + archive + "]\n0 []\n0 [abaca]\n");
  EXPECT_EQ(ReadFile(dir / "packed.hfn"), kExampleChecksummed);
  EXPECT_EQ(ReadFile(dir / "ro.txt new"), ToBytes("abaca"));
}

// An output the user may not write (the archive of a read-only file takes
// its mode 0444) is replaced only with -f, renamed over where the folder
// allows it; without -f the refusal's reason names -f and the output stays.
TEST(CliCommands, ForceReplacesAnOutputThatMayNotBeWritten) {
  TempDir dir;
  std::string why;
  const auto outcome = RunHfnUnprivileged(
      [&] {
        WriteFile(dir / "ro.txt", std::string("abaca"));
        ::chmod((dir / "ro.txt").c_str(), 0444);
        std::string seen;
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"pack", "ro.txt"},  // the first archive, of mode 0444
                                                   {"pack", "ro.txt"},
                                                   {"pack", "-f", "ro.txt"},
                                                   {"unpack", "ro!txt.hfn"},  // "ro.txt new", of mode 0444
                                                   {"unpack", "ro!txt.hfn"},
                                                   {"unpack", "--force", "ro!txt.hfn"}}) {
          // The output's file before and after the run: a new one when replaced.
          const std::string output = dir / (args[0] == "pack" ? "ro!txt.hfn" : "ro.txt new");
          struct stat before {};
          const bool stood = ::stat(output.c_str(), &before) == 0;
          if (stood && ::access(output.c_str(), W_OK) == 0) return std::string("the output may be written");
          const run_result r = RunHfn(dir, args);
          struct stat after {};
          ::stat(output.c_str(), &after);
          const char* what = !stood ? " made " : after.st_ino == before.st_ino ? " kept " : " replaced ";
          seen += std::to_string(r.status) + what + r.err;
        }
        return seen;
      },
      &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome,
            "0 made "
            "1 kept hfn: ro.txt: Ошибка создания архива (ro!txt.hfn: Permission denied; -f replaces it)\n"
            "0 replaced "
            "0 made "
            "1 kept hfn: ro!txt.hfn: Ошибка распаковки файла (ro.txt new: Permission denied; -f replaces it)\n"
            "0 replaced ");
  EXPECT_EQ(ReadFile(dir / "ro!txt.hfn"), kExampleChecksummed);
  EXPECT_EQ(ReadFile(dir / "ro.txt new"), ToBytes("abaca"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "ro.txt new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"ro!txt.hfn", "ro.txt", "ro.txt new"}));
}

// --sync flushes each output before it is named and its folder after: the
// outputs are those of a run without it, on a disk and on tmpfs, over a
// free name and over an older output.
TEST(CliCommands, SyncGivesTheSameOutputs) {
  testing_support::SmallDisk disk("1m");
  TempDir dir;
  std::vector<std::string> folders{dir.path()};
  if (disk.mounted()) folders.push_back(disk.path());
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    WriteFile(folder + "/report.txt", std::string("abaca"));
    for (int round = 0; round < 2; ++round) {  // the second replaces the first
      const run_result packed = RunHfn(folder, {"pack", "--sync", "report.txt"});
      EXPECT_EQ(packed.status, 0);
      EXPECT_EQ(packed.err, "");
      EXPECT_EQ(ReadFile(folder + "/report!txt.hfn"), kExampleChecksummed);
      const run_result unpacked = RunHfn(folder, {"unpack", "--synchronous", "report!txt.hfn"});
      EXPECT_EQ(unpacked.status, 0);
      EXPECT_EQ(unpacked.err, "");
      EXPECT_EQ(ReadFile(folder + "/report.txt new"), ToBytes("abaca"));
    }
    EXPECT_EQ(Listing(folder), (std::vector<std::string>{"report!txt.hfn", "report.txt", "report.txt new"}));
  }
}

TEST(CliCommands, EveryFileIsTriedAndAnyFailureGivesStatus1) {
  TempDir dir;
  WriteFile(dir / "a.txt", std::string("abaca"));
  WriteFile(dir / "b", std::string("zzz"));
  run_result r = RunHfn(dir, {"pack", "a.txt", "missing.txt", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: missing.txt: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: missing.txt: Ошибка создания архива\n");
  EXPECT_EQ(ReadFile(dir / "a!txt.hfn"), kExampleChecksummed);
  EXPECT_EQ(ReadFile(dir / "b.hfn"), WithTrailer({3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}, ToBytes("zzz")));

  // A misnamed archive in the middle is reported, and the next one unpacked.
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  WriteFile(dir / ".hfn", kExampleArchive);
  r = RunHfn(dir, {"unpack", "a!txt.hfn", "report.hfn.bak", ".hfn", "b.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: report.hfn.bak: Неправильное имя архива,\nоно должно заканчиваться на \".hfn\"\n"
            "hfn: .hfn: Неправильное имя архива\n");
  EXPECT_EQ(ReadFile(dir / "a.txt new"), ToBytes("abaca"));
  EXPECT_EQ(ReadFile(dir / "b new"), ToBytes("zzz"));
  EXPECT_FALSE(Exists(dir / " new"));
}

TEST(CliCommands, UnpackFailuresEachGiveTheirMessage) {
  const struct {
    const char* what;
    std::string file;
    bytes content;
    std::string err;
  } cases[] = {
      {"damaged header", "bad.hfn", {0x05, 0x00, 0x00}, "hfn: bad.hfn: архив испорчен!\n"},
      {"cut payload", "cut.hfn", bytes(kExampleArchive.begin(), kExampleArchive.end() - 1),
       "hfn: cut.hfn: архив испорчен!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / c.file, c.content);
    const run_result r = RunHfn(dir, {"unpack", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliCommands, VerboseLinesAndQuiet) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "-v", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("hfn: report.txt -> report!txt.hfn: 5 -> 37 bytes, ratio 740.0%, ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  r = RunHfn(dir, {"unpack", "--verbose", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("hfn: report!txt.hfn -> report.txt new: 37 -> 5 bytes, ratio 740.0%, ", 0), 0u) << r.err;
  r = RunHfn(dir, {"test", "-v", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("hfn: report!txt.hfn: sound, 37 bytes, ", 0), 0u) << r.err;
  const bytes text = ToBytes("abaca");
  hfn_io from_pipe;
  from_pipe.input = &text;
  r = RunHfn(dir, {"pack", "-v", "--no-checksum", "-", "-o", "piped.hfn"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("hfn: - -> piped.hfn: 5 -> 21 bytes, ratio 420.0%, ", 0), 0u) << r.err;
  r = RunHfn(dir, {"pack", "-vq", "report.txt", "missing"});
  EXPECT_EQ(r.status, 1);
  // Quiet keeps the failures.
  EXPECT_EQ(r.err,
            "hfn: missing: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: missing: Ошибка создания архива\n");
}

// Two runs writing one name: each puts a whole archive in place, and the
// name ends with one of them, never a mix.
TEST(CliCommands, TwoPacksOntoOneNameLeaveOneWholeArchive) {
  TempDir dir;
  WriteFile(dir / "a.txt", SomeText(3 << 20));
  bytes b = SomeText(2 << 20);
  std::reverse(b.begin(), b.end());
  WriteFile(dir / "b.txt", b);
  ASSERT_EQ(RunHfn(dir, {"pack", "a.txt", "b.txt"}).status, 0);
  const bytes a_archive = ReadFile(dir / "a!txt.hfn");
  const bytes b_archive = ReadFile(dir / "b!txt.hfn");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<testing_support::HfnProcess> runs[2];
    const char* inputs[2] = {"a.txt", "b.txt"};
    for (int k = 0; k < 2; ++k) {
      runs[k] = std::make_unique<testing_support::HfnProcess>(
          dir.path(), std::vector<std::string>{"pack", "-o", "same.hfn", inputs[k]});
    }
    for (auto& run : runs) EXPECT_EQ(run->Wait().status, 0);
    const bytes same = ReadFile(dir / "same.hfn");
    EXPECT_TRUE(same == a_archive || same == b_archive);
  }
  for (const std::string& name : Listing(dir.path())) EXPECT_NE(name.rfind(".hfn-", 0), 0u) << name;
}

// A file whose size the system does not know before it is read (/proc) is
// refused with the reason, and no archive is made.
TEST(CliCommands, FileOfUnknownSizeIsRefusedWithTheReason) {
  TempDir dir;
  const run_result r = RunHfn(dir, {"pack", "-o", "version.hfn", "/proc/version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hfn: /proc/version: ошибка доступа к файлу! (its size is not known before it is read; pack a copy of it)\n"
            "hfn: /proc/version: Ошибка создания архива\n");
  EXPECT_FALSE(Exists(dir / "version.hfn"));
}

TEST(CliCommands, OutputOptionNamesTheOutput) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  std::filesystem::create_directory(dir / "sub");
  run_result r = RunHfn(dir, {"pack", "-o", "sub/packed", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "sub/packed"), kExampleChecksummed);
  EXPECT_FALSE(Exists(dir / "report!txt.hfn"));
  r = RunHfn(dir, {"unpack", "--output=sub/restored", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 1);  // the name still has to end in ".hfn"
  WriteFile(dir / "sub/packed.hfn", kExampleArchive);
  r = RunHfn(dir, {"unpack", "--output=sub/restored", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "sub/restored"), ToBytes("abaca"));
  EXPECT_FALSE(Exists(dir / "sub/packed new"));

  // Never the input itself, directly or through a link.
  std::filesystem::create_symlink("report.txt", dir / "to-input");
  for (const char* output : {"report.txt", "to-input"}) {
    SCOPED_TRACE(output);
    r = RunHfn(dir, {"pack", "-o", output, "report.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hfn: report.txt: Ошибка создания архива (the output is the input)\n");
    EXPECT_EQ(ReadFile(dir / "report.txt"), ToBytes("abaca"));
  }
  r = RunHfn(dir, {"unpack", "-o", "sub/packed.hfn", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: sub/packed.hfn: Ошибка распаковки файла (the output is the input)\n");
  EXPECT_EQ(ReadFile(dir / "sub/packed.hfn"), kExampleArchive);
  // Never through a link: the link is replaced, its target stays.
  WriteFile(dir / "target", std::string("keep me"));
  std::filesystem::create_symlink("target", dir / "link.hfn");
  std::filesystem::create_symlink("target", dir / "link.txt");
  r = RunHfn(dir, {"pack", "-o", "link.hfn", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = RunHfn(dir, {"unpack", "-o", "link.txt", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "target"), ToBytes("keep me"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.hfn"));
  EXPECT_EQ(ReadFile(dir / "link.hfn"), kExampleChecksummed);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(ReadFile(dir / "link.txt"), ToBytes("abaca"));
}

// Archives end in a trailer with the hash of the packed bytes unless
// --no-checksum asks for the plain layout (-C is accepted, as the
// default): list shows it, unpack and test check it, from a file and from
// a pipe alike.
TEST(CliCommands, ArchivesEndInATrailerThatIsCheckedUnlessAskedNot) {
  TempDir dir;
  const bytes text = SomeText(300000);
  WriteFile(dir / "text.txt", text);
  WriteFile(dir / "report.txt", std::string("abaca"));
  ASSERT_EQ(RunHfn(dir, {"pack", "--no-checksum", "report.txt"}).status, 0);
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
  ASSERT_EQ(RunHfn(dir, {"pack", "--no-checksum", "text.txt"}).status, 0);
  const bytes plain = ReadFile(dir / "text!txt.hfn");
  EXPECT_EQ(RunHfn(dir, {"list", "text!txt.hfn"}).out.find("XXH3"), std::string::npos);
  for (const char* option : {"-C", "--checksum", "-q"}) {
    SCOPED_TRACE(option);
    const run_result r = RunHfn(dir, {"pack", option, "text.txt", "report.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bytes with = ReadFile(dir / "text!txt.hfn");
    ASSERT_EQ(with.size(), plain.size() + 16);
    EXPECT_TRUE(bytes(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(plain.size())) == plain);
    EXPECT_EQ(std::string(with.begin() + static_cast<std::ptrdiff_t>(plain.size()),
                          with.begin() + static_cast<std::ptrdiff_t>(plain.size()) + 4),
              "XXH3");
  }
  run_result r = RunHfn(dir, {"list", "report!txt.hfn"});
  EXPECT_EQ(r.out,
            "      packed     unpacked    ratio  values  longest  check  name\n"
            "          37            5   740.0%       3        2   XXH3  report.txt\n");
  const bytes archive = ReadFile(dir / "text!txt.hfn");
  hfn_io from_pipe;
  from_pipe.input = &archive;
  from_pipe.out = hfn_io::out_kind::pipe;
  EXPECT_EQ(RunHfn(dir, {"test", "text!txt.hfn"}).status, 0);
  r = RunHfn(dir, {"unpack", "-c", "-"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ToBytes(r.out) == text);

  // Two byte values of the header swapped: every other check passes.
  bytes swapped = archive;
  std::swap(swapped[5], swapped[10]);
  WriteFile(dir / "swapped!txt.hfn", swapped);
  r = RunHfn(dir, {"test", "swapped!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: swapped!txt.hfn: архив испорчен!\n");
  r = RunHfn(dir, {"unpack", "swapped!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: swapped!txt.hfn: архив испорчен!\n");
  from_pipe.input = &swapped;
  r = RunHfn(dir, {"unpack", "-c", "-"}, from_pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: -: архив испорчен!\n");
  // Without its trailer the same change goes unseen.
  WriteFile(dir / "swapped!txt.hfn", bytes(swapped.begin(), swapped.end() - 16));
  EXPECT_EQ(RunHfn(dir, {"test", "swapped!txt.hfn"}).status, 0);

  // Packing standard input hashes its copy.
  const bytes abaca = ToBytes("abaca");
  from_pipe.input = &abaca;
  r = RunHfn(dir, {"pack", "-C", "-"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ToBytes(r.out) == ReadFile(dir / "report!txt.hfn"));

  for (const char* command : {"unpack", "test", "list"}) {
    for (const char* option : {"-C", "--no-checksum"}) {
      SCOPED_TRACE(std::string(command) + " " + option);
      r = RunHfn(dir, {command, option, "report!txt.hfn"});
      EXPECT_EQ(r.status, 2);
    }
  }
}

// As gzip and zstd: a failed file leaves no output where nothing stood, and
// what stood there stays; -c has streamed what could be decoded, for
// salvaging.
TEST(CliCommands, FailureLeavesNoOutputWhereNothingStood) {
  TempDir dir;
  const bytes text = SomeText(200000);
  WriteFile(dir / "text.txt", text);
  ASSERT_EQ(RunHfn(dir, {"pack", "--no-checksum", "text.txt"}).status, 0);
  const bytes plain = ReadFile(dir / "text!txt.hfn");
  const bytes plain_cut(plain.begin(), plain.end() - 1000);
  const struct {
    const char* what;
    std::string archive;  // written with content, then unpacked
    bytes content;
  } cases[] = {
      {"a plain archive cut in its payload", "cut!txt.hfn", plain_cut},
      {"an archive cut in its header", "head!txt.hfn", bytes(plain.begin(), plain.begin() + 7)},
      {"a header no archive has", "bad!txt.hfn", testing_support::ArchiveBytes(6, {{0x61, 3}, {0x62, 1}}, {0x4D})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / c.archive, c.content);
    const run_result r = RunHfn(dir, {"unpack", c.archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hfn: " + c.archive + ": архив испорчен!\n");
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{c.archive, "text!txt.hfn", "text.txt"}));
    std::filesystem::remove(dir / c.archive);
  }
  // The cut archive's decoded bytes go to standard output with -c: the
  // start of the file, never more.
  WriteFile(dir / "cut!txt.hfn", plain_cut);
  hfn_io to_pipe;
  to_pipe.out = hfn_io::out_kind::pipe;
  const run_result salvaged = RunHfn(dir, {"unpack", "-c", "cut!txt.hfn"}, to_pipe);
  EXPECT_EQ(salvaged.status, 1);
  EXPECT_EQ(salvaged.err, "hfn: cut!txt.hfn: архив испорчен!\n");
  EXPECT_GT(salvaged.out.size(), text.size() / 2);
  EXPECT_LT(salvaged.out.size(), text.size());
  EXPECT_TRUE(std::equal(salvaged.out.begin(), salvaged.out.end(), text.begin()));
}

// A full file system, a real small tmpfs: packing and unpacking onto it
// fail and leave nothing new; an older output at the name stays whole.
TEST(CliCommands, FullFileSystemLeavesNothing) {
  SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // 160 KB that do not compress: input and archive do not both fit.
  const bytes input = RandomBytes(160 * 1024, 1);
  WriteFile(disk / "data.bin", input);
  run_result r = RunHfn(disk.path(), {"pack", "data.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: data.bin: Ошибка создания архива (data!bin.hfn: No space left on device)\n");
  EXPECT_EQ(Listing(disk.path()), std::vector<std::string>{"data.bin"});
  WriteFile(disk / "data!bin.hfn", std::string("an older archive"));
  EXPECT_EQ(RunHfn(disk.path(), {"pack", "data.bin"}).status, 1);
  EXPECT_EQ(ReadFile(disk / "data!bin.hfn"), ToBytes("an older archive"));

  // The archive packed elsewhere, unpacked onto the full disk.
  TempDir dir;
  WriteFile(dir / "data.bin", input);
  ASSERT_EQ(RunHfn(dir, {"pack", "data.bin"}).status, 0);
  std::filesystem::remove(disk / "data!bin.hfn");
  std::filesystem::remove(disk / "data.bin");
  std::filesystem::copy_file(dir / "data!bin.hfn", disk / "data!bin.hfn");
  r = RunHfn(disk.path(), {"unpack", "data!bin.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: data!bin.hfn: архив испорчен! (data.bin new: No space left on device)\n");
  EXPECT_EQ(Listing(disk.path()), std::vector<std::string>{"data!bin.hfn"});
}

// Damage that a checksummed archive once let through: each is found by
// test, unpack (which leaves nothing) and list alike.
TEST(CliCommands, DamageAroundTheTrailerIsFoundByEveryCommand) {
  TempDir dir;
  // Three values of distinct counts: a header entry may be lowered or
  // renamed and stay one that an archive can have.
  std::string three;
  for (int k = 0; k < 3000; ++k) three += k % 6 < 3 ? 'a' : k % 6 < 5 ? 'b' : 'c';
  WriteFile(dir / "three.txt", three);
  WriteFile(dir / "text.txt", SomeText(200000));
  // Every byte value equally often: every code 8 bits, so two payload bytes
  // swapped keep every count.
  bytes flat;
  for (int k = 0; k < 256 * 64; ++k) flat.push_back(static_cast<std::uint8_t>(k * 7));
  WriteFile(dir / "flat.bin", flat);
  ASSERT_EQ(RunHfn(dir, {"pack", "three.txt", "text.txt", "flat.bin"}).status, 0);
  const bytes three_archive = ReadFile(dir / "three!txt.hfn");
  const bytes text_archive = ReadFile(dir / "text!txt.hfn");
  const bytes flat_archive = ReadFile(dir / "flat!bin.hfn");
  const std::size_t trailer = three_archive.size() - 16;
  bytes lowered = three_archive;
  lowered[0] -= 1;                                       // the size, 3000
  lowered[5 + 5 * static_cast<std::size_t>(lowered[4]) + 1] -= 1;  // the smallest count, 500
  bytes appended = flat_archive;
  std::swap(appended[1285], appended[1286]);
  appended.push_back(0x00);
  bytes tag_flipped = three_archive;
  tag_flipped[trailer] ^= 0x01;
  tag_flipped[5] ^= 0x04;  // 'a' becomes 'e', a value the table lacks
  bytes size_flipped = three_archive;
  size_flipped[trailer + 4] ^= 0x01;
  size_flipped[5] ^= 0x04;
  bytes lost = text_archive;
  lost.erase(lost.begin() + static_cast<long>(lost.size() / 2), lost.begin() + static_cast<long>(lost.size() / 2) + 512);
  ASSERT_NE(flat_archive[1285], flat_archive[1286]);
  const struct {
    const char* what;
    const bytes& archive;
  } cases[] = {
      {"size and one count lowered", lowered},
      {"a byte after the trailer of a changed payload", appended},
      {"a bit of the tag and of a header byte value", tag_flipped},
      {"a bit of the trailer's size and of a header byte value", size_flipped},
      {"512 bytes lost in the middle of the payload", lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "x!txt.hfn", c.archive);
    for (const char* command : {"test", "unpack", "list"}) {
      SCOPED_TRACE(command);
      const run_result r = RunHfn(dir, {command, "x!txt.hfn"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "hfn: x!txt.hfn: архив испорчен!\n");
      EXPECT_FALSE(Exists(dir / "x.txt new"));
    }
  }
}

// hfn pack * beside the archives it made: a name ending in ".hfn" is taken
// for an archive and skipped with a note, which is no failure; the other
// files are packed. -f packs it too, and -q keeps the note back.
TEST(CliCommands, PackSkipsNamesEndingInHfnUnlessForced) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  ASSERT_EQ(RunHfn(dir, {"pack", "report.txt"}).status, 0);
  const std::string note = "hfn: report!txt.hfn: already ends in \".hfn\" -- not packed (-f packs it)\n";
  // As the shell expands *: the archive first.
  run_result r = RunHfn(dir, {"pack", "report!txt.hfn", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, note);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"report!txt.hfn", "report.txt"}));
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleChecksummed);
  r = RunHfn(dir, {"pack", "-q", "-c", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Only the exact ending, as unpacking reads it.
  for (const char* name : {"upper.HFN", "report.hfn.bak", "hfn", "x.hfnx"}) {
    SCOPED_TRACE(name);
    WriteFile(dir / name, std::string("abaca"));
    r = RunHfn(dir, {"pack", "-c", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ToBytes(r.out), kExampleChecksummed);
  }

  for (const char* force : {"-f", "--force"}) {
    SCOPED_TRACE(force);
    r = RunHfn(dir, {"pack", force, "report!txt.hfn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(RunHfn(dir, {"unpack", "-c", "report!txt!hfn.hfn"}).out,
              std::string(kExampleChecksummed.begin(), kExampleChecksummed.end()));
  }
}

}  // namespace
