// damage_test.cpp - changed and cut payloads found through the real unpack
// path, from what the header already says
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "tests/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::GeneratedText;
using testing_support::kExampleArchive;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kDamaged = "архив испорчен!";

// Every payload byte changed once, at 4,000 positions from a fixed seed, by
// a non-zero XOR: nearly all are reported. What is not can only be a change
// that keeps every count and the fill bits, such as two codes of one length
// swapped.
TEST(Damage, SingleByteChangesInATextArchiveAreReported) {
  TempDir dir;
  platform::RecordingToolkit toolkit;
  WriteFile(dir / "t.txt", GeneratedText(300 * 1000, 7));
  PackFile(dir / "t.txt");
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes archive = ReadFile(dir / "t!txt.hfn");
  const auto header = static_cast<std::size_t>(HeaderSize(archive[4]));
  ASSERT_GT(archive.size(), header + 100000);

  std::mt19937 random(2024);
  const int kChanges = 4000;
  int reported = 0;
  for (int i = 0; i < kChanges; ++i) {
    bytes changed = archive;
    const std::size_t at = header + random() % (archive.size() - header);
    changed[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
    WriteFile(dir / "c!txt.hfn", changed);
    toolkit.messages.clear();
    UnpackFile(dir / "c!txt.hfn");
    ASSERT_LE(toolkit.messages.size(), 1u);
    if (!toolkit.messages.empty()) {
      EXPECT_EQ(toolkit.messages[0], kDamaged);
      ++reported;
    }
  }
  const double share = 100.0 * reported / kChanges;
  std::printf("single-byte changes reported: %d of %d (%.2f%%)\n", reported, kChanges, share);
  RecordProperty("reported_percent", std::to_string(share));
  EXPECT_GE(share, 99.5);
}

// Hand-made archives whose headers pass but whose payloads do not match
// them.
TEST(Damage, HandMadeArchivesThatDoNotMatchTheirHeaders) {
  const struct {
    const char* what;
    bytes archive;
  } cases[] = {
      {"a fill bit 0",
       {
           0x03, 0x00, 0x00, 0x00,        // unpacked size 3
           0x00,                          // last: one entry
           0x7A, 0x03, 0x00, 0x00, 0x00,  // 0x7A three times, code 0
           0x1E,                          // 000 then fill bits 1111 0: the last is 0
       }},
      {"counts that differ from the table",
       {
           0x05, 0x00, 0x00, 0x00,        // unpacked size 5
           0x02,                          // last: three entries
           0x61, 0x03, 0x00, 0x00, 0x00,  // 0x61 three times, code 0
           0x62, 0x01, 0x00, 0x00, 0x00,  // 0x62 once, code 10
           0x63, 0x01, 0x00, 0x00, 0x00,  // 0x63 once, code 11
           0x1B,                          // 0 0 0 11 0 and fill 11: 0x61 four times
       }},
      {"codes that end before the fill bits",
       {
           0x05, 0x00, 0x00, 0x00,        // unpacked size 5
           0x02,                          // last: three entries
           0x61, 0x03, 0x00, 0x00, 0x00,  // 0x61 three times, code 0
           0x62, 0x01, 0x00, 0x00, 0x00,  // 0x62 once, code 10
           0x63, 0x01, 0x00, 0x00, 0x00,  // 0x63 once, code 11
           0x3F,                          // 0 0 11 11 11: five values but 0x63 three times
       }},
      {"a payload shorter than its codes",
       {
           0x09, 0x00, 0x00, 0x00,        // unpacked size 9: nine 1-bit codes, 2 bytes
           0x00,                          // last: one entry
           0x41, 0x09, 0x00, 0x00, 0x00,  // 0x41 nine times, code 0
           0x00,                          // only the first 8 codes
       }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "x!dat.hfn", c.archive);
    platform::RecordingToolkit toolkit;
    UnpackFile(dir / "x!dat.hfn");
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0], kDamaged);
    EXPECT_FALSE(in_file.IsOpen());
    EXPECT_FALSE(out_file.IsOpen());
  }
}

}  // namespace
