// console_toolkit.h - the front end of the command line: messages on stderr
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/toolkit.h"

namespace cli {

// The name of standard output in messages.
inline constexpr const char* kStdoutName = "stdout";

// Prints every message as "hfn: SUBJECT: MESSAGE (reason)", where SUBJECT is
// the file argument being worked on and the reason is what the file layer
// knows of its last failure: the system's text alone when the failed file is
// the subject (or stands in for it), "NAME: text" when it is another file.
// A failure to write standard output because its reader has gone (a closed
// pipe) prints nothing: from then on no message is printed, and the command
// line ends as if by SIGPIPE (output_closed).
class ConsoleToolkit : public platform::Toolkit {
 public:
  // Called on every event dispatch (at most every few milliseconds): the
  // command line draws its progress bar from it.
  using Ticker = std::function<void()>;

  void DispatchEvents() override {
    if (ticker_) ticker_();
  }
  // A CR LF pair inside a message becomes one line break; the reason, if
  // any, is used up by the message that shows it.
  void ShowMessage(std::string_view text) override;
  void Terminate() override {}

  // The same with a reason given by the command line itself.
  void Report(std::string_view text, const std::string& reason);

  // subject: the argument as given (empty: none); stand_in: a file that the
  // failure reasons treat as the subject itself (a copy of standard input).
  void SetSubject(std::string subject, std::string stand_in = {});

  void SetTicker(Ticker ticker) { ticker_ = std::move(ticker); }
  // Called before a message is printed, so a progress bar can clear its line.
  void SetBeforeMessage(std::function<void()> hook) { before_message_ = std::move(hook); }
  int messages_shown() const { return messages_shown_; }
  // True once a message was owed to a closed standard output.
  bool output_closed() const { return output_closed_; }

 private:
  Ticker ticker_;
  std::function<void()> before_message_;
  std::string subject_;
  std::string stand_in_;
  int messages_shown_ = 0;
  bool output_closed_ = false;
};

}  // namespace cli
