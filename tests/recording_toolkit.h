// recording_toolkit.h - a front end for tests that records every call
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace platform {

class RecordingToolkit : public Toolkit {
 public:
  // Installs itself into Application for its lifetime.
  RecordingToolkit();
  ~RecordingToolkit() override;

  void DispatchEvents() override { ++dispatches; }
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  void Terminate() override { ++terminate_requests; }

  // Pumps accounted since construction or the last Clear().
  std::uint64_t pumps() const { return Application.PumpCount() - pump_base_; }
  void Clear();

  std::vector<std::string> messages;
  int terminate_requests = 0;
  std::uint64_t dispatches = 0;

 private:
  Toolkit* previous_;
  std::uint64_t pump_base_;
};

}  // namespace platform
