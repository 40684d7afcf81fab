// decode_test.cpp - the decoder against the values packed, on every number
// of threads, and its checks against the header
#include "engine/archive/files.h"
#include "engine/passes/decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/archive/format.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/tree.h"
#include "engine/parallel/workers.h"
#include "engine/passes/pipeline.h"
#include "tests/recording_toolkit.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::EncodeValues;
using testing_support::Fibonacci;
using testing_support::GeneratedText;
using testing_support::kThreadCounts;
using testing_support::MakeTree;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ValuesWithCounts;
using testing_support::WriteFile;

// The payload is read and decoded in the file layer's blocks.
constexpr auto kBlock = static_cast<std::size_t>(platform::kBlockSize);

// Opens dir/archive at its first payload byte (after a header and lead
// bytes more) and creates dir/output, as the unpacker leaves them for the
// decoder.
// Reads a header and lead bytes more off in_file, open at its start.
void SkipHeader(std::size_t lead = 0) {
  bytes header(static_cast<std::size_t>(HeaderSize(cur_file.last)) + lead);
  in_file.Read(header.data(), static_cast<std::int32_t>(header.size()));
}

void OpenAtPayload(const TempDir& dir, std::size_t lead = 0) {
  in_file.Bind(dir / "archive");
  in_file.OpenRead();
  SkipHeader(lead);
  out_file.Bind(dir / "output");
  out_file.Create();
}

// Runs DecodePayload from in_file into out_file, both open: what it threw,
// empty when it returned (its result then at result, where given).
std::string DamageOf(std::int32_t* result = nullptr) {
  try {
    const std::int32_t got = DecodePayload(in_file, out_file);
    if (result != nullptr) *result = got;
  } catch (const DamagedPayload& e) {
    return e.what();
  }
  return {};
}

struct decoded {
  bytes output;
  std::int32_t result = -1;
  std::string damage;  // what DecodePayload threw, empty when it returned
};

// Runs DecodePayload on a header-sized filler followed by payload, with
// cur_file.size and the tree as the caller set them.
decoded Decode(const TempDir& dir, const bytes& payload) {
  bytes archive(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0xAA);
  archive.insert(archive.end(), payload.begin(), payload.end());
  WriteFile(dir / "archive", archive);
  OpenAtPayload(dir);
  decoded got;
  got.damage = DamageOf(&got.result);
  in_file.Close();
  out_file.Close();
  got.output = ReadFile(dir / "output");
  return got;
}

// The same into a sink, as hfn test decodes: the chunks are written side
// by side, and the values of a walk kept of several are counted as they
// are written. Returns what DecodePayload threw, empty when it returned.
std::string DecodeToSink(const TempDir& dir, const bytes& payload) {
  bytes archive(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0xAA);
  archive.insert(archive.end(), payload.begin(), payload.end());
  WriteFile(dir / "archive", archive);
  in_file.Bind(dir / "archive");
  in_file.OpenRead();
  SkipHeader();
  out_file.OpenDiscard();
  const std::string damage = DamageOf();
  in_file.Close();
  out_file.Close();
  return damage;
}

// The counts of values, as a header holds them, and the tree over them.
void TreeOf(const bytes& values) {
  std::vector<std::int32_t> counts(256, 0);
  for (std::uint8_t v : values) ++counts[v];
  MakeTree(counts);
  cur_file.size = static_cast<std::int32_t>(values.size());
}

// payload followed by n bytes of fill, which the decoder reads and ignores.
bytes WithSurplus(bytes payload, std::size_t n, std::uint8_t fill) {
  payload.resize(payload.size() + n, fill);
  return payload;
}

bytes Repeated(const std::string& unit, std::size_t times) {
  bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Every value 256 * k + extra times in total, all codes 8 bits long: the
// payload is exactly as long as the values.
bytes Flat(std::size_t n, unsigned seed) {
  std::vector<std::int32_t> counts(256, static_cast<std::int32_t>(n / 256));
  for (std::size_t v = 0; v < n % 256; ++v) ++counts[v];
  return ValuesWithCounts(counts, seed);
}

// Runs of each of five values with equal counts (codes of 2 and 3 bits):
// inside a run of a 3-bit code a walk started at the wrong bit never finds
// the true one.
bytes Runs(std::size_t run, std::size_t rounds) {
  bytes out;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::uint8_t v = 'a'; v <= 'e'; ++v) out.insert(out.end(), run, v);
  }
  return out;
}

