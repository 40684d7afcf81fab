// count_test.cpp - the frequency count over real files
#include "engine/passes/count.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "engine/passes/pipeline.h"
#include "platform/file.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::kThreadCounts;
using testing_support::TempDir;
using testing_support::WriteFile;

std::int64_t SumOfCounts() {
  std::int64_t sum = 0;
  // The sum is 64 bits wide because 256 counts of 32 bits can exceed a 32-bit total.
  for (const byte_jachejka* cell : cur_file.cells) sum += cell->count;
  return sum;
}

// The sizes around the block and chunk borders, on every thread count: the
// counts are what one CountByte per byte gives, and the fingerprint of what
// was read the file's XXH3-64 or its blocks' (at the sizes where the hash's
// short forms, its blocks and its last stripe meet the chunks' ends too).
TEST(Count, RealFilesOfTheBlockAndChunkSizes) {
  constexpr std::size_t kBlock = platform::kBlockSize, kChunk = kChunkSize;
  TempDir dir;
  // 19 to 36 bytes: the tails of the sixteen-byte steps.
  const std::size_t sizes[] = {0,          1,      19,         20,         35,     36,         240,
                               241,        1088,   1089,       kBlock - 1, kBlock, kBlock + 1, kChunk - 1,
                               kChunk,     kChunk + 1, kChunk + 64, kChunk + 65, 3 * kChunk + 5};
  for (const std::size_t size : sizes) {
    bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    const std::string path = dir / "file";
    WriteFile(path, content);
    ResetCells();
    for (std::uint8_t b : content) CountByte(b);
    std::int32_t expected[256];
    for (int i = 0; i < 256; ++i) expected[i] = cur_file.cells[i]->count;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads));
      engine::SetThreadCount(threads);
      platform::RecordingToolkit toolkit;
      ASSERT_TRUE(CountFrequencies(path));
      EXPECT_TRUE(toolkit.messages.empty());
      // The reset's 256, one per byte and one per block.
      EXPECT_EQ(toolkit.pumps(), 256 + size + (size + kBlock - 1) / kBlock);
      EXPECT_EQ(cur_file.size, static_cast<std::int32_t>(size));
      // Alone, the whole input's hash; on several threads, each block's.
      input_fingerprint expected_input;
      if (engine::ThreadCount() <= 1 || size <= kChunk) {
        expected_input.push_back(XXH3_64bits(content.data(), size));
      } else {
        for (std::size_t at = 0; at < size; at += kBlock) {
          expected_input.push_back(XXH3_64bits(content.data() + at, std::min(kBlock, size - at)));
        }
      }
      EXPECT_EQ(CountedInput(), expected_input);
      EXPECT_EQ(cur_file.last, 255);
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(cur_file.cells[i]->symbol, i);
        ASSERT_EQ(cur_file.cells[i]->count, expected[i]) << "byte " << i;
      }
    }
    engine::SetThreadCount(0);
  }
}

// A read that fails part-way leaves no counts, whichever worker meets it.
TEST(Count, ReadFailingPartWayLeavesNoCounts) {
  TempDir dir;
  const std::string path = dir / "file";
  WriteFile(path, bytes(5 * static_cast<std::size_t>(kChunkSize) + 17, 'q'));
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    engine::SetThreadCount(threads);
    // The limit lies one byte into the third of five full chunks, so earlier chunks may already be
    // counted when a read fails. Those partial counts must not survive.
    platform::File::FailReadsAfter(2 * kChunkSize + 1);
    platform::RecordingToolkit toolkit;
    EXPECT_FALSE(CountFrequencies(path));
    // The limit is static and applies beyond this one file object, so it is lifted before anything
    // else reads.
    platform::File::FailReadsAfter(-1);
    // One message is expected however many workers run.
    EXPECT_EQ(toolkit.messages, std::vector<std::string>{"ошибка доступа к файлу!"});
    EXPECT_EQ(SumOfCounts(), 0);
    EXPECT_EQ(cur_file.size, 5 * kChunkSize + 17) << "the size was learnt before the reads";
  }
  engine::SetThreadCount(0);
}

