// unpack.h - restoring a packed file from its archive
#pragma once

#include <string>

#include "engine/archive/target.h"
#include "engine/messages.h"  // kArchiveDamaged, kUnpackFailed, with the engine's other messages

// Unpacks the archive at path next to it, under the restored name followed
// by " new". Reports every failure with a message and returns normally.
void UnpackFile(const std::string& path);
// The same, writing the restored bytes to target. With a descriptor as the
// target the archive's name need not end in ".hfn".
void UnpackFile(const std::string& path, const output_target& target);
// Unpacks the archive read as a stream from descriptor fd (standard input)
// into target, which must name a path or a descriptor; name is the input's
// name in messages.
void UnpackStream(int fd, const std::string& name, const output_target& target);
// Decodes the archive at path with every check, writing nothing; any name is
// accepted and the archive is opened for reading only. Reports failures as
// unpacking does.
void TestArchive(const std::string& path);

// Unpacks the archive named by cur_file.name.
void UnpackArchive();

// Reads the header of in_file, rebuilds the tree and decodes the payload
// into out_file; reports any failure as a damaged archive.
void ReadArchive();
