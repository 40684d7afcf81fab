// pack.h - packing one file into an archive next to it
#pragma once

#include <string>

#include "engine/archive/target.h"
#include "engine/messages.h"  // kPackFailed, with the engine's other messages

// Packs the file at path into ArchiveName's archive. Reports every failure
// with a message and returns normally; afterwards the table holds fresh
// cells and no tree.
void PackFile(const std::string& path);
// The same, writing the archive to target instead of the derived name.
void PackFile(const std::string& path, const output_target& target);

// Whether PackFile ends the archive in a trailer with the hash of the input
// (checksum.h); off unless set, as the window packs.
void SetPackChecksum(bool append);

// Turns the counts into the table order, the tree and the codes, writes the
// archive and releases the tree.
void MakeArchive();

// Writes the archive of cur_file.name from the codes in the table: the
// header, then the input's codes, then the trailer when SetPackChecksum
// asks for one. Shows kPackFailed on a failure.
void WriteArchive();
