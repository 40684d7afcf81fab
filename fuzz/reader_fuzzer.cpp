// reader_fuzzer.cpp - any bytes as an archive, through UnpackFile
//
// Whatever the bytes, unpacking must end normally with both files closed,
// show at most the one message of a damaged archive, write no more than the
// header's unpacked size, and write exactly that size when it shows nothing.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "fuzz/fuzz_support.h"
#include "platform/recording_toolkit.h"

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
  Remove(output);
  return 0;
}