TEST(Count, CyclicBytes) {
  TempDir dir;
  bytes content(10000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  WriteFile(dir / "cyclic", content);
  ASSERT_TRUE(CountFrequencies(dir / "cyclic"));
  // 10000 is 39 * 256 + 16, so values 0 to 15 occur once more than the rest.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(cur_file.cells[b]->count, b < 16 ? 40 : 39) << b;
  EXPECT_EQ(SumOfCounts(), 10000);
}

TEST(Count, SingleByteFF) {
  TempDir dir;
  // 0xFF is the highest index, which a byte taken as signed would turn into -1.
  WriteFile(dir / "ff", bytes{0xFF});
  ASSERT_TRUE(CountFrequencies(dir / "ff"));
  EXPECT_EQ(cur_file.size, 1);
  EXPECT_EQ(cur_file.cells[255]->count, 1);
  EXPECT_EQ(SumOfCounts(), 1);
}

TEST(Count, MissingFileShowsTheMessageAndKeepsTheSize) {
  TempDir dir;
  // The size is preset to a value no count here would give, so the check below shows that a failed
  // open leaves it alone.
  cur_file.size = 1234;
  ResetCells();
  platform::RecordingToolkit toolkit;
  EXPECT_FALSE(CountFrequencies(dir / "does-not-exist"));
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{"ошибка доступа к файлу!"});
  EXPECT_EQ(cur_file.size, 1234);
  EXPECT_EQ(SumOfCounts(), 0);
  EXPECT_EQ(cur_file.last, 255);
}

TEST(Count, ReadOnlyFileCannotBeOpened) {
  TempDir dir;
  const std::string path = dir / "read-only";
  WriteFile(path, std::string("some bytes"));
  ::chmod(path.c_str(), 0444);
  std::string why;
  // Root ignores permission bits, so the open can fail only for an unprivileged user. Mode 0444
  // still allows reading, so the failure shows that counting asks for write access too. The
  // outcome, messages, size and sum come back joined in one string.
  const auto result = testing_support::RunUnprivileged(
      [&] {
        cur_file.size = 77;
        ResetCells();
        platform::RecordingToolkit toolkit;
        const bool ok = CountFrequencies(path);
        std::string out = ok ? "ok" : "failed";
        for (const auto& m : toolkit.messages) out += "|" + m;
        return out + "|" + std::to_string(cur_file.size) + "|" + std::to_string(SumOfCounts());
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "failed|ошибка доступа к файлу!|77|0");
}

TEST(Count, FileOf2GiBIsRefusedWithoutReadingIt) {
  TempDir dir;
  const std::string path = dir / "huge";
  WriteFile(path, std::string());
  // 2^31 is one more than a 32-bit signed size can hold. Extending by truncate writes no data, so
  // the file takes almost no disk space where sparse files are supported.
  if (::truncate(path.c_str(), std::int64_t{1} << 31) != 0) GTEST_SKIP() << "cannot make a sparse file here";
  cur_file.size = 5;
  platform::RecordingToolkit toolkit;
  EXPECT_FALSE(CountFrequencies(path));
  EXPECT_EQ(toolkit.messages, std::vector<std::string>{"ошибка доступа к файлу!"});
  // Unlike a read that fails part-way, this refusal comes before the size is stored.
  EXPECT_EQ(cur_file.size, 5);
  EXPECT_EQ(SumOfCounts(), 0);
}

// A file cut while it is counted: whichever worker meets its end, and
// however far the others have read, the count fails with the reason that
// the file changed.
TEST(Count, AFileCutWhileItIsCountedFailsWithItsReason) {
  TempDir dir;
  const std::string path = dir / "file";
  const auto chunk = static_cast<std::size_t>(kChunkSize);
  for (int threads : kThreadCounts) {
    for (std::size_t cut_at : {std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", cut as chunk " + std::to_string(cut_at) + " is read");
      WriteFile(path, bytes(6 * chunk + 5, 'c'));
      engine::SetThreadCount(threads);
      // Cut to the middle of the chunk before, once this one is read.
      engine::SetPipelineHook([&](engine::pipeline_step step, std::size_t k) {
        if (step == engine::pipeline_step::read && k == cut_at) {
          EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut_at * chunk - chunk / 2)), 0);
        }
      });
      platform::ClearLastFailure();
      platform::RecordingToolkit toolkit;
      EXPECT_FALSE(CountFrequencies(path));
      engine::SetPipelineHook(nullptr);
      EXPECT_EQ(toolkit.messages, std::vector<std::string>{"ошибка доступа к файлу!"});
      EXPECT_EQ(platform::LastFailure().reason, kInputChangedReason);
      EXPECT_EQ(SumOfCounts(), 0);
    }
  }
  engine::SetThreadCount(0);
}

}  // namespace
