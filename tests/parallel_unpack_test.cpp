// parallel_unpack_test.cpp - unpacking real files on every number of
// threads: the same bytes, and after a failure the same message and a
// prefix of the whole output
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/files.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "engine/passes/decode.h"
#include "engine/passes/pipeline.h"
#include "platform/file.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::Fibonacci;
using testing_support::GeneratedText;
using testing_support::kThreadCounts;
using testing_support::Listing;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::ValuesWithCounts;
using testing_support::WriteFile;

// The payload is read and decoded in the file layer's blocks.
constexpr auto kBlock = static_cast<std::size_t>(platform::kBlockSize);
const std::string kDamaged = "архив испорчен!";

std::string Joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& m : messages) all += m + "\n";
  return all;
}

bool IsPrefix(const bytes& part, const bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Packs content as dir/in.dat and returns the archive's bytes.
bytes Pack(const TempDir& dir, const bytes& content) {
  platform::RecordingToolkit toolkit;
  WriteFile(dir / "in.dat", content);
  PackFile(dir / "in.dat");
  EXPECT_TRUE(toolkit.messages.empty()) << Joined(toolkit.messages);
  return ReadFile(dir / "in!dat.hfn");
}

// Unpacks folder/a!dat.hfn on threads threads; returns the messages and
// leaves the output in folder/"a.dat new".
std::string Unpack(const std::string& folder, int threads) {
  platform::RecordingToolkit toolkit;
  engine::SetThreadCount(threads);
  UnpackFile(folder + "/a!dat.hfn");
  engine::SetThreadCount(0);
  EXPECT_FALSE(in_file.IsOpen());
  EXPECT_FALSE(out_file.IsOpen());
  return Joined(toolkit.messages);
}
std::string Unpack(const TempDir& dir, int threads) { return Unpack(dir.path(), threads); }

std::string Unpack(const std::string& folder, const bytes& archive, int threads) {
  WriteFile(folder + "/a!dat.hfn", archive);
  return Unpack(folder, threads);
}
std::string Unpack(const TempDir& dir, const bytes& archive, int threads) {
  return Unpack(dir.path(), archive, threads);
}

// Never-meeting payloads: a period of 25 bits ("\x01" then "abcdefgh"
// over and over: seven codes of 3 bits, one of 4), and runs of 5 values
// (codes of 2 and 3 bits) a run of which is longer than a chunk: the walks a
// chunk may start on stay apart, in each chunk or in most. On tmpfs where
// one can be mounted too, where the output is mapped and every worker copies
// its own chunks.
bytes Period25(std::size_t units) {
  bytes out{0x01};
  for (std::size_t k = 0; k < units; ++k) out.insert(out.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  return out;
}
bytes Runs(std::size_t run, std::size_t rounds) {
  bytes out;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::uint8_t v = 'a'; v <= 'e'; ++v) out.insert(out.end(), run, v);
  }
  return out;
}

