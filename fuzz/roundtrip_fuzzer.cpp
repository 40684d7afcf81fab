// roundtrip_fuzzer.cpp - any bytes packed and unpacked give the same bytes
//
// Packing twice must give the same archive, unpacking it the input again,
// and neither may show a message.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "fuzz/fuzz_support.h"
#include "tests/recording_toolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  static platform::RecordingToolkit toolkit;
  static const std::string input = ScratchDir() + "/input.bin";
  static const std::string archive = ScratchDir() + "/input!bin.hfn";
  static const std::string output = OutputName(input);

  toolkit.messages.clear();
  WriteAll(input, data, size);
  PackFile(input);
  const std::vector<std::uint8_t> first = ReadAll(archive);
  PackFile(input);
  const std::vector<std::uint8_t> second = ReadAll(archive);
  if (!toolkit.messages.empty()) Fail("packing showed a message");
  if (first.size() < 10) Fail("no archive");
  if (first != second) Fail("packing twice gave two archives");

  UnpackFile(archive);
  if (!toolkit.messages.empty()) Fail("unpacking showed a message");
  const std::vector<std::uint8_t> restored = ReadAll(output);
  if (restored.size() != size || !std::equal(restored.begin(), restored.end(), data)) {
    Fail("the unpacked bytes differ from the input");
  }
  if (in_file.IsOpen() || out_file.IsOpen()) Fail("a file left open");
  Remove(archive);
  Remove(output);
  return 0;
}
