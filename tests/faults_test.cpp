// faults_test.cpp - packing and unpacking when the world misbehaves: a full
// disk, an input that changes between the passes, inputs that are not files,
// and the engine's state after every kind of failure
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/passes/count.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::ArchiveBytes;
using testing_support::bytes;
using testing_support::CellsAreFresh;
using testing_support::Exists;
using testing_support::kExampleArchive;
using testing_support::PackChangedAfterCount;
using testing_support::RandomBytes;
using testing_support::SmallDisk;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;
using testing_support::messages;

// A text-like input with a few dozen byte values and some binary.
bytes SampleInput() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  bytes out(text.begin(), text.end());
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(i * 37));
  return out;
}

// Runs hfn in a new process, running the same engine afresh; returns its
// exit status.
int RunHfn(const std::vector<std::string>& args) { return testing_support::RunHfn("/", args).status; }

class Faults : public ::testing::Test {
 protected:
  platform::RecordingToolkit toolkit;
  TempDir dir;
};

TEST_F(Faults, DiskFullWhileWritingAnArchive) {
  SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // 160 KB that do not compress: input and archive do not both fit.
  const bytes input = RandomBytes(160 * 1024, 1);
  const std::string path = disk / "data.bin";
  WriteFile(path, input);

  PackFile(path);

  EXPECT_EQ(toolkit.messages, messages{kPackFailed});
  EXPECT_EQ(ReadFile(path), input);
  EXPECT_TRUE(Exists(disk / "data!bin.hfn")) << "a partly written archive stays";
  EXPECT_TRUE(CellsAreFresh());
}

TEST_F(Faults, DiskFullWhileWritingAnUnpackedFile) {
  SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes input = RandomBytes(160 * 1024, 2);
  WriteFile(dir / "data.bin", input);
  PackFile(dir / "data.bin");
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes archive = ReadFile(dir / "data!bin.hfn");
  const std::string path = disk / "data!bin.hfn";
  WriteFile(path, archive);

  UnpackFile(path);

  EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
  EXPECT_EQ(ReadFile(path), archive);
  const bytes partial = ReadFile(disk / "data.bin new");
  EXPECT_LT(partial.size(), input.size());
  EXPECT_EQ(partial.size() % 4096, 0u) << "only whole blocks reach the disk";
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), input.begin()));
}

// The count sees one content, the second pass another.
struct change_case {
  const char* name;
  bytes counted;                                    // the input the count sees
  std::function<void(const std::string&)> change;  // what becomes of it before the second pass
  bool packs;                                       // false: the packing fails with kPackFailed
  std::optional<bytes> archive;                     // the exact archive left, where a row pins it
};

TEST_F(Faults, InputChangedBetweenThePasses) {
  const bytes original = SampleInput();
  const auto becomes = [](const bytes& content) {
    return [content](const std::string& p) { WriteFile(p, content); };
  };
  bytes grown = original;
  grown.insert(grown.end(), 5000, 0xEE);  // a value the count did not see, past the counted size
  bytes changed = original;
  changed[original.size() / 2] = 0xFF;  // not among the sample's values
  bytes changed_last = original;
  changed_last.back() = 0xFF;
  const std::vector<change_case> cases = {
      {"shrunk", original, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }, false, {}},
      {"emptied", original, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, false, {}},
      {"grown", original, becomes(grown), true, {}},
      {"new byte value", original, becomes(changed), false, {}},
      {"new byte value in the last block", original, becomes(changed_last), false, {}},
      // The same on the worked example, whose archive is known to the byte.
      {"abaca grown: packed to the counted size", ToBytes("abaca"), becomes(ToBytes("abacabbbbbbbb")), true, kExampleArchive},
      {"abaca shrunk", ToBytes("abaca"), becomes(ToBytes("aba")), false, {}},
      {"abaca with a byte without a code", ToBytes("abaca"), becomes(ToBytes("abxca")), false, {}},
      {"abaca with a byte that has a code changed", ToBytes("abaca"), becomes(ToBytes("abcca")), false, {}},
  };
  ASSERT_EQ(std::count(original.begin(), original.end(), 0xFF), 0);
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "input.txt";
    WriteFile(path, c.counted);
    std::filesystem::remove(dir / "input!txt.hfn");
    toolkit.Clear();

    ASSERT_TRUE(PackChangedAfterCount(path, [&] { c.change(path); }));

    EXPECT_TRUE(CellsAreFresh());
    if (c.archive) {
      EXPECT_EQ(ReadFile(dir / "input!txt.hfn"), *c.archive);
    }
    if (!c.packs) {
      // An archive of what the file no longer holds is worth nothing.
      EXPECT_EQ(toolkit.messages, messages{kPackFailed});
      EXPECT_FALSE(Exists(dir / "input!txt.hfn"));
      continue;
    }
    EXPECT_TRUE(toolkit.messages.empty());
    UnpackFile(dir / "input!txt.hfn");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(dir / "input.txt new"), c.counted) << "packed up to the counted size";
  }
}

