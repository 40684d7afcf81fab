// console_toolkit.cpp - messages of the command line
#include "platform/console_toolkit.h"

#include <cstdio>
#include <string>

namespace platform {

// Writes a message to stderr as one newline-ended string, after calling before_message_ if it is
// set, and counts it.
void ConsoleToolkit::ShowMessage(std::string_view text) {
  if (before_message_) before_message_();
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the \r of a \r\n pair is dropped; a lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i];
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ++messages_shown_;
}

}  // namespace platform
