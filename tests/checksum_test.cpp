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

// A plain archive ignores a surplus that holds no trailer where one can
// stand; once one stands there, the archive must be exactly the payload and
// one trailer of its size with the right hash, and nothing of a misfit is
// kept.
TEST_F(Checksum, ATrailerWhereOneCanStandMustFitExactly) {
  const bytes data = GeneratedText(50000, 2);
  const bytes plain = Packed(data, false);
  const auto size = static_cast<std::int32_t>(data.size());
  const std::uint64_t wrong = XXH3_64bits(data.data(), data.size()) + 1;
  const trailer_bytes bad = MakeTrailer(size, wrong);
  const bytes bad_bytes(bad.begin(), bad.end());
  const trailer_bytes other_size = MakeTrailer(size + 1, wrong);
  const trailer_bytes good = TrailerOf(data);
  const bytes good_bytes(good.begin(), good.end());
  // The right trailer with byte k of its tag changed, the size still the
  // header's: found by its size field, refused by its tag.
  const auto tag_changed = [&good_bytes](std::size_t k) {
    bytes b = good_bytes;
    b[k] ^= 0x01;
    return b;
  };
  bytes text(1000, 'w');
  const struct {
    const char* what;
    bytes surplus;
    bool reported;
  } cases[] = {
      {"sixteen bytes of nothing", bytes(kTrailerSize, 0), false},
      {"a kilobyte of text", text, false},
      {"the tag's first three bytes", {'X', 'X', 'H'}, false},
      {"a wrong hash", bad_bytes, true},
      {"the trailer cut by a byte", bytes(good.begin(), good.end() - 1), true},
      {"the tag alone", {'X', 'X', 'H', '3'}, true},
      {"a byte after the trailer", Append(good_bytes, {0x00}), true},
      {"two trailers", Append(good_bytes, good_bytes), true},
      {"another size", bytes(other_size.begin(), other_size.end()), true},
      {"the tag's byte 0 changed", tag_changed(0), true},
      {"the tag's byte 1 changed", tag_changed(1), true},
      {"the tag's byte 2 changed", tag_changed(2), true},
      {"the tag's byte 3 changed", tag_changed(3), true},
      {"text ending in a trailer", Append(text, good_bytes), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unpacked u = Unpacked(Append(plain, c.surplus));
    EXPECT_EQ(u.messages, c.reported ? std::vector<std::string>{kDamaged} : std::vector<std::string>{});
    EXPECT_EQ(u.kept, !c.reported) << "a misfit leaves nothing";
    if (!c.reported) {
      EXPECT_TRUE(u.out == data);
    }
  }
}

// Damage that a checksummed archive once let through, each found now and
// leaving nothing, through UnpackFile and TestArchive alike.
TEST_F(Checksum, DamageAroundTheTrailerLeavesNothing) {
  // Three values of distinct counts, so a header entry may be lowered or
  // renamed and stay one that an archive can have.
  bytes three;
  for (int k = 0; k < 3000; ++k) three.push_back(static_cast<std::uint8_t>(k % 6 < 3 ? 'a' : k % 6 < 5 ? 'b' : 'c'));
  const bytes text = GeneratedText(200000, 5);
  const struct {
    const char* what;
    bytes data;
    void (*change)(bytes& archive);  // applied to the checksummed archive
  } cases[] = {
      {"size and the last count lowered by one", three,
       [](bytes& a) {
         a[0] -= 1;                                    // the size, 3000, has a low byte above 0
         a[5 + 5 * static_cast<std::size_t>(a[4]) + 1] -= 1;  // the smallest count, 500
       }},
      {"a byte after the trailer of a payload with two codes swapped", EightBitData(),
       [](bytes& a) {
         const std::size_t first = 1285;
         const std::size_t other = static_cast<std::size_t>(
             std::find_if(a.begin() + first + 1, a.end(), [&](std::uint8_t b) { return b != a[first]; }) - a.begin());
         std::swap(a[first], a[other]);
         a.push_back(0x00);
       }},
      {"a bit of the tag and of a header byte value", three,
       [](bytes& a) {
         a[a.size() - kTrailerSize] ^= 0x01;
         a[5] ^= 0x04;  // 'a' becomes 'e', a value the table lacks
       }},
      {"a bit of the trailer's size and of a header byte value", three,
       [](bytes& a) {
         a[a.size() - kTrailerSize + 4] ^= 0x01;
         a[5] ^= 0x04;
       }},
      {"512 bytes lost in the middle of the payload", text,
       [](bytes& a) {
         const auto middle = a.begin() + static_cast<long>(a.size() / 2);
         a.erase(middle, middle + 512);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes archive = Packed(c.data, true);
    c.change(archive);
    const unpacked u = Unpacked(archive);
    EXPECT_EQ(u.messages, std::vector<std::string>{kDamaged});
    EXPECT_FALSE(u.kept);
    WriteFile(dir_ / "t.hfn", archive);
    platform::RecordingToolkit toolkit;
    TestArchive(dir_ / "t.hfn");
    EXPECT_EQ(toolkit.messages, std::vector<std::string>{kDamaged});
  }
}

// Where a trailer can stand and what makes it fit, every byte of the tag
// pinned in both places it is looked for.
TEST(Trailer, StateOfTheArchiveEnd) {
  const trailer_bytes t = MakeTrailer(5, 0x0123456789ABCDEFu);
  EXPECT_EQ(bytes(t.begin(), t.end()), (bytes{'X', 'X', 'H', '3', 5, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45,
                                              0x23, 0x01}));
  const auto changed = [&t](std::size_t k) {
    trailer_bytes c = t;
    c[k] ^= 0x80;
    return c;
  };
  trailer_bytes junk;
  junk.fill(0x55);
  // surplus: the bytes after the payload, the first 16 of them in after;
  // last: the archive's last 16 bytes, where known.
  const struct {
    const char* what;
    std::int64_t surplus;
    trailer_bytes after;
    bool last_known;
    trailer_bytes last;
    trailer_state state;
  } cases[] = {
      {"one trailer", 16, t, true, t, trailer_state::fits},
      {"no surplus", 0, {}, true, junk, trailer_state::none},
      {"sixteen bytes of junk", 16, junk, true, junk, trailer_state::none},
      {"a payload ending early, no tag at the end", -3, {}, true, junk, trailer_state::none},
      {"a payload ending early, the tag at the end", -3, {}, true, t, trailer_state::misfit},
      {"the tag at the end of a longer surplus", 40, junk, true, t, trailer_state::misfit},
      {"a trailer and more", 17, t, true, junk, trailer_state::misfit},
      {"the trailer cut", 15, t, false, {}, trailer_state::misfit},
      {"the tag alone", 4, t, false, {}, trailer_state::misfit},
      {"three bytes of the tag", 3, t, false, {}, trailer_state::none},
      {"another size", 16, MakeTrailer(6, 1), true, MakeTrailer(6, 1), trailer_state::misfit},
      {"tag byte 0 changed after the payload", 16, changed(0), true, changed(0), trailer_state::misfit},
      {"tag byte 1 changed after the payload", 16, changed(1), true, changed(1), trailer_state::misfit},
      {"tag byte 2 changed after the payload", 16, changed(2), true, changed(2), trailer_state::misfit},
      {"tag byte 3 changed after the payload", 16, changed(3), true, changed(3), trailer_state::misfit},
      {"tag byte 0 changed at the end", -3, {}, true, changed(0), trailer_state::none},
      {"tag byte 1 changed at the end", -3, {}, true, changed(1), trailer_state::none},
      {"tag byte 2 changed at the end", -3, {}, true, changed(2), trailer_state::none},
      {"tag byte 3 changed at the end", -3, {}, true, changed(3), trailer_state::none},
      {"tag byte 3 changed in a short surplus", 8, changed(3), false, {}, trailer_state::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive_end end;
    end.surplus = c.surplus;
    end.after = c.after;
    end.last_known = c.last_known;
    end.last = c.last;
    std::uint64_t hash = 0;
    EXPECT_EQ(TrailerState(end, 5, &hash), c.state);
    if (c.state == trailer_state::fits) {
      EXPECT_EQ(hash, 0x0123456789ABCDEFu);
    }
  }
}

// A stream's surplus arrives in pieces: its first and its last 16 bytes are
// kept whatever their size.
TEST(Trailer, StreamSurplusKeepsItsFirstAndLastBytes) {
  bytes surplus(50);
  for (std::size_t k = 0; k < surplus.size(); ++k) surplus[k] = static_cast<std::uint8_t>(k);
  for (const std::size_t length : {std::size_t{3}, std::size_t{16}, std::size_t{50}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{17}}) {
      SCOPED_TRACE(std::to_string(length) + " bytes in pieces of " + std::to_string(piece));
      surplus_bytes kept;
      for (std::size_t at = 0; at < length; at += piece) kept.Add(surplus.data() + at, std::min(piece, length - at));
      const archive_end end = kept.End();
      EXPECT_EQ(end.surplus, static_cast<std::int64_t>(length));
      const std::size_t first = std::min<std::size_t>(length, kTrailerSize);
      EXPECT_TRUE(std::equal(surplus.begin(), surplus.begin() + static_cast<long>(first), end.after.begin()));
      EXPECT_EQ(end.last_known, length >= kTrailerSize);
      if (end.last_known) {
        EXPECT_TRUE(std::equal(end.last.begin(), end.last.end(), surplus.begin() + static_cast<long>(length - 16)));
      }
    }
  }
}

}  // namespace
