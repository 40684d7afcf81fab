// recording_toolkit.cpp - the recording front end used by the tests
#include "tests/recording_toolkit.h"

namespace platform {

RecordingToolkit::RecordingToolkit()
    : previous_(Application.toolkit()), pump_base_(Application.PumpCount()) {
  Application.SetToolkit(this);
  Application.ClearTerminated();
}

RecordingToolkit::~RecordingToolkit() {
  Application.SetToolkit(previous_);
  Application.ClearTerminated();
}

void RecordingToolkit::Clear() {
  messages.clear();
  terminate_requests = 0;
  dispatches = 0;
  pump_base_ = Application.PumpCount();
  Application.ClearTerminated();
}

}  // namespace platform
