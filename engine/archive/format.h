// format.h - the byte layout of an archive's header
//
// An archive is a header followed by the payload. All numbers are 32-bit
// signed, little-endian:
//   offset 0          4 bytes  unpacked size
//   offset 4          1 byte   last: the table has last + 1 entries
//   offset 5 + 5k     1 byte   byte value of entry k
//   offset 6 + 5k     4 bytes  its count
//   offset 10 + 5last          payload: the codes of all bytes, MSB first,
//                              the last byte filled up with 1 bits
// Entries are in descending order of count, equal counts in ascending byte
// order; an empty file lists all 256 byte values with count 0. The payload
// is as long as its codes (PayloadLength); what follows it is ignored, but
// for the optional trailer of checksum.h.
//
// The payload's codes come from the tree that both sides build from the
// table as stored (BuildTree): level by level the range is sorted by count,
// stable, and its last two entries are merged, the one of smaller or equal
// count as the right child (bit 1), the other as the left (bit 0); the
// merged node goes last among entries of its count, so it is the first of
// them to be merged again. A code is the path from the root to its cell; a
// one-entry table's only code is the single bit 0. Reader and writer agree
// only because they follow this rule exactly, from the table in this order.
#pragma once

#include <cstdint>

#include "engine/huffman/cells.h"

inline constexpr std::int64_t HeaderSize(std::uint8_t last) { return 10 + 5 * std::int64_t{last}; }
static_assert(HeaderSize(0) == 10 && HeaderSize(255) == 1285);

// Writes the header of cur_file to out_file, in one write.
void WriteHeader();

// Reads the header from in_file into fresh cells of cur_file (size, last
// and cells 0..last), leaving the file at the first payload byte.
void ReadHeader();

// Throws engine::DataError for a header that no archive can have: a
// negative size or count, counts that do not add up to the size, a byte
// value listed twice, a count of 0 anywhere but in the empty file's table
// (256 entries, size 0), counts out of descending order, or equal counts
// out of ascending byte order.
void CheckHeader();

// The size of the open in_file less the header that state's last implies.
std::int64_t PayloadSize(const File_& state);

// The payload's length in bytes that state's table implies through its tree
// (state.root, built): the sum over its cells of count times code length,
// in whole bytes.
std::int64_t PayloadLength(const File_& state);

