// input.h - how the count and the operations open the file they read
#pragma once

#include "platform/file.h"

// How the operations open the file they read (the file to pack, the archive
// to unpack): by default as the window does, asking for write access too,
// so that a file that may not be written is refused; the command line asks
// for reading only.
void SetInputsReadOnly(bool read_only);
// Opens file, bound to its path, for reading as SetInputsReadOnly says.
void OpenInput(platform::File& file);
