// checksum_test.cpp - the optional trailer: written after the plain archive,
// read past by a plain reader, checked by unpacking
#include <xxhash.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/checksum.h"
#include "engine/archive/format.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/tree.h"
#include "engine/parallel/workers.h"
#include "fuzz/fuzz_support.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::GeneratedText;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

const std::string kDamaged = "архив испорчен!";

// Each test packs with or without the trailer as it says, on the threads
// it says; the next test finds the defaults again.
class Checksum : public ::testing::Test {
 protected:
  void TearDown() override {
    SetPackChecksum(false);
    engine::SetThreadCount(0);
  }

  // The archive of data, with the trailer or without.
  bytes Packed(const bytes& data, bool checksum) {
    WriteFile(dir_ / "in.dat", data);
    SetPackChecksum(checksum);
    platform::RecordingToolkit toolkit;
    PackFile(dir_ / "in.dat");
    EXPECT_TRUE(toolkit.messages.empty());
    return ReadFile(dir_ / "in!dat.hfn");
  }

  struct unpacked {
    std::vector<std::string> messages;
    bool kept = false;  // an output is left
    bytes out;
  };
  // What UnpackFile, the window's way, makes of archive; no output stands
  // at the name before.
  unpacked Unpacked(const bytes& archive) {
    WriteFile(dir_ / "x!dat.hfn", archive);
    std::filesystem::remove(dir_ / "x.dat new");
    platform::RecordingToolkit toolkit;
    UnpackFile(dir_ / "x!dat.hfn");
    const bool kept = testing_support::Exists(dir_ / "x.dat new");
    return {toolkit.messages, kept, kept ? ReadFile(dir_ / "x.dat new") : bytes{}};
  }

  TempDir dir_;
};

trailer_bytes TrailerOf(const bytes& data) {
  return MakeTrailer(static_cast<std::int32_t>(data.size()), XXH3_64bits(data.data(), data.size()));
}

bytes Append(bytes archive, const std::vector<std::uint8_t>& more) {
  archive.insert(archive.end(), more.begin(), more.end());
  return archive;
}

// Every byte value equally often: a flat tree, every code 8 bits, so a
// payload byte is a code and moving payload bytes keeps every check.
bytes EightBitData() { return testing_support::ValuesWithCounts(std::vector<std::int32_t>(256, 64), 3); }

TEST_F(Checksum, TrailerFollowsThePlainArchiveOnEveryThreadCount) {
  const bytes inputs[] = {
      {},
      ToBytes("abaca"),
      bytes(3000, 'q'),
      EightBitData(),
      // Several chunks: the hash runs beside the workers.
      GeneratedText(3 * 1024 * 1024 + 17, 11),
  };
  for (const bytes& data : inputs) {
    for (const int threads : {1, 2, 8, 0}) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + std::to_string(threads) + " threads");
      engine::SetThreadCount(threads);
      const bytes plain = Packed(data, false);
      const trailer_bytes trailer = TrailerOf(data);
      const bytes with = Packed(data, true);
      EXPECT_TRUE(with == Append(plain, {trailer.begin(), trailer.end()}));
      const unpacked u = Unpacked(with);
      EXPECT_TRUE(u.messages.empty());
      EXPECT_TRUE(u.out == data);
    }
  }
}

// A reader of the plain layout, which knows nothing of trailers: the header
// read field by field and the payload walked bit by bit, past which it
// reads nothing.
bytes ReadPlainly(const bytes& archive) {
  const auto number = [&archive](std::size_t at) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k) u = u << 8 | archive.at(at + static_cast<std::size_t>(k));
    return static_cast<std::int32_t>(u);
  };
  const std::int32_t size = number(0);
  const int last = archive.at(4);
  ResetCells();
  cur_file.last = static_cast<std::uint8_t>(last);
  for (int k = 0; k <= last; ++k) {
    cur_file.cells[k]->symbol = archive.at(5 + 5 * static_cast<std::size_t>(k));
    cur_file.cells[k]->count = number(6 + 5 * static_cast<std::size_t>(k));
  }
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  const auto header = static_cast<std::size_t>(10 + 5 * last);
  std::uint64_t bits = 0;
  const bytes out = fuzz_support::WalkPayload(cur_file.root, bytes(archive.begin() + header, archive.end()),
                                              static_cast<std::size_t>(size), &bits);
  FreeTree(cur_file.root);
  ResetCells();
  return out;
}

TEST_F(Checksum, PlainReaderReadsAChecksummedArchiveToTheSameBytes) {
  for (const bytes& data : {ToBytes("abaca"), bytes(100, 'z'), EightBitData(), GeneratedText(200000, 4)}) {
    SCOPED_TRACE(std::to_string(data.size()) + " bytes");
    const bytes with = Packed(data, true);
    EXPECT_TRUE(ReadPlainly(with) == data);
  }
}

