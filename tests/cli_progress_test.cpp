// cli_progress_test.cpp - the progress bar's line, without a terminal
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/progress.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {


// The bar and its number measure the same thing, the whole run: packing's
// two passes fill them once together.
TEST(CliProgress, ProgressBarAndNumberMeasureTheWholeRun) {
  const struct {
    int passes;
    int reads;  // 0: one read per pass
    std::uint64_t done;
    const char* line;
  } cases[] = {
      {2, 0, 0, "f  pass 1/2  [                        ]   0%"},
      {2, 0, 500, "f  pass 1/2  [######                  ]  25%"},
      {2, 0, 999, "f  pass 1/2  [###########             ]  49%"},
      {2, 0, 1000, "f  pass 2/2  [############            ]  50%"},
      {2, 0, 1500, "f  pass 2/2  [##################      ]  75%"},
      {2, 0, 2000, "f  pass 2/2  [########################] 100%"},
      {2, 0, 2500, "f  pass 2/2  [########################] 100%"},
      // With a checksum the second pass reads the input twice.
      {2, 3, 750, "f  pass 1/2  [######                  ]  25%"},
      {2, 3, 1500, "f  pass 2/2  [############            ]  50%"},
      {2, 3, 3000, "f  pass 2/2  [########################] 100%"},
      {1, 0, 250, "f  pass 1/1  [######                  ]  25%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cli::Progress progress(true);
    progress.Start("f", c.passes, 1000, c.reads);
    const std::string line = progress.Line(c.done, 2.0);
    EXPECT_EQ(line.substr(0, line.find('%') + 1), c.line);
  }
}

}  // namespace
