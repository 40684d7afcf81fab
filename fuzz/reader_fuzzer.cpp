// reader_fuzzer.cpp - any bytes as an archive, through UnpackFile
//
// Whatever the bytes, unpacking must end normally with both files closed,
// show at most the one message of a damaged archive, write no more than the
// header's unpacked size, and write exactly that size when it shows nothing.
// What it writes must be what walking the tree bit by bit gives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/format.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/tree.h"
#include "fuzz/fuzz_support.h"
#include "tests/recording_toolkit.h"

namespace {

// The archive's bytes as the plain walk decodes them: from the root, one bit
// at a time, most significant first, a byte at each leaf (every bit when the
// root is a leaf), at most the header's size of them.
std::vector<std::uint8_t> WalkDecode(const std::string& archive, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  in_file.Bind(archive);
  in_file.OpenRead();
  ReadHeader();
  in_file.Close();
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  const byte_jachejka* const root = cur_file.root;
  const auto limit = static_cast<std::size_t>(std::max(cur_file.size, 0));
  const byte_jachejka* at = root;
  for (auto i = static_cast<std::size_t>(HeaderSize(cur_file.last)); i < size && out.size() < limit; ++i) {
    for (int bit = 7; bit >= 0 && out.size() < limit; --bit) {
      if (!IsLeaf(at)) at = ((data[i] >> bit) & 1) ? at->right : at->left;
      if (IsLeaf(at)) {
        out.push_back(at->symbol);
        at = root;
      }
    }
  }
  FreeTree(cur_file.root);
  ResetCells();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  static platform::RecordingToolkit toolkit;
  static const std::string archive = ScratchDir() + "/input!bin.hfn";
  static const std::string output = ScratchDir() + "/input.bin new";

  toolkit.messages.clear();
  WriteAll(archive, data, size);
  UnpackFile(archive);

  std::int64_t declared = 0;
  if (size >= 4) {
    std::uint32_t u;
    std::memcpy(&u, data, 4);  // little-endian machine, as the format
    declared = static_cast<std::int32_t>(u);
  }
  const std::int64_t written = SizeOf(output);
  if (written < 0) Fail("no output file");
  if (written > (declared > 0 ? declared : 0)) Fail("more output than the unpacked size");
  if (toolkit.messages.empty()) {
    if (written != declared) Fail("a short output reported as success");
  } else if (toolkit.messages.size() != 1 || toolkit.messages[0] != kArchiveDamaged) {
    Fail("a message other than the one of a damaged archive");
  }
  if (in_file.IsOpen() || out_file.IsOpen()) Fail("a file left open");
  if (Application.Terminated()) Fail("the application was asked to end");
  if (written > 0) {
    // Only a header that passed the checks yields output; a short payload
    // yields all it has, then the message.
    const std::vector<std::uint8_t> decoded = ReadAll(output);
    if (decoded != WalkDecode(archive, data, size)) Fail("output differs from the bit-by-bit walk");
  }
  Remove(output);
  return 0;
}