// n values drawn at random from 'a' to 'e', then Runs(run, rounds): the
// first chunk's walks meet wherever they start, so the work is split, and
// the chunks in the runs of 3-bit codes are guessed and never met.
bytes MixedThenRuns(std::size_t n, std::size_t run, std::size_t rounds) {
  bytes out = testing_support::RandomBytes(n, 17);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + b % 5);
  const bytes runs = Runs(run, rounds);
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

// For its scope, each even chunk's worker waits, before it decodes, until
// the chunk after it is read by another (or a moment has passed: the last
// chunk has none after it), as a loaded machine may hold a worker back: the
// odd chunks are then decoded before the chunk before them is placed, from a
// guess, however the workers are scheduled.
class OddChunksGuessed {
 public:
  OddChunksGuessed() {
    engine::SetPipelineHook([this](engine::pipeline_step step, std::size_t k) {
      if (step != engine::pipeline_step::read) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (k % 2 == 0) {
        read_.wait_for(lock, std::chrono::milliseconds(50), [&] { return last_odd_ > k; });
      } else {
        last_odd_ = std::max(last_odd_, k);
        read_.notify_all();
      }
    });
  }
  ~OddChunksGuessed() { engine::SetPipelineHook(nullptr); }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::size_t last_odd_ = 0;
};

// For its scope, the worker of the first chunk waits, before it decodes,
// until chunk 2 is read (or a moment has passed: a payload of fewer chunks
// has none), as a loaded machine may hold a worker back: chunks 1 and 2 are
// then decoded before the chunk before them is placed, however the workers
// are scheduled.
class FirstChunkHeldBack {
 public:
  FirstChunkHeldBack() {
    engine::SetPipelineHook([this](engine::pipeline_step step, std::size_t k) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (step == engine::pipeline_step::read && k >= 2) {
        read_two_ = true;
        read_.notify_all();
      } else if (step == engine::pipeline_step::read && k == 0) {
        read_.wait_for(lock, std::chrono::milliseconds(50), [&] { return read_two_; });
      }
    });
  }
  ~FirstChunkHeldBack() { engine::SetPipelineHook(nullptr); }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  bool read_two_ = false;
};

struct values_case {
  const char* name;
  bytes values;
};

std::vector<values_case> ValueCases() {
  std::vector<values_case> cases = {
      {"one cell, 3 values", bytes(3, 0x7A)},
      {"one cell, 8 values", bytes(8, 0x41)},
      {"one cell, 9 values", bytes(9, 0x41)},
      {"one cell, over several blocks", bytes(40 * kBlock + 3, 0x00)},
      {"two cells", {0x61, 0x62}},
      {"worked example", {0x61, 0x62, 0x61, 0x63, 0x61}},
      {"text smaller than one block", GeneratedText(1000, 1)},
      {"text over many chunks", GeneratedText(3 * 1000 * 1000, 2)},
      {"flat, payload of one block less 1", Flat(kBlock - 1, 3)},
      {"flat, payload of one block", Flat(kBlock, 4)},
      {"flat, payload of one block and 1", Flat(kBlock + 1, 5)},
      {"flat, payload of two blocks", Flat(2 * kBlock, 6)},
      {"flat, payload of 30 blocks and 1", Flat(30 * kBlock + 1, 7)},
      {"flat, payload of 64 blocks less 1", Flat(64 * kBlock - 1, 8)},
      {"deepest tree of 26 values", ValuesWithCounts(Fibonacci(26), 9)},
      {"8 values from one payload byte", ValuesWithCounts({70000, 1, 1}, 10)},
      {"2-bit codes", ValuesWithCounts({100000, 100000, 100000, 100000}, 11)},
      {"codes of 2 to 4 bits", ValuesWithCounts({120000, 120000, 120000, 60000, 30000, 30000}, 12)},
      {"all codes 3 bits", ValuesWithCounts(std::vector<std::int32_t>(8, 100000), 13)},
      {"aebdc repeated", Repeated("aebdc", 400000)},
      {"runs of codes of 2 and 3 bits", Runs(300000, 2)},
  };
  return cases;
}

