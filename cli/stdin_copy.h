// stdin_copy.h - standard input kept in a file of no name
#pragma once

#include <string>

#include "cli/console_toolkit.h"

namespace cli {

// Standard input kept in a file of no name, for what must read it as a file
// (packing's two passes, a listing's sizes): made with O_TMPFILE in $TMPDIR,
// or removed from its folder as soon as it is open, so that nothing of it
// outlives hfn, whatever ends it. The readers open it again through /proc.
class stdin_copy {
 public:
  stdin_copy() = default;
  stdin_copy(const stdin_copy&) = delete;
  stdin_copy& operator=(const stdin_copy&) = delete;
  ~stdin_copy();

  // Copies all of standard input, pumping after every block. On a failure
  // shows the message of a file that cannot be read, with its reason, and
  // returns false.
  bool Make(ConsoleToolkit& console);

  // The copy's path for opening it again, once made.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace cli
