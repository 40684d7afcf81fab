// support.h - temporary folders, files, unprivileged runs and runs of hfn for the tests
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// The hfn program of the build, as the tests run it: where hfn_io and
// RunHfnUnprivileged say nothing else, every run below starts this one.
const std::string& HfnProgram();

// Where hfn's standard input comes from and its standard output goes, and
// what else its process is given. Standard error always goes into a file of
// no name (never a terminal), read back as run_result::err.
struct hfn_io {
  const bytes* input = nullptr;  // these bytes through a pipe, fed while hfn runs
  bool hold_input = false;       // with input: the pipe stays open once fed, until Wait()
  std::string input_file;        // else this file ("" is /dev/null)
  bool input_terminal = false;   // else, if set, a pseudo-terminal where only an end of input (^D) is typed
  enum class out_kind {
    file,         // a file of no name, read back as run_result::out
    pipe,         // a pipe, read while hfn runs
    closed_pipe,  // a pipe with no reader from the start: every write of hfn's fails
    full,         // /dev/full
    terminal,     // a pseudo-terminal, what reached it read back at the end
  } out = out_kind::file;
  // With a pipe: the reader closes it after this many bytes, as head -c does.
  std::size_t out_keep = std::string::npos;
  std::string tmpdir;                    // TMPDIR for hfn ("" leaves it as it is)
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS for hfn alone
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE for hfn alone
  std::vector<int> ignored_signals;      // ignored as hfn starts, as under nohup
};

struct run_result {
  int status = -1;  // the exit status, or -1 when hfn did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;  // what reached standard output (file, pipe or terminal)
  std::string err;
};

// One run of hfn with args in folder, started by the constructor, which
// throws std::runtime_error when hfn could not be started at all. Between
// the fork and the start of hfn the child only makes system calls, so a
// small address-space limit leaves it room. A run not waited for is killed.
class HfnProcess {
 public:
  HfnProcess(const std::string& folder, const std::vector<std::string>& args, const hfn_io& io = {});
  ~HfnProcess();
  HfnProcess(const HfnProcess&) = delete;
  HfnProcess& operator=(const HfnProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for hfn to end; what it wrote and how it ended.
  run_result Wait();

 private:
  hfn_io io_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int input_ = -1;     // the write end of standard input's pipe
  int output_ = -1;    // the read end of standard output's pipe
  int out_file_ = -1;  // the file standard output went into
  int err_file_ = -1;
  int terminal_ = -1;  // the controlling side of standard output's terminal
  int input_terminal_ = -1;  // and of standard input's
  std::thread feeder_;
  std::thread reader_;
  std::string piped_;  // what the reader took from the pipe
};

// Runs hfn with args in folder to its end.
run_result RunHfn(const std::string& folder, const std::vector<std::string>& args, const hfn_io& io = {});
inline run_result RunHfn(const TempDir& folder, const std::vector<std::string>& args, const hfn_io& io = {}) {
  return RunHfn(folder.path(), args, io);
}

// RunUnprivileged for a body that runs hfn: there every run starts the copy
// of hfn that user 65534 can reach (UnprivilegedProgram). Returns nullopt,
// with the reason in *why, when there is no such copy or no such child.
std::optional<std::string> RunHfnUnprivileged(const std::function<std::string()>& body, std::string* why);

// A text of many lines of a few words, the same for every run.
bytes SomeText(std::size_t size);

}  // namespace testing_support