// Paths that are not regular files, as inputs and as outputs.
enum class Kind { kFolder, kFifo, kMissingLink };

void Make(Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::kFolder:
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
      break;
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      break;
    case Kind::kMissingLink:
      ASSERT_EQ(::symlink((path + ".gone").c_str(), path.c_str()), 0);
      break;
  }
}

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kFolder: return "a folder";
    case Kind::kFifo: return "a fifo";
    case Kind::kMissingLink: return "a link to a missing file";
  }
  return "";
}

constexpr Kind kKinds[] = {Kind::kFolder, Kind::kFifo, Kind::kMissingLink};

TEST_F(Faults, InputThatIsNotAFile) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    TempDir here;
    toolkit.messages.clear();
    Make(kind, here / "input.bin");
    PackFile(here / "input.bin");
    EXPECT_EQ(toolkit.messages, (messages{kFileAccessError, kPackFailed}));
    EXPECT_FALSE(Exists(here / "input!bin.hfn"));

    toolkit.messages.clear();
    Make(kind, here / "input!bin.hfn");
    UnpackFile(here / "input!bin.hfn");
    EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
    EXPECT_FALSE(Exists(here / "input.bin new"));
  }
}

TEST_F(Faults, OutputThatIsNotAFile) {
  // A link to a missing file is no fault here: a new file takes the link's
  // place (tests/links_test.cpp).
  const bytes input = SampleInput();
  WriteFile(dir / "sample.bin", input);
  PackFile(dir / "sample.bin");
  ASSERT_TRUE(toolkit.messages.empty());
  for (Kind kind : {Kind::kFolder, Kind::kFifo}) {
    SCOPED_TRACE(NameOf(kind));
    TempDir here;
    WriteFile(here / "input.bin", input);
    Make(kind, here / "input!bin.hfn");
    toolkit.messages.clear();
    PackFile(here / "input.bin");
    EXPECT_EQ(toolkit.messages, messages{kPackFailed});
    EXPECT_EQ(ReadFile(here / "input.bin"), input);

    std::filesystem::copy_file(dir / "sample!bin.hfn", here / "other!bin.hfn");
    Make(kind, here / "other.bin new");
    toolkit.messages.clear();
    UnpackFile(here / "other!bin.hfn");
    EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
  }
}

// An output name that is a link to the very file being read: creating the
// output would cut the input before it is read.
TEST_F(Faults, OutputThatLeadsToTheInputLeavesItWhole) {
  using Link = int (*)(const char*, const char*);
  const std::pair<const char*, Link> links[] = {{"symbolic link", ::symlink}, {"hard link", ::link}};
  const bytes input = SampleInput();
  for (const auto& [name, make_link] : links) {
    SCOPED_TRACE(name);
    TempDir here;
    WriteFile(here / "data.bin", input);
    ASSERT_EQ(make_link((here / "data.bin").c_str(), (here / "data!bin.hfn").c_str()), 0);
    toolkit.messages.clear();
    PackFile(here / "data.bin");
    EXPECT_EQ(toolkit.messages, messages{kPackFailed});
    EXPECT_EQ(ReadFile(here / "data.bin"), input);

    WriteFile(here / "other.bin", input);
    PackFile(here / "other.bin");
    const bytes archive = ReadFile(here / "other!bin.hfn");
    ASSERT_EQ(make_link((here / "other!bin.hfn").c_str(), (here / "other.bin new").c_str()), 0);
    toolkit.messages.clear();
    UnpackFile(here / "other!bin.hfn");
    EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
    EXPECT_EQ(ReadFile(here / "other!bin.hfn"), archive);
  }
}