TEST(Decode, GivesThePackedValuesOnEveryThreadCount) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  for (const values_case& c : ValueCases()) {
    TreeOf(c.values);
    const bytes payload = EncodeValues(c.values);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      const decoded got = Decode(dir, payload);
      EXPECT_EQ(got.damage, "");
      EXPECT_EQ(got.result, cur_file.size);
      EXPECT_TRUE(got.output == c.values);
    }
    FreeTree(cur_file.root);
  }
  engine::SetThreadCount(0);
  ResetCells();
}

// Each chunk is read into its buffer at its own place in a page of the
// file (platform::ReadPlace), with the payload byte before it: a payload
// of many chunks starting at each of these places in a page of the archive
// decodes whole on every thread count.
TEST(Decode, PayloadsStartingAnywhereInAPageDecode) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const bytes values = GeneratedText(3 * 1000 * 1000, 23);
  TreeOf(values);
  const bytes payload = EncodeValues(values);
  const auto header = static_cast<std::size_t>(HeaderSize(cur_file.last));
  constexpr std::size_t kPage = platform::kReadPage;
  for (std::size_t place : {0, 1, 2, 15, 16, 17, 31, 32, 2048, 4094, 4095}) {
    const std::size_t lead = (place + kPage - header % kPage) % kPage;
    bytes archive(header + lead, 0xAA);
    archive.insert(archive.end(), payload.begin(), payload.end());
    WriteFile(dir / "archive", archive);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("payload at " + std::to_string(place) + " in a page, threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      OpenAtPayload(dir, lead);
      ASSERT_EQ(in_file.Position() % static_cast<std::int64_t>(kPage), static_cast<std::int64_t>(place));
      EXPECT_EQ(DecodePayload(in_file, out_file), cur_file.size);
      in_file.Close();
      out_file.Close();
      EXPECT_TRUE(ReadFile(dir / "output") == values);
    }
  }
  FreeTree(cur_file.root);
  engine::SetThreadCount(0);
  ResetCells();
}

// A chunk decoded before the one before it is placed is decoded along every
// walk its start may be on, and the placer keeps the true one: rounding the
// starts to the code lengths' common divisor leaves one where all codes have
// one length, whether or not that length divides the chunk's bits; in runs
// of a 3-bit code after mixed values, several stay apart. Chunks are decoded
// so only where several workers decode at once, which three threads or more
// give (a worker a chunk that waits for the one before it): there the odd
// chunks are made to be. Payloads on which walks stay apart from their first
// chunk on, a period of 25 bits ("\x01" then "abcdefgh" over and over: seven
// codes of 3 bits, one of 4) and long runs of a 3-bit code, have outputs for
// every walk of every chunk: none is decoded again by the placer. Every
// thread count gives the bytes of one, and the payload is sound.
TEST(Decode, ChunksAreDecodedAlongEveryWalkTheirStartMayBeOn) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  SetInOrderPayloadMost(0);  // however short the payload
  bytes period{0x01};
  for (int k = 0; k < 2000000; ++k) period.insert(period.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  const struct {
    values_case input;
    bool apart;      // chunks stand apart
    bool all_apart;  // from the first chunk on: none is decoded again
  } cases[] = {
      // (The repeated "aebdc" of the table above stays apart from most
      // starts, but its 12-bit period divides the chunk size its codes get,
      // so every chunk starts in step with it.)
      {{"runs of a 3-bit code after mixed values", MixedThenRuns(600000, 1000000, 2)}, true, false},
      {{"all codes 3 bits", ValuesWithCounts(std::vector<std::int32_t>(8, 100000), 13)}, false, true},
      {{"all codes 5 bits", ValuesWithCounts(std::vector<std::int32_t>(32, 30000), 14)}, false, true},
      // Chunks of five blocks: their starts lie off the code boundaries.
      {{"all codes 6 bits", ValuesWithCounts(std::vector<std::int32_t>(64, 30000), 15)}, false, true},
      {{"all codes 7 bits", ValuesWithCounts(std::vector<std::int32_t>(128, 15000), 16)}, false, true},
      {{"a period of 25 bits", period}, true, true},
      {{"runs of a 3-bit code", Runs(3000000, 1)}, true, true},
  };
  for (const auto& c : cases) {
    TreeOf(c.input.values);
    const bytes payload = EncodeValues(c.input.values);
    std::uint64_t apart = 0;  // over the runs on three threads or more
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.input.name) + ", threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      const std::uint64_t fell_back = DecodeFallbackCount(), apart_before = DecodeApartCount();
      std::optional<OddChunksGuessed> guessed;
      if (engine::ThreadCount() >= 3) guessed.emplace();
      const decoded got = Decode(dir, payload);
      guessed.reset();
      // The walks not kept are not counted: a sound payload.
      EXPECT_EQ(got.damage, "");
      EXPECT_EQ(got.result, cur_file.size);
      EXPECT_TRUE(got.output == c.input.values);
      // One thread decodes every chunk from the true walk.
      if (engine::ThreadCount() == 1) {
        EXPECT_EQ(DecodeApartCount(), apart_before);
      }
      if (c.all_apart) {
        EXPECT_EQ(DecodeFallbackCount(), fell_back);
      }
      if (engine::ThreadCount() >= 3) apart += DecodeApartCount() - apart_before;
    }
    EXPECT_EQ(apart > 0, c.apart) << c.input.name;
    FreeTree(cur_file.root);
  }
  SetInOrderPayloadMost(-1);
  engine::SetThreadCount(0);
  ResetCells();
}

