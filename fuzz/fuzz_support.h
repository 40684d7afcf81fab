// fuzz_support.h - a scratch folder and file helpers shared by the fuzz targets
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"

namespace fuzz_support {

// A private folder under TMPDIR (or /tmp) for the files of one input, made
// on first use and removed at exit.
const std::string& ScratchDir();

void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t size);
// The file's bytes; empty when it does not exist.
std::vector<std::uint8_t> ReadAll(const std::string& path);
// The file's size, or -1 when it does not exist.
std::int64_t SizeOf(const std::string& path);
void Remove(const std::string& path);

// The payload of data in its plainest form, one bit at a time: the code
// texts of the bytes in turn, most significant bit first, the last byte
// filled up with 1 bits.
std::vector<std::uint8_t> BitByBitPayload(const code_table& codes, const std::vector<std::uint8_t>& data);

// Up to `values` bytes walked bit by bit from root over payload, most
// significant bit first: a byte at each leaf, and when root is itself a
// leaf, one for every bit. *bits_used gets the bits the walk consumed; the
// walk stops early where the payload ends.
std::vector<std::uint8_t> WalkPayload(const byte_jachejka* root, const std::vector<std::uint8_t>& payload,
                                      std::size_t values, std::uint64_t* bits_used);

// Prints what went wrong and aborts, so libFuzzer (or the replay) saves or
// reports the input.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz_support
