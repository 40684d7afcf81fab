// roundtrip_fuzzer.cpp - any bytes packed and unpacked give the same bytes
//
// The first input byte chooses the thread count (1 + its low 3 bits) and
// how many copies of the other bytes make the file (1 + 8 * its high 5
// bits, so that files span several chunks). Packing twice must give the
// same archive, packing on one thread that archive again, unpacking it the
// file again, and none of them may show a message.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/files.h"
#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/parallel/workers.h"
#include "fuzz/fuzz_support.h"
#include "tests/recording_toolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  static platform::RecordingToolkit toolkit;
  static const std::string input = ScratchDir() + "/input.bin";
  static const std::string archive = ScratchDir() + "/input!bin.hfn";
  static const std::string output = OutputName(input);

  int threads = 1;
  std::vector<std::uint8_t> file;
  if (size > 0) {
    threads = 1 + (data[0] & 7);
    const int copies = 1 + 8 * (data[0] >> 3);
    for (int k = 0; k < copies; ++k) file.insert(file.end(), data + 1, data + size);
  }
  toolkit.messages.clear();
  WriteAll(input, file.data(), file.size());
  engine::SetThreadCount(threads);
  PackFile(input);
  const std::vector<std::uint8_t> first = ReadAll(archive);
  PackFile(input);
  const std::vector<std::uint8_t> second = ReadAll(archive);
  engine::SetThreadCount(1);
  PackFile(input);
  const std::vector<std::uint8_t> single = ReadAll(archive);
  engine::SetThreadCount(threads);
  if (!toolkit.messages.empty()) Fail("packing showed a message");
  if (first.size() < 10) Fail("no archive");
  if (first != second) Fail("packing twice gave two archives");
  if (first != single) Fail("one thread gave another archive");

  UnpackFile(archive);
  if (!toolkit.messages.empty()) Fail("unpacking showed a message");
  const std::vector<std::uint8_t> restored = ReadAll(output);
  if (restored != file) {
    Fail("the unpacked bytes differ from the input");
  }
  if (in_file.IsOpen() || out_file.IsOpen()) Fail("a file left open");
  Remove(archive);
  Remove(output);
  return 0;
}
