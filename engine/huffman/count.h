// count.h - the first pass of packing: how often each byte value occurs
#pragma once

#include <string>

// The message shown when the file to count cannot be read.
inline constexpr const char* kFileAccessError = "ошибка доступа к файлу!";

// Counts the bytes of the file at path into fresh cells of cur_file (in
// reset order) and records its length in cur_file.size. On a failure shows
// kFileAccessError and returns false; the counts then hold the whole blocks
// counted before it, and the size is kept when the file could not be opened.
// Pumps once per byte and once per block of 4096 bytes, besides ResetCells.
bool CountFrequencies(const std::string& path);