TEST(ParallelUnpack, SameBytesOnEveryThreadCount) {
  std::vector<std::int32_t> flat(256, static_cast<std::int32_t>(kBlock / 256));
  auto flat_of = [&](std::int32_t extra) {
    std::vector<std::int32_t> counts = flat;
    counts[0] += extra;
    return ValuesWithCounts(counts, 3);
  };
  const struct {
    const char* name;
    bytes content;
  } cases[] = {
      {"one value", bytes(3 * 1000 * 1000, 'x')},
      {"deepest tree of 26 values", ValuesWithCounts(Fibonacci(26), 1)},
      {"8-bit codes, payload of a chunk less 1", flat_of(-1)},
      {"8-bit codes, payload of a chunk", flat_of(0)},
      {"8-bit codes, payload of a chunk and 1", flat_of(1)},
      {"text smaller than a chunk", GeneratedText(5000, 2)},
      {"text of many chunks", GeneratedText(6 * 1000 * 1000, 3)},
      {"a period of 25 bits", Period25(600000)},
      {"runs of 1,000,000", Runs(1000000, 1)},
      {"text, then runs of 600,000",
       [] {
         bytes b = GeneratedText(1000 * 1000, 4);
         const bytes runs = Runs(600000, 1);
         b.insert(b.end(), runs.begin(), runs.end());
         return b;
       }()},
  };
  TempDir dir;
  testing_support::SmallDisk tmpfs("64m");
  std::vector<std::string> folders = {dir.path()};
  if (tmpfs.mounted()) folders.push_back(tmpfs.path());
  // Short payloads whose walks stay apart are decoded in order (as on a
  // busy machine), and along every walk their chunks may be on (as on an
  // idle one).
  for (const bool in_order : {true, false}) {
    SetInOrderPayloadMost(in_order ? INT64_MAX : 0);
    for (const auto& c : cases) {
      const bytes archive = Pack(dir, c.content);
      for (const std::string& folder : folders) {
        for (int threads : kThreadCounts) {
          SCOPED_TRACE(std::string(c.name) + ", " + folder + ", threads " + std::to_string(threads) +
                       (in_order ? ", in order" : ""));
          EXPECT_EQ(Unpack(folder, archive, threads), "");
          EXPECT_TRUE(ReadFile(folder + "/a.dat new") == c.content);
        }
      }
    }
  }
  SetInOrderPayloadMost(-1);
}

// Threads that cannot be started: the decoder goes on with those there
// are, down to the calling thread alone, which then writes every set before
// the next is decoded; the bytes and the messages stay those of one thread.
TEST(ParallelUnpack, SameBytesAndMessagesWhenFewOrNoThreadsStart) {
  TempDir dir;
  const bytes content = GeneratedText(4 * 1000 * 1000, 5);
  const bytes archive = Pack(dir, content);
  const bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() * 3 / 5));
  ASSERT_EQ(Unpack(dir, cut, 1), kDamaged + "\n");
  const bytes cut_output = ReadFile(dir / "a.dat new");
  for (int starts : {0, 1, 2}) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", thread starts " + std::to_string(starts));
      engine::FailThreadStartsAfter(starts);
      EXPECT_EQ(Unpack(dir, archive, threads), "");
      EXPECT_TRUE(ReadFile(dir / "a.dat new") == content);
      std::filesystem::remove(dir / "a.dat new");  // a cut archive leaves its prefix where nothing stood
      EXPECT_EQ(Unpack(dir, cut, threads), kDamaged + "\n");
      EXPECT_TRUE(ReadFile(dir / "a.dat new") == cut_output);
    }
  }
  engine::FailThreadStartsAfter(-1);
}

class ParallelUnpackFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = GeneratedText(5 * 1000 * 1000, 4);
    archive_ = Pack(dir_, content_);
  }
  // The folders a failure is met in: on disk, and on tmpfs where one can be
  // mounted, where from 8 threads on each worker copies its own chunks into
  // a mapping of the output.
  std::vector<std::string> Folders() const {
    std::vector<std::string> folders = {dir_.path()};
    if (tmpfs_.mounted()) folders.push_back(tmpfs_.path());
    return folders;
  }
  TempDir dir_;
  testing_support::SmallDisk tmpfs_{"64m"};
  bytes content_;
  bytes archive_;
};

TEST_F(ParallelUnpackFailure, ACutArchive) {
  const bytes cut(archive_.begin(), archive_.begin() + static_cast<std::ptrdiff_t>(archive_.size() * 3 / 5));
  for (const std::string& folder : Folders()) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(folder + ", threads " + std::to_string(threads));
      std::filesystem::remove(folder + "/a.dat new");
      EXPECT_EQ(Unpack(folder, cut, threads), kDamaged + "\n");
      const bytes out = ReadFile(folder + "/a.dat new");
      EXPECT_GT(out.size(), content_.size() / 2);
      EXPECT_TRUE(IsPrefix(out, content_));
    }
  }
}

