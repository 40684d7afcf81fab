// support.h - temporary folders, files and unprivileged runs for the tests
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with all its
// contents at the end of the scope. Mode 0777, so an unprivileged child can
// use it too.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const bytes& content);
void WriteFile(const std::string& path, const std::string& content);
bytes ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::int64_t FileSize(const std::string& path);
bytes ToBytes(const std::string& text);
// n bytes of a fixed pseudo-random sequence: one mt19937 draw per byte.
bytes RandomBytes(std::size_t n, unsigned seed);
// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder);

// Runs body in a child process under an unprivileged user (uid and gid
// 65534) when the tests run as root, which ignores file modes; otherwise in
// a child under the current user. The child's returned text comes back.
// Returns nullopt, with the reason in *why, when no such child can be made.
std::optional<std::string> RunUnprivileged(const std::function<std::string()>& body,
                                           std::string* why);

}  // namespace testing_support