// The payload's last bytes, past the last multiple of four in its last
// block, where that block lies in a run of a 3-bit code that starts off
// every byte border's code phase: walks started from the root at a byte
// border there never meet the true one, so the last block's pieces are
// decoded again from the true walk, and the last chunk, which starts in
// the run (chunks of three blocks here, the first of one), along several
// walks. One value occurs extra times before the run, 0 to 2, to shift its
// phase; the run lengths step by one, so that the payload's length takes
// every value mod 4. The other values before the run come in a shuffled
// order, so that the first chunk's walks meet; the chunks after the first
// are made to be decoded before the one before them is placed where
// several workers decode at once (three threads or more).
TEST(Decode, TheLastBytesOfAPayloadAreDecodedWhereGuessesNeverMeet) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  SetInOrderPayloadMost(0);  // however short the payload
  std::uint64_t apart = 0;
  for (std::int32_t extra = 0; extra < 3; ++extra) {
    for (std::int32_t run = 200000; run < 200004; ++run) {
      std::vector<std::int32_t> counts(5, run);
      counts[0] += extra;
      MakeTree(counts);
      // The run of a 3-bit code goes last, the others before it shuffled.
      std::uint8_t last = 0;
      while (CodeOf(cur_file.root, last).size() != 3) ++last;
      bytes values;
      for (std::uint8_t v = 0; v < 5; ++v) {
        if (v != last) values.insert(values.end(), static_cast<std::size_t>(counts[v]), v);
      }
      std::shuffle(values.begin(), values.end(), std::mt19937(static_cast<unsigned>(run + extra)));
      values.insert(values.end(), static_cast<std::size_t>(counts[last]), last);
      cur_file.size = static_cast<std::int32_t>(values.size());
      const bytes payload = EncodeValues(values);
      for (int threads : kThreadCounts) {
        SCOPED_TRACE(std::to_string(extra) + " extra, runs of " + std::to_string(run) + ", payload " +
                     std::to_string(payload.size()) + ", threads " + std::to_string(threads));
        engine::SetThreadCount(threads);
        const std::uint64_t before = DecodeApartCount();
        std::optional<FirstChunkHeldBack> held;
        if (engine::ThreadCount() >= 3) held.emplace();
        const decoded got = Decode(dir, payload);
        held.reset();
        if (engine::ThreadCount() >= 3) apart += DecodeApartCount() - before;
        EXPECT_EQ(got.damage, "");
        EXPECT_EQ(got.result, cur_file.size);
        ASSERT_EQ(got.output.size(), values.size());
        EXPECT_TRUE(got.output == values);
      }
      FreeTree(cur_file.root);
    }
  }
  EXPECT_GT(apart, 0u) << "no chunk's walks stayed apart";
  SetInOrderPayloadMost(-1);
  engine::SetThreadCount(0);
  ResetCells();
}