// One failure of each kind the operations can meet.
std::vector<std::pair<const char*, std::function<void(const TempDir&)>>> Failures() {
  return {
      {"missing input", [](const TempDir& d) { PackFile(d / "missing.bin"); }},
      {"folder input",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "folder.bin");
         PackFile(d / "folder.bin");
       }},
      {"byte without a code",
       [](const TempDir& d) {
         WriteFile(d / "changing.bin", "aaaabbbc");
         EXPECT_TRUE(PackChangedAfterCount(d / "changing.bin", [&] { WriteFile(d / "changing.bin", "aaaabbbz"); }));
       }},
      {"missing archive", [](const TempDir& d) { UnpackFile(d / "missing.hfn"); }},
      {"archive cut in its header",
       [](const TempDir& d) {
         WriteFile(d / "cut!bin.hfn", bytes(kExampleArchive.begin(), kExampleArchive.begin() + 8));
         UnpackFile(d / "cut!bin.hfn");
       }},
      {"archive with a damaged header",
       [](const TempDir& d) {
         // Counts that do not add up to the size.
         WriteFile(d / "bad!bin.hfn", ArchiveBytes(6, {{0x61, 3}, {0x62, 1}, {0x63, 1}}, {0x4D}));
         UnpackFile(d / "bad!bin.hfn");
       }},
      {"archive cut in its payload",
       [](const TempDir& d) {
         WriteFile(d / "short!bin.hfn", ArchiveBytes(40, {{0x7A, 40}}, {0x00, 0x00}));
         UnpackFile(d / "short!bin.hfn");
       }},
      {"rejected archive name",
       [](const TempDir& d) {
         UnpackFile(d / "name.zip");
         Application.ClearTerminated();
       }},
  };
}

TEST_F(Faults, AfterAnyFailureTheNextRunMatchesAFreshProcess) {
  const bytes input = SampleInput();
  TempDir fresh;
  WriteFile(fresh / "sample.bin", input);
  // The layout the window's PackFile writes.
  ASSERT_EQ(RunHfn({"pack", "--no-checksum", fresh / "sample.bin"}), 0);
  const bytes fresh_archive = ReadFile(fresh / "sample!bin.hfn");
  ASSERT_EQ(RunHfn({"unpack", fresh / "sample!bin.hfn"}), 0);
  ASSERT_EQ(ReadFile(fresh / "sample.bin new"), input);

  for (const auto& [name, fail] : Failures()) {
    SCOPED_TRACE(name);
    TempDir here;
    toolkit.messages.clear();
    fail(here);
    EXPECT_FALSE(toolkit.messages.empty());

    toolkit.messages.clear();
    WriteFile(here / "sample.bin", input);
    PackFile(here / "sample.bin");
    EXPECT_EQ(ReadFile(here / "sample!bin.hfn"), fresh_archive);

    fail(here);
    toolkit.messages.clear();
    UnpackFile(here / "sample!bin.hfn");
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(ReadFile(here / "sample.bin new"), input);
  }
}

// Run under LeakSanitizer (the sanitizer build), a leak on any of these paths
// fails the program at exit.
TEST_F(Faults, AThousandOperationsMixedWithFailures) {
  const auto failures = Failures();
  const bytes input = SampleInput();
  WriteFile(dir / "good.bin", input);
  PackFile(dir / "good.bin");
  const bytes archive = ReadFile(dir / "good!bin.hfn");
  int operations = 0;
  for (std::size_t i = 0; operations < 1000; ++i) {
    const auto& failure = failures[i % failures.size()];
    failure.second(dir);
    PackFile(dir / "good.bin");
    UnpackFile(dir / "good!bin.hfn");
    operations += 3;
    if (i % 50 == 0) {
      ASSERT_EQ(ReadFile(dir / "good!bin.hfn"), archive) << failure.first;
      ASSERT_EQ(ReadFile(dir / "good.bin new"), input) << failure.first;
    }
  }
  toolkit.messages.clear();
  PackFile(dir / "good.bin");
  UnpackFile(dir / "good!bin.hfn");
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "good.bin new"), input);
}

}  // namespace
