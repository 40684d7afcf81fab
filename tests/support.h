// support.h - temporary folders, files and unprivileged runs for the tests
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using bytes = std::vector<std::uint8_t>;

// The thread counts every test of a parallel path runs on: one thread, a
// few, both sides of eight (from eight threads on a worker reads the
// payload while the calling thread writes), and 0, every core.
inline constexpr int kThreadCounts[] = {1, 2, 3, 7, 8, 9, 0};
// The messages a front end showed, in order.
using messages = std::vector<std::string>;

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

// A tmpfs of the given size ("256k") mounted on a fresh folder for the
// scope, when the machine allows it (root); why() says why not.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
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
// Every path below folder, folders and files at any depth, each starting
// with folder, sorted.
std::vector<std::string> ListingTree(const std::string& folder);
// The paths that the files process pid has open lead to, as /proc shows
// them (an unnamed file as "folder/#inode (deleted)"); empty when the
// process has ended.
std::vector<std::string> OpenFilesOf(pid_t pid);
// True when process pid has a file open in folder other than the one named
// except.
bool HasFileOpenIn(pid_t pid, const std::string& folder, const std::string& except = "");

// Writes all of data to fd, a write at a time; false when a write fails.
bool WriteAll(int fd, const void* data, std::size_t size);

// The messages a front end showed, one a line: the form a child process of
// RunUnprivileged hands them back in.
std::string Joined(const messages& shown);

// The ways a name can lead to another file: the link itself is replaced by
// a new file, never written through.
struct link_kind {
  const char* what;
  int (*make_link)(const char* target, const char* name);
  bool target_exists;
};
inline constexpr link_kind kLinkKinds[] = {
    {"symbolic link to a file", ::symlink, true},
    {"symbolic link to nothing", ::symlink, false},
    {"hard link", ::link, true},
};

// For a child process after fork: standard input from /dev/null, standard
// output into out_path and standard error into err_path (they may be the
// same file), folder as the working folder, then program with args. Never
// returns; the child exits with 127 when a step fails.
[[noreturn]] void ExecInFolder(const std::string& folder, const std::string& program,
                               const std::vector<std::string>& args, const std::string& out_path,
                               const std::string& err_path);

// Runs body in a child process under an unprivileged user (uid and gid
// 65534) when the tests run as root, which ignores file modes; otherwise in
// a child under the current user. The child's returned text comes back.
// Returns nullopt, with the reason in *why, when no such child can be made;
// throws std::runtime_error, with what body threw, when the child was made
// but body threw or the child died.
std::optional<std::string> RunUnprivileged(const std::function<std::string()>& body,
                                           std::string* why);
// The same under the current user: for changes to the process that must not
// outlive the test, such as resource limits.
std::optional<std::string> RunInChild(const std::function<std::string()>& body, std::string* why);

// The program at path as the child of RunUnprivileged can run it. The build
// folder may lie below a folder that user 65534 cannot enter (a home folder
// of mode 0700), so as root the program is copied, once per test program,
// into a fresh folder of mode 0755 under /tmp, removed at its end; under
// any other user it is path itself. Returns nullopt, with the reason in
// *why, when user 65534 cannot run the copy either.
std::optional<std::string> UnprivilegedProgram(const std::string& path, std::string* why);

}  // namespace testing_support