// What the header fixes, changed: a cut payload, fill bits that are not
// 1, counts that differ. Every one is reported after the values decoded
// before it are written, so the output is a prefix of the true one; into a
// sink too.
TEST(Decode, PayloadsThatDoNotMatchTheHeaderAreDamaged) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  // Text, and a period of 25 bits ("\x01" then "abcdefgh" over and over),
  // whose chunks are decoded along several walks where several workers
  // decode at once, or in order along the true walk (as a short payload is
  // on a busy machine).
  bytes period{0x01};
  for (int k = 0; k < 400000; ++k) period.insert(period.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  const values_case inputs[] = {{"text", GeneratedText(5 * kBlock, 20)}, {"a period of 25 bits", period}};
  for (const bool in_order : {false, true}) {
    SetInOrderPayloadMost(in_order ? INT64_MAX : 0);
    for (const values_case& input : inputs) {
      std::uint64_t apart = 0, in_orders = 0;
      const bytes& values = input.values;
      TreeOf(values);
      const bytes payload = EncodeValues(values);
      ASSERT_NE(payload.back(), 0xFF);  // the last code leaves fill bits
      ASSERT_GT(payload.size(), 2 * kBlock);
      auto changed = [&](std::size_t at, std::uint8_t mask) {
        bytes p = payload;
        p[at] ^= mask;
        return p;
      };
      const struct {
        const char* name;
        bytes payload;
        bool damaged;
      } cases[] = {
          {"sound", payload, false},
          {"surplus bytes", WithSurplus(payload, kBlock + 5, 0x00), false},
          {"cut by one byte", bytes(payload.begin(), payload.end() - 1), true},
          {"cut at a block border", bytes(payload.begin(), payload.begin() + 2 * kBlock), true},
          {"cut to nothing", {}, true},
          {"a fill bit 0", changed(payload.size() - 1, 0x01), true},
          {"first byte changed", changed(0, 0x80), true},
          {"a byte three quarters in changed", changed(payload.size() * 3 / 4, 0x10), true},
      };
      for (const auto& c : cases) {
        for (int threads : kThreadCounts) {
          SCOPED_TRACE(std::string(input.name) + (in_order ? " in order, " : ", ") + c.name + ", threads " +
                       std::to_string(threads));
          engine::SetThreadCount(threads);
          const std::uint64_t apart_before = DecodeApartCount(), in_order_before = DecodeInOrderCount();
          std::optional<OddChunksGuessed> guessed;
          if (engine::ThreadCount() >= 3 && !in_order) guessed.emplace();
          const decoded got = Decode(dir, c.payload);
          const std::string sunk = DecodeToSink(dir, c.payload);
          guessed.reset();
          apart += DecodeApartCount() - apart_before;
          in_orders += DecodeInOrderCount() - in_order_before;
          EXPECT_EQ(!got.damage.empty(), c.damaged) << got.damage;
          EXPECT_EQ(!sunk.empty(), c.damaged) << "into a sink: " << sunk;
          ASSERT_LE(got.output.size(), values.size());
          if (!c.damaged) {
            EXPECT_TRUE(got.output == values);
          } else if (c.payload.size() < payload.size()) {
            EXPECT_TRUE(std::equal(got.output.begin(), got.output.end(), values.begin()));
          }
        }
      }
      EXPECT_EQ(apart > 0, input.values == period && !in_order) << input.name;
      EXPECT_EQ(in_orders > 0, input.values == period && in_order) << input.name;
      FreeTree(cur_file.root);
    }
  }
  SetInOrderPayloadMost(-1);
  engine::SetThreadCount(0);
  ResetCells();
}

