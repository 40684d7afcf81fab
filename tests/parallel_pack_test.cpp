// parallel_pack_test.cpp - packing on any number of threads: the same
// archive, and after a failure the same message and a prefix of it
#include <gtest/gtest.h>
#include <signal.h>
#include <xxhash.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/archive/checksum.h"
#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/pack.h"
#include "engine/huffman/cells.h"
#include "engine/passes/chunk_hash.h"
#include "engine/passes/count.h"
#include "engine/passes/encode.h"
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "tests/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::CodesOf;
using testing_support::Exists;
using testing_support::Fibonacci;
using testing_support::kThreadCounts;
using testing_support::Listing;
using testing_support::RandomBytes;
using testing_support::SmallDisk;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TextPayload;
using testing_support::WriteFile;
using messages = std::vector<std::string>;

// Each test leaves the engine at its default thread count and with reads
// that do not fail.
class ParallelPack : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::SetThreadCount(0);
    engine::FailThreadStartsAfter(-1);
    platform::File::FailReadsAfter(-1);
    SetPackChecksum(false);
  }
  platform::RecordingToolkit toolkit;
  TempDir dir;
};

// Text-like bytes: a few dozen values of skewed counts, so codes of many
// lengths meet and chunks end at every bit phase.
bytes Skewed(std::size_t n, unsigned seed) {
  bytes out = RandomBytes(n, seed);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + __builtin_ctz(b | 0x100u) * 3 + b % 3);
  return out;
}

// The input of the deepest tree a small file can have: value k occurs
// Fibonacci(k) times, in runs, so the last chunks hold only long codes.
bytes FibonacciRuns(int values) {
  bytes out;
  const std::vector<std::int32_t> counts = Fibonacci(values);
  for (int k = 0; k < values; ++k) out.insert(out.end(), static_cast<std::size_t>(counts[k]), std::uint8_t(k));
  return out;
}

std::vector<std::int32_t> CountsOf(const bytes& data) {
  std::vector<std::int32_t> counts(256, 0);
  for (std::uint8_t b : data) ++counts[b];
  return counts;
}

struct input_case {
  const char* name;
  bytes data;
};

std::vector<input_case> Inputs() {
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  return {
      {"empty", {}},
      {"one value over several chunks", bytes(3 * chunk + 1, 'x')},
      {"random bytes, 8-bit codes", RandomBytes(2 * chunk + 12345, 1)},
      {"smaller than a block", Skewed(1000, 2)},
      {"one byte short of a chunk", Skewed(chunk - 1, 3)},
      {"exactly a chunk", Skewed(chunk, 4)},
      {"a chunk and a byte", Skewed(chunk + 1, 5)},
      {"many chunks, every phase", Skewed(9 * chunk + 777, 6)},
      {"deepest tree of 28 values (27-bit codes)", FibonacciRuns(28)},
      {"deepest tree of 31 values (30-bit codes)", FibonacciRuns(31)},
  };
}

TEST_F(ParallelPack, SameArchiveForEveryThreadCount) {
  for (const input_case& c : Inputs()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "input.bin";
    WriteFile(path, c.data);
    bytes first;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      PackFile(path);
      ASSERT_TRUE(toolkit.messages.empty());
      const bytes archive = ReadFile(dir / "input!bin.hfn");
      if (first.empty()) {
        first = archive;
        // The payload is the text form of the input's codes.
        const std::vector<std::int32_t> counts = CountsOf(c.data);
        const auto used = std::count_if(counts.begin(), counts.end(), [](std::int32_t n) { return n > 0; });
        const std::int64_t header = HeaderSize(static_cast<std::uint8_t>(used == 0 ? 255 : used - 1));
        ASSERT_GE(archive.size(), static_cast<std::size_t>(header));
        ASSERT_TRUE(bytes(archive.begin() + header, archive.end()) == TextPayload(CodesOf(counts), c.data));
      } else {
        ASSERT_TRUE(archive == first);
      }
    }
  }
}