// A changed byte: the damage is found once the values are written, so the
// run leaves no output, and an older output at the name stays as it was,
// on every thread count.
TEST_F(ParallelUnpackFailure, AChangedArchive) {
  bytes changed = archive_;
  changed[changed.size() / 2] ^= 0x5A;
  const bytes older = ToBytes("an older output, edited by hand");
  for (const std::string& folder : Folders()) {
    for (int threads : kThreadCounts) {
      for (bool output_stood : {false, true}) {
        SCOPED_TRACE(folder + ", " + std::to_string(threads) +
                     (output_stood ? " threads, over an older output" : " threads"));
        if (output_stood) {
          WriteFile(folder + "/a.dat new", older);
        } else {
          std::filesystem::remove(folder + "/a.dat new");
        }
        EXPECT_EQ(Unpack(folder, changed, threads), kDamaged + "\n");
        if (output_stood) {
          EXPECT_TRUE(ReadFile(folder + "/a.dat new") == older);
        } else {
          EXPECT_FALSE(Exists(folder + "/a.dat new"));
        }
        for (const std::string& name : Listing(folder)) EXPECT_NE(name.rfind(".hfn-", 0), 0u) << name << " left behind";
      }
    }
  }
}

// A full disk, as a file-size limit gives it: the write fails, the message
// is the one of every failure inside the archive's decoding, and what was
// written is a prefix.
TEST_F(ParallelUnpackFailure, AFullDisk) {
  const rlim_t limit = 3 * kBlock * 7 + 100;
  WriteFile(dir_ / "a!dat.hfn", archive_);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(dir_ / "a.dat new");
    std::string why;
    const auto messages = RunInChild(
        [&] {
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit r = {limit, limit};
          if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return std::string("setrlimit failed");
          return Unpack(dir_, threads);
        },
        &why);
    ASSERT_TRUE(messages.has_value()) << why;
    EXPECT_EQ(*messages, kDamaged + "\n");
    const bytes out = ReadFile(dir_ / "a.dat new");
    EXPECT_LE(out.size(), limit);
    EXPECT_GT(out.size(), 0u);
    EXPECT_TRUE(IsPrefix(out, content_));
  }
}

// A full tmpfs: the write that finds no room fails as on a disk, and the
// file holds the bytes before it, on every thread count (from 8 threads on
// the workers copy their chunks into a mapping, and the page that cannot
// be had fails the copy, not the process).
TEST_F(ParallelUnpackFailure, AFullTmpfs) {
  const std::string room = std::to_string((archive_.size() + (std::size_t{2} << 20)) / 1024) + "k";
  testing_support::SmallDisk disk(room.c_str());
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(disk / "a.dat new");
    EXPECT_EQ(Unpack(disk.path(), archive_, threads), kDamaged + "\n");
    const bytes out = ReadFile(disk / "a.dat new");
    EXPECT_GT(out.size(), std::size_t{1} << 20);
    EXPECT_LT(out.size(), content_.size());
    EXPECT_TRUE(IsPrefix(out, content_));
    for (const std::string& name : Listing(disk.path())) EXPECT_NE(name.rfind(".hfn-", 0), 0u) << name << " left behind";
  }
}

