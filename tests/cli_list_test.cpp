// cli_list_test.cpp - hfn list: the table of what archives' headers say
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::EmptyFileArchive;
using testing_support::kExampleArchive;
using testing_support::run_result;
using testing_support::RunHfn;
using testing_support::RunHfnUnprivileged;
using testing_support::TempDir;
using testing_support::WriteFile;

// Seven files go through one run, so the test shows that a refused file costs its message and the
// exit status 1, but not the rows of the files after it. The rows keep the order of the arguments.
TEST(CliList, ListShowsWhatHeadersSay) {
  TempDir dir;
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  // The first four bytes are the unpacked size, low byte first. After the fifth byte each value
  // takes five more, itself and its count. That makes 4 + 1 + 5 bytes and one byte of codes: 11
  // packed for 3 unpacked, 366.7%.
  WriteFile(dir / "b.hfn", bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F});  // "zzz"
  WriteFile(dir / "empty.hfn", EmptyFileArchive());
  // The content is a good archive, but the name does not end in .hfn, so there is no name to
  // restore and its row ends in "-".
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  // Byte 6 is the low byte of the first value's count: it follows the size (0 to 3), byte 4 and
  // the value itself (5).
  bytes bad = kExampleArchive;
  bad[6] = 4;  // counts add up to 6, not 5
  WriteFile(dir / "bad.hfn", bad);
  WriteFile(dir / "short.hfn", bytes{5, 0, 0, 0, 2, 0x61});
  const run_result r = RunHfn(dir, {"list", "report!txt.hfn", "bad.hfn", "b.hfn", "missing.hfn", "empty.hfn",
                                    "short.hfn", "report.hfn.bak"});
  EXPECT_EQ(r.status, 1);
  // The ratio is packed over unpacked, 21 / 5 = 420.0%. The empty file has nothing to divide by,
  // so its ratio is "-".
  EXPECT_EQ(r.out,
            "      packed     unpacked    ratio  values  longest  check  name\n"
            "          21            5   420.0%       3        2      -  report.txt\n"
            "          11            3   366.7%       1        1      -  b\n"
            "        1285            0        -       0        0      -  empty\n"
            "          21            5   420.0%       3        2      -  -\n");
  EXPECT_EQ(r.err,
            "hfn: bad.hfn: архив испорчен!\n"
            "hfn: missing.hfn: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: short.hfn: архив испорчен!\n");

  // No row, no header: a file that is no archive gives its message alone.
  WriteFile(dir / "notes.txt", std::string("no archive"));
  const run_result none = RunHfn(dir, {"list", "notes.txt", "missing.hfn"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "hfn: notes.txt: архив испорчен!\n"
            "hfn: missing.hfn: ошибка доступа к файлу! (No such file or directory)\n");
}

TEST(CliList, ListAndTestOpenArchivesForReadingOnly) {
  TempDir dir;
  std::string why;
  // Mode bits do not stop root from writing, so the read-only file proves something only when hfn
  // runs without privileges.
  const auto outcome = RunHfnUnprivileged([&] {
    WriteFile(dir / "ro!txt.hfn", kExampleArchive);
    ::chmod((dir / "ro!txt.hfn").c_str(), 0444);
    const run_result listed = RunHfn(dir, {"list", "ro!txt.hfn"});
    const run_result tested = RunHfn(dir, {"test", "ro!txt.hfn"});
    return std::to_string(listed.status) + listed.err + std::to_string(tested.status) + tested.err;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  // Each status is followed by that run's messages, so "00" means two successes with nothing on
  // standard error.
  EXPECT_EQ(*outcome, "00");
}

// hfn list - lists the archive on standard input: its row, the name "-" (a
// stream has none to restore); a stream that is no archive is damaged.
TEST(CliList, ListReadsStandardInput) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  ASSERT_EQ(RunHfn(dir, {"pack", "-C", "report.txt"}).status, 0);
  // The checksum trailer makes this archive 37 bytes, 16 more than the plain 21, hence 740.0% in
  // the rows below.
  const bytes checked = testing_support::ReadFile(dir / "report!txt.hfn");
  const bytes text = testing_support::ToBytes("no archive");
  const std::string header = "      packed     unpacked    ratio  values  longest  check  name\n";
  const struct {
    const bytes* input;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {&kExampleArchive,
       {"list", "-"},
       0,
       header + "          21            5   420.0%       3        2      -  -\n",
       ""},
      {&checked,
       {"list", "report!txt.hfn", "-"},
       0,
       header + "          37            5   740.0%       3        2   XXH3  report.txt\n"
                "          37            5   740.0%       3        2   XXH3  -\n",
       ""},
      {&text,
       {"list", "-", "report!txt.hfn"},
       1,
       header + "          37            5   740.0%       3        2   XXH3  report.txt\n",
       "hfn: -: архив испорчен!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing_support::hfn_io io;
    io.input = c.input;
    io.tmpdir = dir / "tmp";
    // The cases share this folder; create_directory leaves one that is already there alone and
    // reports no error.
    std::filesystem::create_directory(io.tmpdir);
    const run_result r = RunHfn(dir, c.args, io);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(testing_support::Listing(io.tmpdir).empty()) << "the copy of standard input is gone";
  }
}

}  // namespace