// The checksum's hash is made from the bytes packed, a share of each chunk
// on its worker, joined in order: on every thread count it is the input's
// XXH3-64, at the sizes where the hash's blocks, its last stripe and its
// short forms meet the chunks' ends.
TEST_F(ParallelPack, TheContentHashIsTheInputsOnEveryThreadCount) {
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  const bytes data = Skewed(3 * chunk + 1025, 8);
  const code_table codes = CodesOf(CountsOf(data));
  WriteFile(dir / "input", data);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{240}, std::size_t{241}, std::size_t{1088},
                                 std::size_t{1089}, chunk - 1, chunk, chunk + 1, chunk + 63, chunk + 64, chunk + 65,
                                 chunk + 1024, 2 * chunk, 3 * chunk + 1025}) {
    const std::uint64_t expected = XXH3_64bits(data.data(), size);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      platform::File in, out;
      in.Bind(dir / "input");
      out.Bind(dir / "payload");
      in.OpenRead();
      out.Create();
      std::uint64_t hash = ~expected;
      EncodePayload(codes, in, static_cast<std::int32_t>(size), out, nullptr, 0, &hash);
      in.Close();
      out.Close();
      EXPECT_EQ(hash, expected);
    }
  }
}

// The shares of chunks of a few blocks each, given in pieces of any length
// but the last's, joined in order: the hash of every length around the
// blocks' ends, whatever the chunks' length, with every share kept for its
// join, every one running into the hash, or every other one.
TEST(ChunkHash, SharesJoinedInOrderAreTheWholeInputsHash) {
  const bytes data = RandomBytes(8 * 1024 + 64, 9);
  for (std::size_t size = 0; size <= data.size(); size += size < 2300 ? 1 : 61) {
    for (const std::size_t chunk : {std::size_t{1024}, std::size_t{3 * 1024}}) {
      for (const int running : {0, 1, 2}) {  // none, every share, every other one
        SCOPED_TRACE("size " + std::to_string(size) + ", chunks of " + std::to_string(chunk) + ", running " +
                     std::to_string(running));
        ordered_hash hash(size);
        for (std::size_t from = 0; from < size; from += chunk) {
          const std::size_t length = std::min(chunk, size - from);
          const bool runs = running == 1 || (running == 2 && from / chunk % 2 == 1);
          chunk_hash_share share;
          share.Start(length, runs ? &hash : nullptr);
          // A whole block first, then the rest.
          const std::size_t first = std::min(length, std::size_t{1024});
          share.Add(data.data() + from, first);
          if (length > first) share.Add(data.data() + from + first, length - first);
          hash.Join(share);
        }
        ASSERT_EQ(hash.Value(), XXH3_64bits(data.data(), size));
      }
    }
  }
}

// Codes of up to 43 bits, as deep as real counts make them: a chunk and a
// half of nothing but the two longest (the most a worker's buffer takes),
// then mixed ones.
TEST_F(ParallelPack, DeepestCodesOfRealCountsOnEveryThreadCount) {
  const code_table codes = CodesOf(Fibonacci(44));
  ASSERT_EQ(codes.text[0].size(), 43u);
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  bytes data = RandomBytes(4 * chunk + 3, 7);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    data[i] = static_cast<std::uint8_t>(i < chunk + chunk / 2 ? b % 2 : b % 4 == 0 ? b % 44 : 43 - b % 3);
  }
  WriteFile(dir / "input", data);
  const bytes expected = TextPayload(codes, data);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    engine::SetThreadCount(threads);
    platform::File in, out;
    in.Bind(dir / "input");
    out.Bind(dir / "payload");
    in.OpenRead();
    out.Create();
    EncodePayload(codes, in, static_cast<std::int32_t>(data.size()), out);
    in.Close();
    out.Close();
    ASSERT_TRUE(ReadFile(dir / "payload") == expected);
  }
}

// Many chunks that encode fast (one byte each byte), packed again and
// again: the turns between the workers are taken in every order.
TEST_F(ParallelPack, ManyQuickChunksInEveryOrderOfTurns) {
  const bytes data = RandomBytes(24 * static_cast<std::size_t>(kChunkSize) + 5, 11);
  std::vector<std::int32_t> counts(256, 0);
  for (std::uint8_t b : data) ++counts[b];
  const code_table codes = CodesOf(counts);
  WriteFile(dir / "input", data);
  auto pack = [&] {
    platform::File in, out;
    in.Bind(dir / "input");
    out.Bind(dir / "payload");
    in.OpenRead();
    out.Create();
    EncodePayload(codes, in, static_cast<std::int32_t>(data.size()), out);
    in.Close();
    out.Close();
    return ReadFile(dir / "payload");
  };
  engine::SetThreadCount(1);
  const bytes expected = pack();
  for (int threads : kThreadCounts) {
    engine::SetThreadCount(threads);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " + std::to_string(round));
      ASSERT_TRUE(pack() == expected);
    }
  }
}