// A tmpfs that another file fills while the output is written (once the
// second chunk is about to be written): from 8 threads on the output is
// mapped, since there was room for it, and the copy that finds no page
// fails as a write does; on every thread count the file keeps a prefix.
TEST_F(ParallelUnpackFailure, ATmpfsThatFillsMeanwhile) {
  if (!tmpfs_.mounted()) GTEST_SKIP() << tmpfs_.why();
  const std::string folder = tmpfs_.path();
  WriteFile(folder + "/a!dat.hfn", archive_);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(folder + "/a.dat new");
    std::filesystem::remove(folder + "/filler");
    std::atomic<bool> filled{false};
    engine::SetPipelineHook([&](engine::pipeline_step step, std::size_t k) {
      if (step != engine::pipeline_step::write || k != 1 || filled.exchange(true)) return;
      struct statvfs fs;
      ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
      WriteFile(folder + "/filler", bytes(fs.f_bavail * fs.f_bsize - (std::size_t{256} << 10), 'f'));
    });
    EXPECT_EQ(Unpack(folder, threads), kDamaged + "\n");
    engine::SetPipelineHook(nullptr);
    EXPECT_TRUE(filled);
    const bytes out = ReadFile(folder + "/a.dat new");
    EXPECT_LT(out.size(), content_.size());
    EXPECT_TRUE(IsPrefix(out, content_));
    for (const std::string& name : Listing(folder)) EXPECT_NE(name.rfind(".hfn-", 0), 0u) << name << " left behind";
  }
  std::filesystem::remove(folder + "/filler");
}

TEST_F(ParallelUnpackFailure, AReadError) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    WriteFile(dir_ / "a!dat.hfn", archive_);
    std::filesystem::remove(dir_ / "a.dat new");
    platform::RecordingToolkit toolkit;
    engine::SetThreadCount(threads);
    // A read of the bytes at nine tenths of the archive fails, whichever
    // worker reads them and whenever.
    const auto failing = static_cast<std::int64_t>(archive_.size() * 9 / 10);
    platform::File::FailReadsBetween(failing, failing + 1);
    UnpackFile(dir_ / "a!dat.hfn");
    platform::File::FailReadsBetween(0, 0);
    engine::SetThreadCount(0);
    EXPECT_EQ(Joined(toolkit.messages), kDamaged + "\n");
    EXPECT_FALSE(in_file.IsOpen());
    EXPECT_FALSE(out_file.IsOpen());
    // What the chunks before the failed read decode is written, in
    // whatever order the workers read them.
    const bytes out = ReadFile(dir_ / "a.dat new");
    EXPECT_GT(out.size(), content_.size() / 2);
    EXPECT_LT(out.size(), content_.size());
    EXPECT_TRUE(IsPrefix(out, content_));
  }
}

// A checksummed archive of several chunks: the hash sees every byte placed,
// in order, whichever way and on whichever thread they are written, so a
// sound archive unpacks and one whose stored hash differs is damaged and
// leaves no output, on tmpfs and on disk, on every thread count.
TEST(ParallelUnpackChecksum, CheckedOnTmpfsAndOnDiskOnEveryThreadCount) {
  const bytes content = GeneratedText(6 * 1000 * 1000, 7);
  TempDir disk_dir;
  bytes archive;
  {
    platform::RecordingToolkit toolkit;
    WriteFile(disk_dir / "in.dat", content);
    SetPackChecksum(true);
    PackFile(disk_dir / "in.dat");
    SetPackChecksum(false);
    ASSERT_TRUE(toolkit.messages.empty()) << Joined(toolkit.messages);
    archive = ReadFile(disk_dir / "in!dat.hfn");
  }
  bytes wrong_hash = archive;
  wrong_hash.back() ^= 0x01;
  testing_support::SmallDisk tmpfs("64m");
  std::vector<std::string> folders = {disk_dir.path()};
  if (tmpfs.mounted()) folders.push_back(tmpfs.path());
  for (const std::string& folder : folders) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(folder + ", threads " + std::to_string(threads));
      std::filesystem::remove(folder + "/a.dat new");
      EXPECT_EQ(Unpack(folder, archive, threads), "");
      EXPECT_TRUE(ReadFile(folder + "/a.dat new") == content);
      std::filesystem::remove(folder + "/a.dat new");
      EXPECT_EQ(Unpack(folder, wrong_hash, threads), kDamaged + "\n");
      EXPECT_FALSE(Exists(folder + "/a.dat new"));
    }
  }
  if (!tmpfs.mounted()) GTEST_SKIP() << "checked on disk only: " << tmpfs.why();
}

}  // namespace