// The bytes written are held against the size as well as the counts: a size
// other than the counts' sum (which a header read from an archive cannot
// have) is damage, even where every count matches, and all the bytes there
// are get written first.
TEST(Decode, BytesWrittenOtherThanTheSizeAreDamaged) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const values_case cases[] = {
      {"text", GeneratedText(3 * kBlock, 24)},
      {"two cells", {0x61, 0x62}},
      {"one cell", bytes(3, 0x7A)},
  };
  for (const values_case& c : cases) {
    TreeOf(c.values);
    const bytes payload = EncodeValues(c.values);
    const auto size = static_cast<std::int32_t>(c.values.size());
    for (std::int32_t delta : {-1, 0, 1, 9}) {
      for (int threads : kThreadCounts) {
        SCOPED_TRACE(std::string(c.name) + ", size " + std::to_string(delta) + ", threads " + std::to_string(threads));
        engine::SetThreadCount(threads);
        cur_file.size = size + delta;
        const decoded got = Decode(dir, payload);
        EXPECT_EQ(!got.damage.empty(), delta != 0) << got.damage;
        // Past the values a one-cell tree's fill bits decode to its value.
        const bytes head(got.output.begin(), got.output.begin() + std::min<std::ptrdiff_t>(got.output.size(), size));
        EXPECT_TRUE(head == bytes(c.values.begin(), c.values.begin() + std::min(size, size + delta)));
        EXPECT_LE(got.output.size(), static_cast<std::size_t>(size + std::max(delta, 0)));
      }
    }
    FreeTree(cur_file.root);
  }
  engine::SetThreadCount(0);
  ResetCells();
}

// A chain tree over values 0..depth: value k < depth has the code of k 1
// bits and a 0, value depth the code of depth 1 bits. Counts: value 0
// before times, value depth once.
void MakeChain(int depth, std::int32_t before) {
  ResetCells();
  byte_jachejka* below = cur_file.cells[static_cast<std::size_t>(depth)];
  for (int k = depth - 1; k >= 0; --k) {
    auto* node = new byte_jachejka;
    node->left = cur_file.cells[static_cast<std::size_t>(k)];
    node->right = below;
    below = node;
  }
  cur_file.root = below;
  cur_file.last = static_cast<std::uint8_t>(depth);
  cur_file.cells[0]->count = before;
  cur_file.cells[static_cast<std::size_t>(depth)]->count = 1;
  cur_file.size = before + 1;
}

// Counts 1, 1, 1, 2, 3, 5, ...: each tie merged deeper, the smallest total
// that gives a code of a given length. With the 45 counts whose sum stays
// below 2^31 the longest code has kMaxCodeLength bits.
TEST(Decode, LongestCodeOfAnAcceptedHeaderIsTheBound) {
  platform::RecordingToolkit toolkit;
  std::vector<std::int32_t> counts = {1};
  const std::vector<std::int32_t> fibonacci = Fibonacci(kMaxCodeLength);
  counts.insert(counts.end(), fibonacci.begin(), fibonacci.end());
  std::int64_t sum = 0;
  for (std::int32_t c : counts) sum += c;
  ASSERT_LT(sum, std::int64_t{1} << 31);
  ASSERT_GE(sum + fibonacci[kMaxCodeLength - 1] + fibonacci[kMaxCodeLength - 2], std::int64_t{1} << 31);
  MakeTree(counts);
  std::size_t longest = 0;
  for (int k = 0; k <= cur_file.last; ++k)
    longest = std::max(longest, CodeOf(cur_file.root, cur_file.cells[k]->symbol).size());
  EXPECT_EQ(longest, static_cast<std::size_t>(kMaxCodeLength));
  FreeTree(cur_file.root);
  ResetCells();
}

// A value with a code of kMaxCodeLength bits decodes; one with a code a bit
// longer is refused before anything is read. Each after 0 to 7 one-bit
// codes, so that the long code starts at every bit of a byte.
TEST(Decode, CodesUpToTheBoundDecodeAndLongerAreRefused) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  for (int depth : {kMaxCodeLength, kMaxCodeLength + 1}) {
    for (std::int32_t before = 0; before < 8; ++before) {
      SCOPED_TRACE("code of " + std::to_string(depth) + " bits after " + std::to_string(before));
      MakeChain(depth, before);
      bytes values(static_cast<std::size_t>(before), 0);
      values.push_back(static_cast<std::uint8_t>(depth));
      const decoded got = Decode(dir, EncodeValues(values));
      if (depth <= kMaxCodeLength) {
        EXPECT_EQ(got.damage, "");
        EXPECT_TRUE(got.output == values);
      } else {
        EXPECT_NE(got.damage, "");
        EXPECT_TRUE(got.output.empty());
      }
      FreeTree(cur_file.root);
    }
  }
  ResetCells();
}

