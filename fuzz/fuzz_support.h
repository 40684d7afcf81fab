// fuzz_support.h - a scratch folder and file helpers shared by the fuzz targets
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Prints what went wrong and aborts, so libFuzzer (or the replay) saves or
// reports the input.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz_support
