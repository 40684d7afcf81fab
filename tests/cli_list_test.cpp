// cli_list_test.cpp - hfn list: the table of what archives' headers say
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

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

TEST(CliList, ListShowsWhatHeadersSay) {
  TempDir dir;
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  WriteFile(dir / "b.hfn", bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F});  // "zzz"
  WriteFile(dir / "empty.hfn", EmptyFileArchive());
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  bytes bad = kExampleArchive;
  bad[6] = 4;  // counts add up to 6, not 5
  WriteFile(dir / "bad.hfn", bad);
  WriteFile(dir / "short.hfn", bytes{5, 0, 0, 0, 2, 0x61});
  const run_result r = RunHfn(dir, {"list", "report!txt.hfn", "bad.hfn", "b.hfn", "missing.hfn", "empty.hfn",
                                    "short.hfn", "report.hfn.bak"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "      packed     unpacked    ratio  values  longest  check  name\n"
            "          21            5   420.0%       3        2      -  report.txt\n"
            "          11            3   366.7%       1        1      -  b\n"
            "        1285            0        -       0        0      -  empty\n"
            "          21            5   420.0%       3        2      -  -\n");
  EXPECT_EQ(r.err,
            "hfn: bad.hfn: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n"
            "hfn: short.hfn: архив испорчен!\n");

  // No row, no header: a file that is no archive gives its message alone.
  WriteFile(dir / "notes.txt", std::string("no archive"));
  const run_result none = RunHfn(dir, {"list", "notes.txt", "missing.hfn"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "hfn: notes.txt: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n");
}

TEST(CliList, ListAndTestOpenArchivesForReadingOnly) {
  TempDir dir;
  std::string why;
  const auto outcome = RunHfnUnprivileged([&] {
    WriteFile(dir / "ro!txt.hfn", kExampleArchive);
    ::chmod((dir / "ro!txt.hfn").c_str(), 0444);
    const run_result listed = RunHfn(dir, {"list", "ro!txt.hfn"});
    const run_result tested = RunHfn(dir, {"test", "ro!txt.hfn"});
    return std::to_string(listed.status) + listed.err + std::to_string(tested.status) + tested.err;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  EXPECT_EQ(*outcome, "00");
}

}  // namespace
