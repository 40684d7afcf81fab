// front_end_test.cpp - the engine's face for front ends: an archive's
// description and the derived names
#include "engine/archive/front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::TempDir;
using testing_support::WriteFile;

// A description in one line: packed, unpacked, values, longest, check and
// the restored name, its folder left out.
std::string Described(const archive_description& d, const std::string& folder) {
  std::string restored = d.restored;
  // The prefix is removed only at the very start of the name, so folder "d" turns "d/report.txt"
  // into "report.txt". An empty name stays empty and shows as [].
  if (restored.rfind(folder + "/", 0) == 0) restored.erase(0, folder.size() + 1);
  return std::to_string(d.packed) + " " + std::to_string(d.unpacked) + " " + std::to_string(d.values) + " " +
         std::to_string(d.longest) + " " + (d.checksum ? "XXH3" : "-") + " [" + restored + "]";
}

TEST(FrontEnd, DescribeArchiveReadsTheHeaderAndTheTrailerOnly) {
  TempDir dir;
  bytes checked;
  {
    // This toolkit lives only for the block, so it is gone before each case below sets up its own.
    platform::RecordingToolkit quiet;
    WriteFile(dir / "abaca.txt", std::string("abaca"));
    SetPackChecksum(true);
    PackFile(dir / "abaca.txt");
    // The setting outlasts the call, so it is put back to false for whatever packs next.
    SetPackChecksum(false);
    checked = testing_support::ReadFile(dir / "abaca!txt.hfn");
    // The trailer adds 16 bytes to the 21 of the plain archive, the 37 expected below.
    ASSERT_EQ(checked.size(), testing_support::kExampleArchive.size() + 16);
  }
  bytes payload_changed = testing_support::kExampleArchive;
  payload_changed.back() ^= 0x40;  // a description does not decode the payload
  // The worked example reads as 21 bytes packed, 5 unpacked, 3 values and a longest code of 2
  // bits. The empty file lists 256 entries, yet counts 0 values because all their counts are 0.
  const struct {
    const char* name;
    bytes content;
    const char* described;  // "" when refused
    std::vector<std::string> messages;
  } cases[] = {
      {"report!txt.hfn", testing_support::kExampleArchive, "21 5 3 2 - [report.txt]", {}},
      {"checked!txt.hfn", checked, "37 5 3 2 XXH3 [checked.txt]", {}},
      {"zzz.hfn", {3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}, "11 3 1 1 - [zzz]", {}},
      {"empty.hfn", testing_support::EmptyFileArchive(), "1285 0 0 0 - [empty]", {}},
      // A name unpacking refuses is no failure here, and shows nothing.
      {"changed.bak", payload_changed, "21 5 3 2 - []", {}},
      {"short.hfn", {5, 0, 0, 0, 2, 0x61}, "", {kArchiveDamaged}},
      {"cut-trailer.hfn", bytes(checked.begin(), checked.end() - 1), "", {kArchiveDamaged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.name, c.content);
    platform::RecordingToolkit toolkit;
    archive_description d;
    // An empty expectation stands for a refusal, so its first character also gives the result
    // expected of the call.
    EXPECT_EQ(DescribeArchive(dir / c.name, d), *c.described != '\0');
    if (*c.described != '\0') {
      EXPECT_EQ(Described(d, dir.path()), c.described);
    }
    EXPECT_EQ(toolkit.messages, c.messages);
    EXPECT_EQ(toolkit.terminate_requests, 0);
    // The cells must be fresh after a refusal as well as after a success.
    EXPECT_TRUE(testing_support::CellsAreFresh());
  }
  platform::RecordingToolkit toolkit;
  archive_description d;
  EXPECT_FALSE(DescribeArchive(dir / "missing.hfn", d));
  // A file that cannot be opened gives the access message, not the one for a damaged archive.
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{kFileAccessError});
}

TEST(FrontEnd, NamesAreThoseTheOperationsDerive) {
  // Only the dot of the file name becomes "!"; the one in the folder d.x stays.
  EXPECT_EQ(ArchivePathOf("d.x/report.txt"), "d.x/report!txt.hfn");
  // The path unpacking writes to ends in " new", which the restored name in a description lacks.
  EXPECT_EQ(UnpackedPathOf("d/report!txt.hfn"), "d/report.txt new");
  platform::RecordingToolkit toolkit;
  // A refused name gives an empty path and exactly one message.
  EXPECT_EQ(UnpackedPathOf("report.hfn.bak"), "");
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{kNameMustEndInHfn});
  // The match is on the exact ending, case and dot included: ".hfn" alone passes, while "hfn" and
  // the empty name, both shorter than the extension, must give false.
  const struct {
    const char* name;
    bool archive;
  } cases[] = {{"a.hfn", true},  {".hfn", true},       {"a!txt.hfn", true}, {"hfn", false},
               {"a.HFN", false}, {"a.hfn.bak", false}, {"a.hfnx", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(EndsInArchiveExtension(c.name), c.archive) << c.name;
}

}  // namespace