// Changes that keep every count, the fill bits and the length: each passes
// every check of the plain archive (it unpacks to other bytes without a
// message) and is found by the trailer.
TEST_F(Checksum, DamageNoOtherCheckSeesIsFound) {
  struct damage {
    const char* what;
    bytes data;
    void (*change)(bytes& archive);  // applied to the plain archive; the trailer follows it untouched
  };
  const damage cases[] = {
      {"a header's byte value changed to one the table lacks", GeneratedText(100000, 9),
       [](bytes& a) {
         std::vector<bool> listed(256);
         for (int k = 0; k <= a[4]; ++k) listed[a[5 + 5 * static_cast<std::size_t>(k)]] = true;
         a[5] = static_cast<std::uint8_t>(std::find(listed.begin(), listed.end(), false) - listed.begin());
       }},
      {"two byte values of the header swapped", GeneratedText(100000, 9),
       [](bytes& a) { std::swap(a[5], a[10]); }},
      {"two codes of equal length swapped in the payload", EightBitData(),
       [](bytes& a) {
         const std::size_t first = 1285;
         const std::size_t other = static_cast<std::size_t>(
             std::find_if(a.begin() + first + 1, a.end(), [&](std::uint8_t b) { return b != a[first]; }) - a.begin());
         std::swap(a[first], a[other]);
       }},
      {"payload sectors reordered in an all-8-bit archive", EightBitData(),
       [](bytes& a) {
         const auto sector = a.begin() + 1285;
         std::swap_ranges(sector, sector + 512, sector + 1024);
       }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    bytes plain = Packed(c.data, false);
    c.change(plain);
    const unpacked unnoticed = Unpacked(plain);
    EXPECT_TRUE(unnoticed.messages.empty());
    EXPECT_FALSE(unnoticed.out == c.data);
    const trailer_bytes trailer = TrailerOf(c.data);
    const unpacked found = Unpacked(Append(plain, {trailer.begin(), trailer.end()}));
    EXPECT_EQ(found.messages, std::vector<std::string>{kDamaged});
    EXPECT_FALSE(found.kept) << "bytes known to be wrong are not left";
  }
}

// Only exactly one trailer of the header's size is checked; every other
// surplus is read past as before, even one that holds a wrong hash.
TEST_F(Checksum, AnyOtherSurplusIsIgnored) {
  const bytes data = GeneratedText(50000, 2);
  const bytes plain = Packed(data, false);
  const auto size = static_cast<std::int32_t>(data.size());
  const std::uint64_t wrong = XXH3_64bits(data.data(), data.size()) + 1;
  const trailer_bytes bad = MakeTrailer(size, wrong);
  const bytes bad_bytes(bad.begin(), bad.end());
  const trailer_bytes other_size = MakeTrailer(size + 1, wrong);
  bytes other_tag = bad_bytes;
  other_tag[0] = 'x';
  const struct {
    const char* what;
    bytes surplus;
    bool reported;
  } cases[] = {
      {"a wrong hash", bad_bytes, true},
      {"the trailer cut by a byte", bytes(bad.begin(), bad.end() - 1), false},
      {"a byte after the trailer", Append(bad_bytes, {0x00}), false},
      {"two trailers", Append(bad_bytes, bad_bytes), false},
      {"another size", bytes(other_size.begin(), other_size.end()), false},
      {"another tag", other_tag, false},
      {"sixteen bytes of nothing", bytes(kTrailerSize, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unpacked u = Unpacked(Append(plain, c.surplus));
    EXPECT_EQ(u.messages.size(), c.reported ? 1u : 0u);
    // A wrong hash is found once the bytes are written: none are kept.
    EXPECT_EQ(u.kept, !c.reported);
    if (!c.reported) {
      EXPECT_TRUE(u.out == data);
    }
  }
}

TEST(Trailer, FoundOnlyAsAWholeTrailerOfTheSize) {
  const trailer_bytes t = MakeTrailer(5, 0x0123456789ABCDEFu);
  EXPECT_EQ(bytes(t.begin(), t.end()), (bytes{'X', 'X', 'H', '3', 5, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45,
                                              0x23, 0x01}));
  std::uint64_t hash = 0;
  EXPECT_TRUE(FindTrailer(t.data(), kTrailerSize, 5, &hash));
  EXPECT_EQ(hash, 0x0123456789ABCDEFu);
  EXPECT_FALSE(FindTrailer(t.data(), kTrailerSize, 6, &hash));
  EXPECT_FALSE(FindTrailer(t.data(), kTrailerSize - 1, 5, &hash));
  EXPECT_FALSE(FindTrailer(t.data(), kTrailerSize + 1, 5, &hash));

  // Surplus that arrives in pieces is kept as the trailer's first bytes.
  for (const std::size_t piece : {1u, 3u, 16u}) {
    surplus_bytes surplus;
    for (std::size_t at = 0; at < t.size(); at += piece) surplus.Add(t.data() + at, std::min(piece, t.size() - at));
    hash = 0;
    EXPECT_TRUE(surplus.Trailer(5, &hash));
    EXPECT_EQ(hash, 0x0123456789ABCDEFu);
    surplus.Add(t.data(), 1);
    EXPECT_FALSE(surplus.Trailer(5, &hash));
  }
}

}  // namespace