// The archive a failed packing leaves is the start of the whole archive.
::testing::AssertionResult IsPrefixOf(const bytes& part, const bytes& whole) {
  if (part.size() >= whole.size()) return ::testing::AssertionFailure() << part.size() << " bytes, not fewer";
  if (!std::equal(part.begin(), part.end(), whole.begin())) return ::testing::AssertionFailure() << "other bytes";
  return ::testing::AssertionSuccess() << part.size() << " bytes";
}

// Counts the file, lets change() act on it, then makes the archive: the
// passes as PackFile runs them, with something between them.
void PackChangedBetweenThePasses(const std::string& path, const std::function<void()>& change) {
  cur_file.name = path;
  ResetCells();
  ASSERT_TRUE(CountFrequencies(path));
  change();
  MakeArchive();
}

// A failed pack never touches an archive that stood at the name. Where none
// did, a failed read leaves the prefix written before it, and an input that
// changed between the passes no archive at all.
TEST_F(ParallelPack, FailuresInAnyWorkerLeaveAPrefix) {
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  const bytes input = Skewed(8 * chunk + 99, 8);
  const std::string path = dir / "input.txt";
  const std::string archive = dir / "input!txt.hfn";
  WriteFile(path, input);
  PackFile(path);
  const bytes whole = ReadFile(archive);
  ASSERT_TRUE(toolkit.messages.empty());

  const struct {
    const char* name;
    std::function<void()> change;
    bool prefix_stays;  // where no archive stood
  } cases[] = {
      {"the input shrank", [&] { std::filesystem::resize_file(path, 5 * chunk + 3); }, false},
      {"a read fails", [] { platform::File::FailReadsAfter(3 * kChunkSize + 100); }, true},
      {"a byte value without a code",
       [&] {
         bytes changed = input;
         changed[6 * chunk + 5] = 0xFF;
         WriteFile(path, changed);
       },
       false},
      {"a byte changed to another value that has a code",
       [&] {
         bytes changed = input;
         changed[6 * chunk + 5] = changed[6 * chunk + 5] == input[0] ? input[1] : input[0];
         ASSERT_NE(changed, input);
         WriteFile(path, changed);
       },
       false},
  };
  for (const auto& c : cases) {
    for (int threads : kThreadCounts) {
      for (bool archive_stood : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) +
                     (archive_stood ? ", over an older archive" : ""));
        engine::SetThreadCount(threads);
        WriteFile(path, input);
        if (archive_stood) {
          WriteFile(archive, whole);
        } else {
          std::filesystem::remove(archive);
        }
        toolkit.messages.clear();
        PackChangedBetweenThePasses(path, c.change);
        platform::File::FailReadsAfter(-1);
        EXPECT_EQ(toolkit.messages, messages{kPackFailed});
        if (archive_stood) {
          EXPECT_TRUE(ReadFile(archive) == whole) << "the older archive is kept as it was";
        } else if (c.prefix_stays) {
          EXPECT_TRUE(IsPrefixOf(ReadFile(archive), whole));
        } else {
          EXPECT_FALSE(Exists(archive));
        }
        for (const std::string& name : Listing(dir.path())) {
          EXPECT_TRUE(name == "input.txt" || name == "input!txt.hfn") << name << " left behind";
        }
        EXPECT_FALSE(in_file.IsOpen());
        EXPECT_FALSE(out_file.IsOpen());
      }
    }
  }
}

// Threads that cannot be started: the count and the encoder go on with
// those there are, down to the calling thread alone; the archive and the
// message after a failure stay those of one thread.
TEST_F(ParallelPack, SameArchiveWhenFewOrNoThreadsStart) {
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  const bytes input = Skewed(9 * chunk + 777, 12);
  const std::string path = dir / "input.txt";
  const std::string archive = dir / "input!txt.hfn";
  WriteFile(path, input);
  engine::SetThreadCount(1);
  PackFile(path);
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes whole = ReadFile(archive);
  for (int starts : {0, 1, 2}) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", thread starts " + std::to_string(starts));
      engine::SetThreadCount(threads);
      engine::FailThreadStartsAfter(starts);
      PackFile(path);
      EXPECT_TRUE(toolkit.messages.empty());
      EXPECT_TRUE(ReadFile(archive) == whole);
      std::filesystem::remove(archive);  // a failed pack leaves its prefix where nothing stood
      PackChangedBetweenThePasses(path, [] { platform::File::FailReadsAfter(3 * kChunkSize + 100); });
      platform::File::FailReadsAfter(-1);
      EXPECT_EQ(toolkit.messages, messages{kPackFailed});
      EXPECT_TRUE(IsPrefixOf(ReadFile(archive), whole));
      toolkit.messages.clear();
    }
  }
}

