// toolkit.h - the application object the engine talks to: pumping, messages, ending
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace platform {

// What a front end (window, command line, tests) supplies to the engine.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Handles every waiting event and returns.
  virtual void DispatchEvents() = 0;
  // Shows a message and returns once the user has seen it.
  virtual void ShowMessage(std::string_view text) = 0;
  // Asks the application to end once control is back in its main loop.
  virtual void Terminate() = 0;
};

}  // namespace platform

// The engine pumps after every byte, bit and comparison, so a pump is a
// counter: real events are dispatched at most once per dispatch interval,
// and the clock is read only every 256th single pump or once per bulk call.
class TApplication {
 public:
  static constexpr std::chrono::milliseconds kDispatchInterval{10};

  void ProcessMessages() {
    if ((++pumps_ & 0xFF) == 0) Poll();
  }
  // Accounts `times` pumps at once: the same as that many pumps in a row.
  void ProcessMessages(std::uint64_t times) {
    pumps_ += times;
    Poll();
  }
  // Dispatches events if the dispatch interval has passed, accounting no
  // pump: for waits and long system calls outside the engine's loops.
  void PollEvents() { Poll(); }
  void Terminate();

  // Start-up of the window front end, defined in platform/qt/application.h:
  // start the toolkit, create a form (the first becomes the main form), show
  // the main form and dispatch events until the application is asked to end.
  void Initialize(int argc, char** argv);
  template <class Form>
  void CreateForm(Form*& form);
  int Run();

  // Installs the front end; nullptr leaves messages on stderr and no events.
  void SetToolkit(platform::Toolkit* toolkit) { toolkit_ = toolkit; }
  platform::Toolkit* toolkit() const { return toolkit_; }

  std::uint64_t PumpCount() const { return pumps_; }
  bool Terminated() const { return terminated_; }
  // Forgets an earlier request to end (a new run of a front end).
  void ClearTerminated() { terminated_ = false; }

 private:
  void Poll();

  platform::Toolkit* toolkit_ = nullptr;
  std::uint64_t pumps_ = 0;
  std::chrono::steady_clock::time_point last_dispatch_{};
  bool terminated_ = false;
};

extern TApplication Application;

// Shows one message to the user through the installed front end.
void ShowMessage(std::string_view text);
