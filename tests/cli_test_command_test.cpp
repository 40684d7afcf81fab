// cli_test_command_test.cpp - hfn test: every check of an archive, nothing
// written
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::kExampleArchive;
using testing_support::Listing;
using testing_support::run_result;
using testing_support::RunHfn;
using testing_support::TempDir;
using testing_support::WriteFile;

// Runs hfn test in a fresh temporary directory and compares its exit status, both output streams
// and the directory listing with what is expected. The listing is first taken once the inputs are
// in place, so a file the command left behind would show up in the second one. Sound archives give
// status 0 and silence, while a damaged one gives status 1 and a line on standard error.
TEST(CliTestCommand, TestChecksArchivesAndWritesNothing) {
  TempDir dir;
  WriteFile(dir / "sound!txt.hfn", kExampleArchive);
  WriteFile(dir / "sound.hfn.bak", kExampleArchive);
  WriteFile(dir / "cut!txt.hfn", bytes(kExampleArchive.begin(), kExampleArchive.end() - 1));
  bytes header_changed = kExampleArchive;
  header_changed[6] = 4;  // 0x61 four times: the counts no longer add up to the size
  WriteFile(dir / "header!txt.hfn", header_changed);
  const std::vector<std::string> before = Listing(dir.path());

  run_result r = RunHfn(dir, {"test", "sound!txt.hfn", "sound.hfn.bak"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The bad archives stand around a sound one: a failure must not stop the run, the sound file
  // adds no line, and the errors keep the order of the arguments.
  r = RunHfn(dir, {"test", "cut!txt.hfn", "sound!txt.hfn", "header!txt.hfn", "missing.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: cut!txt.hfn: архив испорчен!\n"
            "hfn: header!txt.hfn: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n");
  EXPECT_EQ(Listing(dir.path()), before);
}

// Both headers stay intact here, so the damage shows up only when the payload is decoded.
TEST(CliTestCommand, TestFindsAChangedPayload) {
  TempDir dir;
  bytes fill_bit = kExampleArchive;
  fill_bit.back() = 0x4C;  // 0 10 0 11 0, then a fill bit of 0
  WriteFile(dir / "fill!txt.hfn", fill_bit);
  bytes counts = kExampleArchive;
  // The last bit is still 1, as a fill bit must be, but these five codes take 6 bits where the
  // table asks for 3 * 1 + 1 * 2 + 1 * 2 = 7.
  counts.back() = 0x0D;  // 0 0 0 0 11: four 0x61 and one 0x63, not 3, 1, 1
  WriteFile(dir / "counts!txt.hfn", counts);
  const std::vector<std::string> before = Listing(dir.path());
  const run_result r = RunHfn(dir, {"test", "fill!txt.hfn", "counts!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hfn: fill!txt.hfn: архив испорчен!\nhfn: counts!txt.hfn: архив испорчен!\n");
  EXPECT_EQ(Listing(dir.path()), before);
}


// hfn test - checks the archive on standard input as unpack - reads it,
// checksum included, and writes nothing.
TEST(CliTestCommand, TestReadsStandardInput) {
  TempDir dir;
  const bytes text = testing_support::SomeText(300000);
  WriteFile(dir / "text.txt", text);
  ASSERT_EQ(RunHfn(dir, {"pack", "-C", "text.txt"}).status, 0);
  const bytes archive = testing_support::ReadFile(dir / "text!txt.hfn");
  bytes swapped = archive;
  // Table entries are five bytes long and start at offset 5, so this swaps the byte values of the
  // first two and leaves their counts and the payload alone.
  std::swap(swapped[5], swapped[10]);  // only the checksum can tell
  const bytes cut(archive.begin(), archive.end() - 100);
  const std::vector<std::string> before = Listing(dir.path());
  const struct {
    const char* what;
    // Points at the vectors above, which must outlive the table.
    const bytes* input;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"sound", &archive, {"test", "-"}, 0, ""},
      {"sound, with a file", &archive, {"test", "text!txt.hfn", "-"}, 0, ""},
      {"the example", &kExampleArchive, {"test", "-"}, 0, ""},
      {"two byte values swapped", &swapped, {"test", "-"}, 1, "hfn: -: архив испорчен!\n"},
      {"cut", &cut, {"test", "-", "text!txt.hfn"}, 1, "hfn: -: архив испорчен!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::hfn_io io;
    io.input = c.input;
    io.tmpdir = dir / "tmp";  // never made: nothing may be kept there
    const run_result r = RunHfn(dir, c.args, io);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Compared after each case, so a leftover is blamed on the run that made it.
    EXPECT_EQ(Listing(dir.path()), before);
  }
}

}  // namespace
