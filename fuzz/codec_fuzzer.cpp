// codec_fuzzer.cpp - the packer and the decoder on their own, in memory
//
// No archive and no file on disk: the input is encoded by EncodePayload
// through the codes of a tree, and the payload decoded again by
// DecodePayload, each file a memfd descriptor adopted by the file layer.
//
// The input's first bytes choose what is run:
//   byte 0     the tree: byte 0 % 5 picks a profile of counts, byte 0 / 5
//              (0 to 51) its parameter (see ProfileCounts);
//   byte 1     threads 1 + its low 3 bits, copies 1 << (its top 3 bits) of the
//              data (1 to 128, at most kMaxData bytes in all), and in bits 3
//              and 4 the kernel of the in-memory check (see CheckKernel);
//   bytes 2-4  the payload bit flipped in the damaged copy (little-endian,
//              modulo the payload's bits); the top 3 bits of byte 4 also
//              choose the window kernel's walks (2, 4, 6 or 8 by their
//              value % 4), and bit 4 of byte 4 its plain build (see
//              SplitDecoder);
//   the rest   the data, each byte mapped onto a value the tree has a code
//              for (symbols[b % symbols.size()]), and each value with a
//              code that did not occur added once; the input's own counts
//              take the bytes as they are.
// Checks:
//   - the payload equals the bit-by-bit form of the codes (BitByBitPayload),
//     so it is the same on every thread count;
//   - decoding it gives the data back, and DecodePayload returns its size;
//   - in memory, the chosen kernel (SplitDecoder, in the decoder's blocks,
//     and in spans over the whole payload) and the plain single walk give
//     the same values, end position and counts over the payload, from the
//     true start and from a guessed one;
//   - the payload with one bit flipped decodes exactly as the bit-by-bit
//     walk decides, and is reported unless the tree is a single leaf and
//     the bit a code bit (see CheckDamaged).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/files.h"
#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/split_decode.h"
#include "engine/passes/count.h"
#include "engine/passes/decode.h"
#include "engine/passes/encode.h"
#include "engine/parallel/workers.h"
#include "fuzz/fuzz_support.h"
#include "platform/file.h"
#include "tests/recording_toolkit.h"

namespace {

using fuzz_support::Fail;
using byte_vector = std::vector<std::uint8_t>;
using value_counts = std::array<std::int64_t, 256>;

// Two chunks of the packer and part of a third: enough for the workers to
// join chunks at many bit phases and for the decoder to run in parallel,
// and little enough that the fuzzer keeps up a few runs a second.
constexpr std::size_t kMaxData = 2 * static_cast<std::size_t>(kChunkSize) + kChunkSize / 4;

// A file in memory, for the file layer to adopt as a stream.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) Fail("memfd_create failed");
  }
  int fd() const { return fd_; }
  // Empties the file and puts its position at the start.
  void Clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) Fail("cannot clear a memory file");
  }
  void Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) Fail("cannot rewind a memory file");
  }
  void Put(const byte_vector& bytes) {
    Clear();
    if (!bytes.empty() && ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      Fail("cannot write a memory file");
    }
  }
  byte_vector Get() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) Fail("cannot stat a memory file");
    byte_vector bytes(static_cast<std::size_t>(st.st_size));
    if (!bytes.empty() && ::pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      Fail("cannot read a memory file");
    }
    return bytes;
  }

 private:
  int fd_;
};

// Counts for the tree, entry v for byte value v, by profile (0 to 4) and
// parameter (0 to 51); empty for the data's own counts.
std::vector<std::int32_t> ProfileCounts(int profile, int param) {
  std::vector<std::int32_t> counts(256, 0);
  switch (profile) {
    case 0: {  // equal counts over 256, 128, ..., 2 values: flat codes of 8 down to 1 bits
      const int values = 256 >> (param % 8);
      for (int v = 0; v < values; ++v) counts[static_cast<std::size_t>(v * (256 / values))] = 1;
      break;
    }
    case 1: {  // counts 1, 1, 1, 2, 3, 5, ... over 2 to 45 values, out of order: a chain
      // 1 to 44 deep, down to the longest code an archive can hold
      const int values = 2 + param % 44;
      std::int32_t a = 1, b = 1;
      for (int r = 0; r < values; ++r) {
        counts[static_cast<std::size_t>((r * 97 + param) % 256)] = r == 0 ? 1 : a;
        if (r == 0) continue;
        const std::int32_t next = a + b;
        a = b;
        b = next;
      }
      break;
    }
    case 2:  // one value: a tree of a single leaf
      counts[static_cast<std::size_t>(param * 5 % 256)] = 1;
      break;
    case 3: {  // Zipf-like counts, as text has them, over 2 to 256 values
      const int values = std::min(256, 2 + param * 5);
      for (int r = 0; r < values; ++r) counts[static_cast<std::size_t>((32 + r * 37) % 256)] = 1 + 50000 / (r + 1);
      break;
    }
    default:
      counts.clear();
  }
  return counts;
}

