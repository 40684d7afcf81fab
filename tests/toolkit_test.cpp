// toolkit_test.cpp - the pump counter and the recording front end
#include "platform/toolkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "tests/recording_toolkit.h"

namespace {

TEST(Toolkit, BulkPumpsCountAsSinglePumps) {
  platform::RecordingToolkit toolkit;
  for (int i = 0; i < 1000; ++i) Application.ProcessMessages();
  Application.ProcessMessages(4097);
  Application.ProcessMessages(0);
  EXPECT_EQ(toolkit.pumps(), 5097u);
}

TEST(Toolkit, DispatchesRealEventsAtMostOncePerInterval) {
  platform::RecordingToolkit toolkit;
  // A million pumps in a tight loop take far less than the interval.
  for (int i = 0; i < 1000000; ++i) Application.ProcessMessages();
  EXPECT_LE(toolkit.dispatches, 100u);
}

TEST(Toolkit, RecordsMessagesAndRequestsToEnd) {
  platform::RecordingToolkit toolkit;
  ShowMessage("первое");
  ShowMessage("second");
  Application.Terminate();
  EXPECT_EQ(toolkit.messages, (std::vector<std::string>{"первое", "second"}));
  EXPECT_EQ(toolkit.terminate_requests, 1);
  EXPECT_TRUE(Application.Terminated());
}

}  // namespace

namespace {

// A bulk pump and a poll both dispatch once the interval has passed; only
// the pump is accounted.
TEST(Toolkit, DispatchesOnceTheIntervalHasPassed) {
  const struct {
    const char* what;
    void (*poll)();
    std::uint64_t pumps;
  } cases[] = {
      {"bulk pump of one", [] { Application.ProcessMessages(1); }, 2},
      {"poll", [] { Application.PollEvents(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RecordingToolkit toolkit;
    c.poll();
    const auto before = toolkit.dispatches;
    std::this_thread::sleep_for(TApplication::kDispatchInterval + std::chrono::milliseconds(2));
    c.poll();
    EXPECT_EQ(toolkit.dispatches, before + 1);
    EXPECT_EQ(toolkit.pumps(), c.pumps);
  }
}

}  // namespace
