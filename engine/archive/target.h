// target.h - where an operation writes its result
#pragma once

#include <string>

#include "engine/archive/files.h"
#include "engine/huffman/cells.h"
#include "platform/file.h"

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

// What a failed operation leaves of its output where nothing stood at the
// output's name (where a file stood, it always stays as it was).
enum class failed_output {
  keep_partial,   // what was written before the failure (the window)
  leave_nothing,  // nothing at all, as gzip and zstd (the command line)
};
inline failed_output failed_outputs = failed_output::keep_partial;
inline void SetFailedOutput(failed_output what) { failed_outputs = what; }

// Ends out_file after a failure: removed when its bytes are known to be
// wrong or no partial output is kept, else left as written.
inline void SettleFailedOutput(bool known_wrong) noexcept {
  if (known_wrong || failed_outputs == failed_output::leave_nothing) {
    out_file.Discard();
  } else {
    out_file.CloseQuietly();
  }
}

// Opens out_file for the running operation, with in_file open: adopts the
// target's descriptor, or creates a new file for the path out_file is bound
// to, which Close puts in place. A name that leads to the input itself is
// refused (the output would take the input's place). A created file carries
// the input's permission bits, times and (for root) owner when target asks
// for them and the input is a file; it is 0600 until it is complete, so the
// bytes are never open to more users than the input's are.
inline void OpenOutput(const output_target& target) {
  if (target.fd >= 0) {
    out_file.Adopt(target.fd, target.path.empty() ? "-" : target.path);
    return;
  }
  if (in_file.IsSameFile(out_file.path())) {
    platform::SetLastFailure(in_file.path(), "the output is the input");
    throw platform::FileError("the output is the input");
  }
  platform::file_attributes attributes;
  const bool carry = target.carry_attributes && in_file.Attributes(attributes);
  out_file.Create(carry ? 0600 : 0666);
  if (carry) out_file.Carry(attributes);
}
