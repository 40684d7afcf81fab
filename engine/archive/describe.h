// describe.h - what an archive's header says, without decoding it
#pragma once

#include <cstdint>
#include <string>

struct archive_description {
  std::int64_t packed = 0;    // the archive's size in bytes
  std::int32_t unpacked = 0;  // the size of the file it holds
  int values = 0;             // distinct byte values in it
  int longest = 0;            // the longest code in bits (0 for an empty file)
  bool checksum = false;      // it ends in a trailer with the hash of its bytes
  std::string restored;       // the name unpacking restores, "" when it refuses the archive's name
};

// Reads and checks the header of the archive at path, opened for reading
// only, and the trailer where one can stand. Shows kFileAccessError for a
// file that cannot be read, kArchiveDamaged for a header no archive can
// have or a trailer that does not fit, and returns false; afterwards the
// table holds fresh cells and no tree. The restored name is found quietly:
// a refused name shows no message and does not end the application.
bool DescribeArchive(const std::string& path, archive_description& result);
