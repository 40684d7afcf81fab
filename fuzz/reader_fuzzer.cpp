// reader_fuzzer.cpp - any bytes as an archive, through UnpackFile
//
// Whatever the bytes, unpacking must end normally with both files closed,
// show at most the one message of a damaged archive and write no more than
// the header's unpacked size. Whenever the header is accepted, the output
// must be what walking the tree bit by bit gives over the payload bytes the
// header's counts and code lengths call for (all of them, or as many as
// there are), at most the unpacked size of it, and the message must be
// shown exactly when the payload does not match the header, or a trailer
// stands where one can ("XXH3" right after the payload or among the last 16
// bytes' first four, or the header's size at the fifth byte after the
// payload) and the archive is not exactly the payload and one trailer of
// the size whose hash the output has. An output is left only for a cut
// header (empty) or a plain archive whose payload ends early (a prefix).
// The number of threads is taken from the input, so every count meets
// every input shape.
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/decode.h"
#include "engine/huffman/tree.h"
#include "engine/parallel/workers.h"
#include "fuzz/fuzz_support.h"
#include "tests/recording_toolkit.h"

namespace {

struct walked {
  bool cut = false;       // the archive ends inside its header
  bool accepted = false;  // the header passed its checks
  bool checksummed = false;  // a trailer stands where one can
  bool sound = false;     // the payload matches the header
  bool mismatched = false;  // whole, but its counts or fill bits differ from the header's
  std::vector<std::uint8_t> out;
};

// The archive as the plain walk decodes it: from the root, one bit at a
// time, most significant first, a byte at each leaf (every bit when the root
// is a leaf).
walked WalkDecode(const std::string& archive, const std::uint8_t* data, std::size_t size) {
  walked result;
  in_file.Bind(archive);
  in_file.OpenRead();
  try {
    ReadHeader();
  } catch (const std::runtime_error&) {
    in_file.Close();
    ResetCells();
    result.cut = true;
    return result;
  }
  try {
    CheckHeader();
  } catch (const std::runtime_error&) {  // a header no archive has
    in_file.Close();
    ResetCells();
    return result;
  }
  in_file.Close();
  result.accepted = true;
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  std::array<std::int64_t, 256> expected{};
  std::int64_t bits = 0;
  bool too_long = false;
  for (int k = 0; k <= cur_file.last; ++k) {
    const byte_jachejka& cell = *cur_file.cells[k];
    if (cell.count == 0) continue;
    const auto length = static_cast<std::int64_t>(CodeOf(cur_file.root, cell.symbol).size());
    too_long = too_long || length > kMaxCodeLength;
    expected[cell.symbol] += cell.count;
    bits += cell.count * length;
  }
  const std::int64_t needed = (bits + 7) / 8;
  const auto header = static_cast<std::size_t>(HeaderSize(cur_file.last));
  const std::size_t have = size > header ? size - header : 0;
  const auto limit = static_cast<std::size_t>(std::max(cur_file.size, 0));
  if (!too_long) {
    const std::size_t used = std::min<std::size_t>(have, static_cast<std::size_t>(needed));
    const byte_jachejka* const root = cur_file.root;
    const byte_jachejka* at = root;
    for (std::size_t i = header; i < header + used && result.out.size() < limit; ++i) {
      for (int bit = 7; bit >= 0 && result.out.size() < limit; --bit) {
        if (!IsLeaf(at)) at = ((data[i] >> bit) & 1) ? at->right : at->left;
        if (IsLeaf(at)) {
          result.out.push_back(at->symbol);
          at = root;
        }
      }
    }
    std::array<std::int64_t, 256> got{};
    for (std::uint8_t v : result.out) ++got[v];
    const unsigned fill = static_cast<unsigned>(8 * needed - bits);
    const unsigned mask = (1u << fill) - 1;
    result.sound = have >= static_cast<std::size_t>(needed) && got == expected &&
                   (needed == 0 || (data[header + static_cast<std::size_t>(needed) - 1] & mask) == mask);
    // A trailer: 16 bytes after the payload, the tag, the size and the hash,
    // little-endian.
    const auto surplus = static_cast<std::int64_t>(have) - needed;
    const std::uint8_t* const after = data + header + static_cast<std::size_t>(std::max<std::int64_t>(needed, 0));
    std::int32_t size_field = 0;
    if (surplus >= 16) std::memcpy(&size_field, after + 4, 4);
    const bool tag_after = surplus >= 4 && std::memcmp(after, "XXH3", 4) == 0;
    const bool size_after = surplus >= 16 && size_field == cur_file.size;
    const bool tag_last = have >= 16 && std::memcmp(data + size - 16, "XXH3", 4) == 0;
    result.checksummed = tag_after || size_after || tag_last;
    if (result.checksummed) {
      std::uint64_t hash = 0;
      if (surplus >= 16) std::memcpy(&hash, after + 8, 8);
      result.sound = result.sound && surplus == 16 && tag_after && size_after &&
                     hash == XXH3_64bits(result.out.data(), result.out.size());
    }
    result.mismatched = (result.checksummed || have >= static_cast<std::size_t>(needed)) && !result.sound;
  }
  FreeTree(cur_file.root);
  ResetCells();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  static platform::RecordingToolkit toolkit;
  static const std::string archive = ScratchDir() + "/input!bin.hfn";
  static const std::string output = ScratchDir() + "/input.bin new";

  const int thread_counts[] = {1, 2, 3, 7, 0};
  const unsigned sum = std::accumulate(data, data + size, 0u);
  engine::SetThreadCount(thread_counts[sum % 5]);

  toolkit.messages.clear();
  WriteAll(archive, data, size);
  UnpackFile(archive);

  std::int64_t declared = 0;
  if (size >= 4) {
    std::uint32_t u;
    std::memcpy(&u, data, 4);  // little-endian machine, as the format
    declared = static_cast<std::int32_t>(u);
  }
  const walked expected = WalkDecode(archive, data, size);
  const std::int64_t written = SizeOf(output);
  // A payload found to be wrong, a checksummed archive that does not fit its
  // trailer and a header no archive has leave no output.
  const bool kept = expected.cut || (expected.accepted && !expected.mismatched);
  if (written >= 0 && !kept) Fail("an output left whose bytes are known to be wrong");
  if (written < 0 && kept) Fail("no output file");
  if (written > (declared > 0 ? declared : 0)) Fail("more output than the unpacked size");
  if (toolkit.messages.empty()) {
    if (written != declared) Fail("a short output reported as success");
  } else if (toolkit.messages.size() != 1 || toolkit.messages[0] != kArchiveDamaged) {
    Fail("a message other than the one of a damaged archive");
  }
  if (in_file.IsOpen() || out_file.IsOpen()) Fail("a file left open");
  if (Application.Terminated()) Fail("the application was asked to end");
  if (expected.mismatched) {
    if (toolkit.messages.empty()) Fail("a payload that does not match its header reported as sound");
  } else if (expected.accepted) {
    if (ReadAll(output) != expected.out) Fail("output differs from the bit-by-bit walk");
    if (expected.sound != toolkit.messages.empty()) Fail("the message does not match the payload's soundness");
  } else if (expected.cut && written != 0) {
    Fail("output from a header cut short");
  }
  Remove(output);
  return 0;
}