// A disk that takes no more: a file-size limit in a child process.
TEST_F(ParallelPack, FullDiskLeavesAPrefix) {
  const bytes input = RandomBytes(6 * static_cast<std::size_t>(kChunkSize), 9);
  const std::string path = dir / "input.bin";
  WriteFile(path, input);
  ::chmod(path.c_str(), 0666);  // the child opens it as another user
  PackFile(path);
  const bytes whole = ReadFile(dir / "input!bin.hfn");
  ASSERT_TRUE(toolkit.messages.empty());
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::filesystem::remove(dir / "input!bin.hfn");
    std::string why;
    const auto outcome = testing_support::RunUnprivileged(
        [&] {
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{3 * static_cast<rlim_t>(kChunkSize) + 1000, RLIM_INFINITY};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
          engine::SetThreadCount(threads);
          platform::RecordingToolkit child;
          PackFile(path);
          std::string out;
          for (const std::string& m : child.messages) out += m + "\n";
          return out;
        },
        &why);
    if (!outcome) GTEST_SKIP() << why;
    EXPECT_EQ(*outcome, std::string(kPackFailed) + "\n");
    const bytes part = ReadFile(dir / "input!bin.hfn");
    EXPECT_TRUE(IsPrefixOf(part, whole));
    EXPECT_GT(part.size(), static_cast<std::size_t>(kChunkSize)) << "the limit, not an early failure";
  }
}

// On tmpfs the output is mapped and the workers write their chunks into it
// side by side: the same archive for every thread count, with and without
// the checksum, its payload the text form of the codes.
TEST_F(ParallelPack, SameArchiveOnTmpfsForEveryThreadCount) {
  SmallDisk disk("128m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes input = Skewed(40 * static_cast<std::size_t>(kChunkSize) + 12345, 13);
  const std::string path = disk / "input.bin";
  WriteFile(path, input);
  const std::vector<std::int32_t> counts = CountsOf(input);
  const auto used = std::count_if(counts.begin(), counts.end(), [](std::int32_t n) { return n > 0; });
  const auto header = static_cast<std::size_t>(HeaderSize(static_cast<std::uint8_t>(used - 1)));
  const bytes payload = TextPayload(CodesOf(counts), input);
  ASSERT_GT(payload.size(), std::size_t{4} << 20) << "large enough to be mapped";
  for (const bool checksum : {false, true}) {
    SetPackChecksum(checksum);
    bytes first;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(checksum ? "with" : "without") + " the checksum, threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      PackFile(path);
      ASSERT_TRUE(toolkit.messages.empty());
      const bytes archive = ReadFile(disk / "input!bin.hfn");
      if (first.empty()) {
        first = archive;
        ASSERT_GE(archive.size(), header + payload.size());
        EXPECT_TRUE(bytes(archive.begin() + static_cast<std::ptrdiff_t>(header),
                          archive.begin() + static_cast<std::ptrdiff_t>(header + payload.size())) == payload);
        EXPECT_EQ(archive.size() - header - payload.size(), checksum ? static_cast<std::size_t>(kTrailerSize) : std::size_t{0});
      } else {
        ASSERT_TRUE(archive == first);
      }
    }
  }
}

// A tmpfs that fills up while the workers write their chunks into its
// mapping: the operation's message, and a prefix of the archive that ends
// near the full disk (the workers write only so far past the first chunk
// not written), also when a worker is held up.
TEST_F(ParallelPack, FullTmpfsLeavesAPrefix) {
  SmallDisk disk("16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const bytes input = Skewed(128 * static_cast<std::size_t>(kChunkSize), 14);
  const std::string path = dir / "input.bin";
  WriteFile(path, input);
  PackFile(path);
  ASSERT_TRUE(toolkit.messages.empty());
  const bytes whole = ReadFile(dir / "input!bin.hfn");
  ASSERT_GT(whole.size(), std::size_t{16} << 20) << "larger than the disk";
  const std::string archive = disk / "input!bin.hfn";
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    engine::SetThreadCount(threads);
    std::filesystem::remove(archive);
    PackFile(path, output_target{archive});
    EXPECT_EQ(toolkit.messages, messages{kPackFailed});
    toolkit.messages.clear();
    const bytes part = ReadFile(archive);
    EXPECT_TRUE(IsPrefixOf(part, whole));
    EXPECT_GT(part.size(), std::size_t{8} << 20) << "the full disk, not an early failure";
  }
}

}  // namespace
