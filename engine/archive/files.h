// files.h - the engine's two files, opened and closed by the operations
#pragma once

#include "engine/passes/input.h"  // OpenInput, which opens in_file as the front end chose
#include "platform/file.h"

// The engine's input: the file to pack (for the second pass over it) or the
// archive to unpack. Closed by the operation that opened it.
extern platform::File in_file;
// The engine's output: the archive, or the unpacked file. Closed by the
// operation that created it.
extern platform::File out_file;
