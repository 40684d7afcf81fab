// naming.h - names of archives and of unpacked files
#pragma once

#include <string>

#include "engine/huffman/cells.h"
#include "engine/messages.h"

inline constexpr const char* kArchiveExtension = ".hfn";
inline constexpr const char* kOutputSuffix = " new";
// The two rejections, kNameMustEndInHfn and kWrongArchiveName, are in
// engine/messages.h with the engine's other messages.

// The archive's path for the file at state.name: the last dot of the file's
// own name (after its last '/' or '\') becomes '!', then ".hfn" is appended.
// Pumps once per character the backward scan passes over.
std::string ArchiveName(const File_& state);

// The packed file's path for the archive at state.name: the last '!' of the
// whole path becomes '.', and the first ".hfn" is removed. A name not ending
// in ".hfn", or one that leaves nothing, is rejected: the message is shown,
// the application is asked to end and the result is empty. Pumps once per
// character the backward scan passes over.
std::string RestoreName(const File_& state);

// The name an unpacked file is written under.
inline std::string OutputName(const std::string& restored) { return restored + kOutputSuffix; }
