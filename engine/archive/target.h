// target.h - where an operation writes its result
#pragma once

#include <string>

// By default an operation writes next to its input under the derived name
// (the archive name when packing, the restored name followed by " new" when
// unpacking). A front end may name another path, or hand over a descriptor
// that is already open, such as standard output, to write the bytes to as a
// stream.
struct output_target {
  std::string path;  // empty: the derived name
  int fd = -1;       // 0 or more: write to this descriptor; path is then only its name in messages
  // The output takes the input's permission bits and modification time;
  // false where the input is a stand-in (standard input kept in a
  // temporary file): the output then gets the default mode and the current time.
  bool carry_attributes = true;
};