// A stream (a pipe, as standard input gives it) is decoded by the same rule:
// the bytes the header calls for, then the rest read to the end.
TEST(Decode, StreamsAreDecodedAndCheckedAsFiles) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const bytes values = GeneratedText(3 * kBlock, 23);
  TreeOf(values);
  const bytes payload = EncodeValues(values);
  const struct {
    const char* name;
    bytes payload;
    bool damaged;
  } cases[] = {
      {"sound", payload, false},
      {"with surplus bytes", WithSurplus(payload, 3 * kBlock, 0x11), false},
      {"cut", bytes(payload.begin(), payload.end() - 10), true},
  };
  for (const auto& c : cases) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::thread writer([&] {
        bytes stream(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0xAA);
        stream.insert(stream.end(), c.payload.begin(), c.payload.end());
        for (std::size_t at = 0; at < stream.size();) {
          const ssize_t put = ::write(fds[1], stream.data() + at, std::min<std::size_t>(stream.size() - at, 5000));
          if (put <= 0) break;
          at += static_cast<std::size_t>(put);
        }
        ::close(fds[1]);
      });
      in_file.Adopt(fds[0], "standard input");
      SkipHeader();
      out_file.Bind(dir / "output");
      out_file.Create();
      const std::string damage = DamageOf();
      writer.join();
      in_file.Close();
      ::close(fds[0]);
      out_file.Close();
      EXPECT_EQ(!damage.empty(), c.damaged) << damage;
      const bytes got = ReadFile(dir / "output");
      if (c.damaged) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), values.begin()));
      } else {
        EXPECT_TRUE(got == values);
      }
    }
  }
  engine::SetThreadCount(0);
  FreeTree(cur_file.root);
  ResetCells();
}

TEST(Decode, PumpsNinePerPayloadByteRead) {
  platform::RecordingToolkit toolkit;
  TempDir dir;
  const bytes values = GeneratedText(300000, 21);
  TreeOf(values);
  const bytes payload = EncodeValues(values);
  for (std::size_t surplus : {0u, 1u, 70000u}) {
    for (int threads : kThreadCounts) {
      engine::SetThreadCount(threads);
      const bytes p = WithSurplus(payload, surplus, 0x55);
      toolkit.Clear();
      Decode(dir, p);
      EXPECT_EQ(toolkit.pumps(), 9 * p.size()) << surplus << " " << threads;
    }
  }
  engine::SetThreadCount(0);
  FreeTree(cur_file.root);
  ResetCells();
}

// An archive that shrinks while it is decoded: what was written is a prefix
// of the values.
class ShrinkingToolkit : public platform::RecordingToolkit {
 public:
  void DispatchEvents() override {
    if (!path.empty()) {
      EXPECT_EQ(::truncate(path.c_str(), length), 0);
      path.clear();
    }
  }
  std::string path;
  off_t length = 0;
};

TEST(Decode, AShrunkArchiveLeavesAPrefix) {
  TempDir dir;
  const bytes values = Flat(40 * kBlock, 22);
  for (int threads : kThreadCounts) {
    engine::SetThreadCount(threads);
    TreeOf(values);
    const bytes payload = EncodeValues(values);
    bytes archive(static_cast<std::size_t>(HeaderSize(cur_file.last)), 0);
    archive.insert(archive.end(), payload.begin(), payload.end());
    WriteFile(dir / "archive", archive);
    {
      ShrinkingToolkit toolkit;
      // The first dispatch comes after the first block, once the dispatch
      // interval has passed since the last one.
      std::this_thread::sleep_for(TApplication::kDispatchInterval * 2);
      toolkit.path = dir / "archive";
      toolkit.length = static_cast<off_t>(archive.size() / 2);
      OpenAtPayload(dir);
      EXPECT_THROW(DecodePayload(in_file, out_file), DamagedPayload);
      in_file.Close();
      out_file.Close();
    }
    const bytes got = ReadFile(dir / "output");
    EXPECT_LT(got.size(), values.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), values.begin()));
    FreeTree(cur_file.root);
  }
  engine::SetThreadCount(0);
  ResetCells();
}

}  // namespace
