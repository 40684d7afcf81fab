// unpack.h - restoring a packed file from its archive
#pragma once

#include <string>

inline constexpr const char* kArchiveDamaged = "архив испорчен!";
inline constexpr const char* kUnpackFailed = "Ошибка распаковки файла";

// Unpacks the archive at path next to it, under the restored name followed
// by " new". Reports every failure with a message and returns normally.
void UnpackFile(const std::string& path);

// Unpacks the archive named by cur_file.name.
void UnpackArchive();

// Reads the header of in_file, rebuilds the tree and decodes the payload
// into out_file; reports any failure as a damaged archive.
void ReadArchive();