// The codes of the cells as the codes stage left them.
code_table TableOfCells() {
  code_table codes;
  for (int k = 0; k <= cur_file.last; ++k) {
    const byte_jachejka& cell = *cur_file.cells[static_cast<std::size_t>(k)];
    codes.text[cell.symbol] = cell.code;
  }
  return codes;
}

struct decode_result {
  bool damaged = false;  // DecodePayload threw DamagedPayload
  std::int32_t returned = -1;
  byte_vector output;
};

// DecodePayload over payload, with the tree, table and size in cur_file:
// the only place that calls it.
decode_result Decode(MemoryFile& payload_file, MemoryFile& output_file) {
  decode_result result;
  payload_file.Rewind();
  output_file.Clear();
  platform::File in, out;
  in.Adopt(payload_file.fd(), "payload");
  out.Adopt(output_file.fd(), "output");
  try {
    result.returned = DecodePayload(in, out);
  } catch (const DamagedPayload&) {
    result.damaged = true;
  }
  in.Close();
  out.Close();
  result.output = output_file.Get();
  return result;
}

value_counts CountsOf(const byte_vector& bytes) {
  value_counts counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  return counts;
}

// The payload with one bit flipped. The bit-by-bit walk over it decides the
// outcome: DecodePayload must report the damage exactly when the walk's
// values fall short of the size, their counts differ from the table's, or
// a bit after the last code is not 1 (the payload ends exactly after the
// codes and their fill, so nothing follows it). Otherwise the output must
// be the walk's values. When the damage is reported, what was written must
// be a prefix of the walk's values.
//
// Beyond the walk, what one flipped bit must do depends on the tree:
//  - two leaves or more: it is always reported. A flip in the fill bits
//    fails their check. A flip in the code bits cannot keep the counts: if
//    the walk's values had the table's counts, their codes would add up to
//    exactly the payload's code bits, so the walk would have read all of
//    them and they would be the codes of those values, with as many 1 bits
//    as the codes of the data, while the flip changed that number by one.
//    (Damage of two bits or more, two codes of one length swapped say, can
//    keep the counts and pass unseen: the format has no checksum.)
//  - one leaf: every bit decodes to the one value, so a flip is reported
//    exactly when it falls in the fill bits, and otherwise changes nothing.
void CheckDamaged(const byte_vector& data, const byte_vector& payload, std::uint32_t flip, MemoryFile& payload_file,
                  MemoryFile& output_file) {
  byte_vector damaged = payload;
  const std::uint64_t bit = flip % (8 * static_cast<std::uint64_t>(damaged.size()));
  damaged[bit / 8] = static_cast<std::uint8_t>(damaged[bit / 8] ^ (0x80u >> (bit % 8)));
  std::uint64_t walked_bits = 0;
  const byte_vector walked = fuzz_support::WalkPayload(cur_file.root, damaged, data.size(), &walked_bits);
  bool fill_ones = true;
  for (std::uint64_t at = walked_bits; at < 8 * static_cast<std::uint64_t>(damaged.size()); ++at) {
    if (((damaged[at / 8] >> (7 - at % 8)) & 1) == 0) fill_ones = false;
  }
  const bool sound = walked.size() == data.size() && CountsOf(walked) == CountsOf(data) && fill_ones;

  payload_file.Put(damaged);
  const decode_result got = Decode(payload_file, output_file);
  if (got.damaged == sound) Fail(sound ? "a sound damaged copy was reported" : "a damaged copy was not reported");
  if (!IsLeaf(cur_file.root) && !got.damaged) Fail("a flipped bit went unreported in a tree of two leaves or more");
  if (IsLeaf(cur_file.root) && got.damaged != (bit >= data.size())) Fail("a one-leaf flip reported otherwise than by its place");
  if (sound) {
    if (got.output != walked) Fail("the damaged copy decoded otherwise than the walk");
    if (got.output != data) Fail("a flipped code bit of a one-leaf tree changed the output");
    if (got.returned != static_cast<std::int32_t>(data.size())) Fail("the damaged copy's decode returned another size");
  } else if (got.output.size() > walked.size() || !std::equal(got.output.begin(), got.output.end(), walked.begin())) {
    Fail("a reported damaged copy wrote other bytes than the walk");
  }
}

