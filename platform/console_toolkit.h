// console_toolkit.h - the front end of the command line: messages on stderr
#pragma once

#include <functional>

#include "platform/toolkit.h"

namespace platform {

class ConsoleToolkit : public Toolkit {
 public:
  // Called on every event dispatch (at most every few milliseconds): the
  // command line draws its progress bar from it.
  using Ticker = std::function<void()>;

  void DispatchEvents() override {
    if (ticker_) ticker_();
  }
  // Each message on its own line; a CR LF pair inside becomes one line break.
  void ShowMessage(std::string_view text) override;
  void Terminate() override {}

  void SetTicker(Ticker ticker) { ticker_ = std::move(ticker); }
  // Called before a message is printed, so a progress bar can clear its line.
  void SetBeforeMessage(std::function<void()> hook) { before_message_ = std::move(hook); }
  int messages_shown() const { return messages_shown_; }

 private:
  Ticker ticker_;
  std::function<void()> before_message_;
  int messages_shown_ = 0;
};

}  // namespace platform
