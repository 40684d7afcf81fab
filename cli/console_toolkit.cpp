// console_toolkit.cpp - messages of the command line
#include "cli/console_toolkit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/archive/front_end.h"

namespace cli {

// Turns the engine's messages into text on stderr that names the file being worked on. SetSubject
// has to come before the work on each file: it also clears the last failure, so a reason left by
// one file cannot appear under the next. ShowMessage takes the stored failure as the reason,
// clears it and leaves the printing to Report.
void ConsoleToolkit::SetSubject(std::string subject, std::string stand_in) {
  subject_ = std::move(subject);
  stand_in_ = std::move(stand_in);
  ClearLastFailure();
}

void ConsoleToolkit::ShowMessage(std::string_view text) {
  const failure_detail& failure = LastFailure();
  // The failure is stored as text, so a closed pipe is recognised by the system's wording for
  // EPIPE.
  if (failure.path == kStdoutName && failure.reason == std::strerror(EPIPE)) output_closed_ = true;
  if (output_closed_) {
    ClearLastFailure();
    return;
  }
  std::string reason;
  if (!failure.reason.empty()) {
    const bool subject_itself =
        failure.path.empty() || failure.path == subject_ || (!stand_in_.empty() && failure.path == stand_in_);
    reason = subject_itself ? failure.reason : failure.path + ": " + failure.reason;
  }
  ClearLastFailure();
  Report(text, reason);
}

void ConsoleToolkit::Report(std::string_view text, const std::string& reason) {
  if (before_message_) before_message_();
  std::string line = "hfn: ";
  if (!subject_.empty()) line += subject_ + ": ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i];
  }
  if (!reason.empty()) line += " (" + reason + ")";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ++messages_shown_;
}

}  // namespace cli
