// fuzz_support.cpp - scratch folder and whole-file helpers for the fuzz targets
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz_support {

namespace {

// Gives the fuzz targets whole-file helpers and two slow reference forms of the codec to compare
// its results with: BitByBitPayload builds a payload from the code texts, WalkPayload takes one
// apart along the tree. The scratch folder lives in a static object, so a normal exit removes it,
// while Fail aborts without running destructors and leaves it with its files. A folder or file
// that cannot be made or written ends in Fail; ReadAll and SizeOf answer a file they cannot open
// or stat with an empty result or -1.
struct Scratch {
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hfn-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create a scratch file");
  std::size_t at = 0;
  while (at < size) {
    const ssize_t put = ::write(fd, data + at, size - at);
    // A write may take only part of the bytes, hence the loop; 0 counts as failure so that it
    // cannot spin.
    if (put <= 0) Fail("cannot write a scratch file");
    at += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::vector<std::uint8_t> content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  std::uint8_t chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) content.insert(content.end(), chunk, chunk + got);
  ::close(fd);
  return content;
}

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

std::vector<std::uint8_t> BitByBitPayload(const code_table& codes, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  unsigned bits = 0;  // bits in the last byte of out
  for (const std::uint8_t b : data) {
    for (const char bit : codes.text[b]) {
      // A byte is added only when a bit needs it, so empty data gives an empty payload.
      if (bits == 0) out.push_back(0);
      if (bit == '1') out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> bits));
      bits = (bits + 1) % 8;
    }
  }
  // Codes 10 and 110 leave 0xB0 with bits = 5; 0xFF >> 5 is 0x07, giving 0xB7.
  if (bits != 0) out.back() = static_cast<std::uint8_t>(out.back() | (0xFFu >> bits));
  return out;
}

std::vector<std::uint8_t> WalkPayload(const byte_jachejka* root, const std::vector<std::uint8_t>& payload,
                                      std::size_t values, std::uint64_t* bits_used) {
  std::vector<std::uint8_t> out;
  const std::uint64_t end = 8 * static_cast<std::uint64_t>(payload.size());
  std::uint64_t at = 0;
  const byte_jachejka* node = root;
  while (out.size() < values && at < end) {
    const bool one = (payload[at / 8] >> (7 - at % 8)) & 1;
    ++at;
    // A root that is a leaf stays put, but its bit was already consumed above.
    if (!IsLeaf(node)) node = one ? node->right : node->left;
    if (IsLeaf(node)) {
      out.push_back(node->symbol);
      node = root;
    }
  }
  // A walk cut off inside a code consumed the bits up to the end.
  *bits_used = at;
  return out;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz_support
