// support.cpp - helpers shared by the tests
#include "tests/support.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testing_support {

// Tests get their scratch folders, file contents and child processes here. Setup that cannot be
// done is reported in one of two ways: file helpers throw, while steps that depend on the machine
// or on being root leave a reason text, so that a test can tell the two apart. Work under another
// user goes through a fork, with the body's string sent back over a pipe. Programs to be run by
// that user are first copied to a folder it can reach, and the copy is probed through the same
// fork.
bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  // Each byte is the low 8 bits of one generator output. The standard fixes the mt19937 sequence,
  // so a seed gives the same bytes everywhere.
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order; sorting lets a test compare the list with a fixed
  // one.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListingTree(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The entries of /proc/<pid>/fd are links to what is open, so pipes and sockets are listed too,
// under names such as "pipe:[123]". If the folder cannot be opened, for instance because the
// process is gone, the list is empty.
std::vector<std::string> OpenFilesOf(pid_t pid) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    char target[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink(fd.path().c_str(), target, PATH_MAX);
    // readlink writes no terminating zero, so the length comes from n. A descriptor closed since
    // it was listed gives -1 and is skipped.
    if (n > 0) paths.emplace_back(target, static_cast<std::size_t>(n));
  }
  return paths;
}

bool HasFileOpenIn(pid_t pid, const std::string& folder, const std::string& except) {
  for (const std::string& path : OpenFilesOf(pid)) {
    // The added slash keeps /tmp/ab from matching the folder /tmp/a. The kernel reports absolute,
    // resolved paths, so folder and except must be spelled that way.
    if (path.rfind(folder + "/", 0) == 0 && path != except) return true;
  }
  return false;
}

// write may take only part of the data, so the loop goes on from where it stopped. On false, some
// bytes may already have been written; a size of 0 succeeds without a call.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string Joined(const messages& shown) {
  std::string all;
  for (const std::string& m : shown) all += m + "\n";
  return all;
}

// mkdtemp replaces the X's inside pattern, which then holds the real name. It creates the folder
// with mode 0700, so the mode is widened for children that run as another user. An empty TMPDIR
// counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/hfn-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0777);
}

// Does not throw when the mount is impossible: mounted_ stays unset and why_ tells the reason. The
// tmpfs covers the folder of dir_, and its size option sets the limit.
SmallDisk::SmallDisk(const char* size) {
  if (::geteuid() != 0) {
    why_ = "mounting a small filesystem needs root";
    return;
  }
  const std::string options = std::string("size=") + size;
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  ::chmod(dir_.path().c_str(), 0777);
}

SmallDisk::~SmallDisk() {
  // The destructor's body runs before the members are destroyed, so the mount is gone before dir_
  // is. MNT_DETACH lets this succeed even while something in it is still open.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders a test made unwritable must be opened up again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so the mode is changed just in time
    // for the walk to go down into it.
    if (it->is_directory(ignored)) ::chmod(it->path().c_str(), 0777);
  }
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // One check covers both steps, because a stream that failed to open also fails the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& content) { WriteFile(path, ToBytes(content)); }

bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // istreambuf_iterator reads raw characters, so whitespace bytes are kept; an empty file gives an
  // empty vector.
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t FileSize(const std::string& path) {
  struct stat st;
  // -1 keeps a missing file apart from an empty one, which gives 0. Unlike Exists, this follows
  // links.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bytes ToBytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Never returns: the process becomes the program or exits with 127, so call it only in a forked
// child. The output files are opened before the chdir, so their relative paths start from the old
// folder, while a relative program path is looked up in the new one.
void ExecInFolder(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                  const std::string& out_path, const std::string& err_path) {
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With equal paths both streams share one descriptor and so one file offset; two separate opens
  // would overwrite each other's output.
  const int err = err_path == out_path ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
      ::chdir(folder.c_str()) != 0) {
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program.
    _exit(127);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  _exit(127);
}

namespace {

// What ended a child, for a message.
std::string Ending(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

constexpr int kCannotSwitch = 3;  // the child's exit status when it could not drop to 65534
constexpr int kBodyFailed = 4;    // body threw; the pipe holds what it said

// Runs body in a forked child and returns its string. nullopt means the child could not be set up,
// with the reason in why if given; a body that went wrong throws instead. Other changes body makes
// in memory stay in the child.
std::optional<std::string> RunChild(const std::function<std::string()>& body, std::string* why, bool drop) {
  int fds[2];
  if (::pipe(fds) != 0) {
    if (why) *why = "pipe() failed";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (why) *why = "fork() failed";
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user is dropped, the process may no longer change its group.
    // Without root, nothing is switched and body runs as the current user.
    if (drop && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(kCannotSwitch);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& error) {
      const std::string said = error.what();
      WriteAll(fds[1], said.data(), said.size());
      _exit(kBodyFailed);
    } catch (...) {
      _exit(kBodyFailed);
    }
    // Status 5, a result that could not be sent whole, has no case of its own and ends in the
    // final throw.
    _exit(WriteAll(fds[1], out.data(), out.size()) ? 0 : 5);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child whose result exceeds the pipe's capacity blocks until
  // it is read, and waiting first would hang both. The end is seen only because the parent has
  // closed its own write end.
  std::string result;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fds[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) {
    if (why) *why = "cannot switch to the unprivileged user 65534";
    return std::nullopt;
  }
  // The child was made and its body went wrong: a failure of the test, never
  // a reason to skip it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kBodyFailed)
    throw std::runtime_error("the child process failed: " + (result.empty() ? "an exception" : result));
  throw std::runtime_error("the child process failed (" + Ending(status) + ")");
}

}  // namespace

std::optional<std::string> RunUnprivileged(const std::function<std::string()>& body, std::string* why) {
  return RunChild(body, why, true);
}

std::optional<std::string> RunInChild(const std::function<std::string()>& body, std::string* why) {
  return RunChild(body, why, false);
}

namespace {

// The folder of the copies UnprivilegedProgram makes, removed when the test
// program that made it ends (never when a child of it does).
struct ProgramCopies {
  std::string folder;
  // A forked child inherits this object, and comparing process ids keeps it from deleting the
  // folder its parent still uses.
  pid_t owner = 0;
  std::map<std::string, std::string> copies;  // program -> its copy
  ~ProgramCopies() {
    std::error_code ignored;
    if (!folder.empty() && ::getpid() == owner) std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

// Without root the program is returned as it is, since RunUnprivileged then switches no user. As
// root, each path is copied once and later calls return the known copy.
std::optional<std::string> UnprivilegedProgram(const std::string& path, std::string* why) {
  if (::geteuid() != 0) return path;
  static ProgramCopies made;
  if (const auto known = made.copies.find(path); known != made.copies.end()) return known->second;
  auto refuse = [why](const std::string& reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (made.folder.empty()) {
    // /tmp itself, not TMPDIR, which may be as private as the build folder.
    std::string pattern = "/tmp/hfn-programs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return refuse("cannot make a folder under /tmp");
    made.folder = pattern;
    made.owner = ::getpid();
    // mkdtemp leaves the folder to its owner alone; 0755 lets user 65534 reach the copies but not
    // change them.
    if (::chmod(made.folder.c_str(), 0755) != 0) return refuse("cannot open " + made.folder + " to others");
  }
  const std::string copy = made.folder + "/" + std::filesystem::path(path).filename().string();
  std::error_code error;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error || ::chmod(copy.c_str(), 0755) != 0)
    return refuse("cannot copy " + path + " to " + made.folder + (error ? ": " + error.message() : ""));
  // Every folder above it searchable, no noexec mount: access() checks both.
  const auto runnable = RunUnprivileged(
      [&] { return std::string(::access(copy.c_str(), X_OK) == 0 ? "" : std::strerror(errno)); }, why);
  // RunUnprivileged has already filled why here. An empty string from the probe means access
  // succeeded, any other is the error text.
  if (!runnable) return std::nullopt;
  if (!runnable->empty()) return refuse("user 65534 cannot run " + copy + ": " + *runnable);
  // Remembered only after the probe has passed, so a refused program is tried afresh on the next
  // call.
  made.copies[path] = copy;
  return copy;
}

}  // namespace testing_support