struct walked {
  byte_vector values;
  std::size_t end = 0;  // the position (times 256) it ends at
  value_counts counts{};
};

// Walks payload from position at (times 256) in blocks of the file layer,
// through split or, without it, the single walk.
walked WalkBlocks(const DecodeTable& table, const byte_vector& payload, std::size_t at, SplitDecoder* split) {
  constexpr auto kBlock = static_cast<std::size_t>(platform::kBlockSize);
  walked w;
  w.end = at;
  std::vector<std::uint32_t> uses(table.counters(), 0);
  byte_vector out(OutRoom(kBlock));
  const decode_tables t(table);
  for (std::size_t from = 0; from < payload.size(); from += kBlock) {
    const std::size_t length = std::min(kBlock, payload.size() - from);
    const std::uint8_t* const in = payload.data() + from;
    std::size_t n;
    if (split == nullptr) {
      n = table.count_in_word() ? DecodeBytes<true>(t, in, length, &w.end, out.data(), uses.data())
                                : DecodeBytes<false>(t, in, length, &w.end, out.data(), uses.data());
    } else {
      n = table.count_in_word() ? split->Decode<true>(table, in, length, &w.end, out.data(), uses.data())
                                : split->Decode<false>(table, in, length, &w.end, out.data(), uses.data());
    }
    w.values.insert(w.values.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  table.AddCounts(uses.data(), w.counts);
  return w;
}

// Walks the whole payload from position at (times 256) with split in spans
// (SplitDecoder::DecodeSpans), as the decoder does on one thread, the
// spans put together in turn.
walked WalkSpans(const DecodeTable& table, const byte_vector& payload, std::size_t at, SplitDecoder& split) {
  walked w;
  w.end = at;
  std::vector<std::uint32_t> uses(table.counters(), 0);
  byte_vector out(SplitDecoder::SpanRoom(table.max_yield(), payload.size()));
  SplitDecoder::span spans[SplitDecoder::kMostWindowWalks];
  const std::size_t n =
      table.count_in_word()
          ? split.DecodeSpans<true>(table, payload.data(), payload.size(), &w.end, out.data(), uses.data(), spans)
          : split.DecodeSpans<false>(table, payload.data(), payload.size(), &w.end, out.data(), uses.data(), spans);
  for (std::size_t k = 0; k < n; ++k) w.values.insert(w.values.end(), spans[k].data, spans[k].data + spans[k].length);
  table.AddCounts(uses.data(), w.counts);
  return w;
}

// The kernel chosen (0 the table's own choice, then the entries, the
// windows and the byte map, which fall back to the entries where they do
// not apply) with `walks` window walks built as `build`, against the single
// walk through the entries: from the root, and from the deepest position as
// a guess would; in the decoder's blocks, and in spans over the whole
// payload, with the usual gap before the guessed pieces and with none.
void CheckKernel(const byte_vector& payload, int kernel, std::size_t walks, SplitDecoder::window_build build) {
  const decode_kernel kernels[] = {decode_kernel::automatic, decode_kernel::nodes, decode_kernel::windows,
                                   decode_kernel::byte_map};
  const DecodeTable reference(cur_file.root, decode_kernel::nodes);
  const DecodeTable table(cur_file.root, kernels[kernel]);
  SplitDecoder split(static_cast<std::size_t>(platform::kBlockSize), walks, build);
  for (const std::size_t at : {std::size_t{0}, (reference.entries() / 256 - 1) << 8}) {
    const walked want = WalkBlocks(reference, payload, at, nullptr);
    const walked got = WalkBlocks(table, payload, at, &split);
    if (got.values != want.values) Fail("a kernel decoded other values than the single walk");
    if (got.end != want.end) Fail("a kernel ended elsewhere than the single walk");
    if (got.counts != want.counts) Fail("a kernel counted otherwise than the single walk");
    for (const std::size_t gap : {SplitDecoder::kJoinGap, std::size_t{0}}) {
      SplitDecoder spans_split(static_cast<std::size_t>(platform::kBlockSize), walks, build, nullptr, gap);
      const walked spans = WalkSpans(table, payload, at, spans_split);
      if (spans.values != want.values) Fail("a kernel decoded other values in spans than the single walk");
      if (spans.end != want.end) Fail("a kernel ended elsewhere in spans than the single walk");
      if (spans.counts != want.counts) Fail("a kernel counted otherwise in spans than the single walk");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static platform::RecordingToolkit toolkit;
  static MemoryFile data_file("data"), payload_file("payload"), output_file("output");

  std::array<std::uint8_t, 5> head{};
  std::copy_n(input, std::min(size, head.size()), head.begin());
  const int profile = head[0] % 5;
  const int param = head[0] / 5;
  const int threads = 1 + (head[1] & 7);
  const std::size_t copies = std::size_t{1} << (head[1] >> 5);
  const std::uint32_t flip = head[2] | static_cast<std::uint32_t>(head[3]) << 8 | static_cast<std::uint32_t>(head[4]) << 16;
  const int kernel = (head[1] >> 3) & 3;
  const std::size_t walks = 2 * (1 + std::size_t{(head[4] >> 5) % 4u});
  const auto build = (head[4] & 0x10) != 0 ? SplitDecoder::window_build::plain : SplitDecoder::window_build::best;

  // The data: the bytes after the head, mapped onto the values the
  // profile's tree has codes for, in copies, and then once each value with
  // a code that has not occurred, so that every leaf counts at least 1 as
  // in an archive.
  byte_vector mapped(input + std::min(size, head.size()), input + size);
  const std::vector<std::int32_t> counts = ProfileCounts(profile, param);
  byte_vector symbols;
  if (!counts.empty()) {
    for (int v = 0; v < 256; ++v) {
      if (counts[static_cast<std::size_t>(v)] > 0) symbols.push_back(static_cast<std::uint8_t>(v));
    }
    for (std::uint8_t& b : mapped) b = symbols[b % symbols.size()];
  }
  byte_vector data;
  for (std::size_t k = 0; k < copies && data.size() < kMaxData; ++k) data.insert(data.end(), mapped.begin(), mapped.end());
  if (data.size() > kMaxData) data.resize(kMaxData);
  const value_counts mapped_counts = CountsOf(data);
  for (const std::uint8_t v : symbols) {
    if (mapped_counts[v] == 0) data.push_back(v);
  }

  // The tree, from the profile's counts or the data's own.
  ResetCells();
  if (counts.empty()) {
    for (const std::uint8_t b : data) ++cur_file.cells[b]->count;
  } else {
    for (int v = 0; v < 256; ++v) cur_file.cells[static_cast<std::size_t>(v)]->count = counts[static_cast<std::size_t>(v)];
  }
  cur_file.size = static_cast<std::int32_t>(data.size());
  MakeCodes();
  const code_table codes = TableOfCells();
  // The header's counts are the data's: a profile's counts shaped the tree
  // only.
  const value_counts data_counts = CountsOf(data);
  for (int k = 0; k <= cur_file.last; ++k) {
    byte_jachejka& cell = *cur_file.cells[static_cast<std::size_t>(k)];
    cell.count = static_cast<std::int32_t>(data_counts[cell.symbol]);
  }

  engine::SetThreadCount(threads);
  data_file.Put(data);
  payload_file.Clear();
  {
    platform::File in, out;
    in.Adopt(data_file.fd(), "data");
    out.Adopt(payload_file.fd(), "payload");
    EncodePayload(codes, in, cur_file.size, out);
    in.Close();
    out.Close();
  }
  const byte_vector payload = payload_file.Get();
  if (payload != fuzz_support::BitByBitPayload(codes, data)) Fail("the payload differs from the bit-by-bit form");

  const decode_result plain = Decode(payload_file, output_file);
  if (plain.damaged) Fail("a sound payload was reported damaged");
  if (plain.output != data) Fail("the decoded bytes differ from the data");
  if (plain.returned != cur_file.size) Fail("the decoder returned another size");

  CheckKernel(payload, kernel, walks, build);
  if (!payload.empty()) CheckDamaged(data, payload, flip, payload_file, output_file);

  if (!toolkit.messages.empty()) Fail("a message was shown");
  if (in_file.IsOpen() || out_file.IsOpen()) Fail("a file left open");
  FreeTree(cur_file.root);
  cur_file.root = nullptr;
  ResetCells();
  return 0;
}
