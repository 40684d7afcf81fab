// test_main.cpp - the main of every engine test program, with the checks
// that each test leaves the engine as it found it
#include <gtest/gtest.h>

#include "engine/archive/files.h"
#include "engine/huffman/cells.h"
#include "platform/toolkit.h"

namespace {

// After every test: both engine files closed and no request to end pending,
// whatever the test did (an operation closes its files on every path; a
// rejected name's request to end is the test toolkit's to forget).
class EngineLeftClean : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (in_file.IsOpen()) ADD_FAILURE() << info.name() << " left in_file open: " << in_file.path();
    if (out_file.IsOpen()) ADD_FAILURE() << info.name() << " left out_file open: " << out_file.path();
    if (Application.Terminated()) ADD_FAILURE() << info.name() << " left a request to end pending";
    in_file.CloseQuietly();
    out_file.CloseQuietly();
    Application.ClearTerminated();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EngineLeftClean);
  return RUN_ALL_TESTS();
}
