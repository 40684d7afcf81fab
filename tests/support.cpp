// support.cpp - helpers shared by the tests, and the runner of the hfn program
#include "tests/support.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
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

#ifndef HFN_CLI_PATH
#error "HFN_CLI_PATH must name the hfn program"
#endif

// Gives the tests scratch folders, small file helpers, children that run a function as another
// user, and runs of the hfn program. RunUnprivileged and RunInChild share RunChild, which forks,
// runs the body and brings its string back through a pipe. HfnProcess starts hfn in its
// constructor, feeds and drains pipes on threads of its own, and Wait collects the exit status and
// output once. The path of hfn sits in one variable, which RunHfnUnprivileged replaces only inside
// its child, so runs in the parent keep theirs.
extern char** environ;

namespace testing_support {

// Repeatable: one seed gives the same bytes on every run, each the low 8 bits of a draw.
bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so without the sort two listings of equal folders could
  // differ.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListingTree(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> OpenFilesOf(pid_t pid) {
  std::vector<std::string> paths;
  std::error_code error;
  // With the error code, a process whose folder cannot be opened, such as one that has ended,
  // gives an empty list instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    char target[PATH_MAX + 1] = {};
    // readlink adds no terminator, so the length comes from its result. A descriptor closed since
    // it was listed gives -1 and is left out.
    const ssize_t n = ::readlink(fd.path().c_str(), target, PATH_MAX);
    if (n > 0) paths.emplace_back(target, static_cast<std::size_t>(n));
  }
  return paths;
}

bool HasFileOpenIn(pid_t pid, const std::string& folder, const std::string& except) {
  for (const std::string& path : OpenFilesOf(pid)) {
    // The added slash keeps sibling folders out: for /tmp/a, the file /tmp/a/x counts and
    // /tmp/ab/x does not.
    if (path.rfind(folder + "/", 0) == 0 && path != except) return true;
  }
  return false;
}

// A write may take only part of the data, so the loop goes on from where the last one stopped. A
// size of 0 succeeds without writing.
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

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X's in place, which is why the pattern is a writable string and
  // becomes the path afterwards. TMPDIR unset or empty means /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/hfn-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0777);
}

// Throws nothing when the mount is not possible: why_ then holds the reason and mounted_ is left
// alone, so the destructor unmounts only what was mounted here.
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
  // Detaching works even while a file on the disk is still open. Members are destroyed after this
  // body, so the mount is gone before dir_ is.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders a test made unwritable must be opened up again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Runs before the increment that steps into this folder, so a locked folder is opened in time
    // for the walk to enter it.
    if (it->is_directory(ignored)) ::chmod(it->path().c_str(), 0777);
  }
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& content) { WriteFile(path, ToBytes(content)); }

bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the link itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, unlike Exists, and gives -1 when there is nothing to measure.
std::int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bytes ToBytes(const std::string& text) { return bytes(text.begin(), text.end()); }

namespace {

// What ended a child, for a message.
std::string Ending(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

constexpr int kCannotSwitch = 3;  // the child's exit status when it could not drop to 65534
constexpr int kBodyFailed = 4;    // body threw; the pipe holds what it said

// Two kinds of failure are kept apart. No value, with the reason in why, means the child could not
// be made or could not change user, which a test may answer by skipping. A body that throws,
// crashes or cannot send its result raises an exception in the parent.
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
    // The group goes first: once the user is 65534 the process may no longer change its group. A
    // test not run as root keeps its own user.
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
    // _exit skips static destructors and the flushing of buffers copied from the parent, so the
    // child does not repeat the parent's cleanup or output.
    _exit(WriteAll(fds[1], out.data(), out.size()) ? 0 : 5);
  }
  ::close(fds[1]);
  // Read to the end before waitpid: a child with more to say than the pipe holds would block in
  // write and never exit. The end comes only because the parent has closed its own writing side.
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
  pid_t owner = 0;
  std::map<std::string, std::string> copies;  // program -> its copy
  ~ProgramCopies() {
    std::error_code ignored;
    if (!folder.empty() && ::getpid() == owner) std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

std::optional<std::string> UnprivilegedProgram(const std::string& path, std::string* why) {
  // Without root no change of user takes place, so the program is used where it stands.
  if (::geteuid() != 0) return path;
  static ProgramCopies made;
  // Only copies that user 65534 was seen to be able to run are recorded, so a known one needs no
  // second check, and a refused one is tried afresh on the next call.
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
  // No value means the child itself failed and why is already filled; a text that is not empty is
  // the error access() met.
  if (!runnable) return std::nullopt;
  if (!runnable->empty()) return refuse("user 65534 cannot run " + copy + ": " + *runnable);
  made.copies[path] = copy;
  return copy;
}

namespace {

// The program every run starts: the build's, or in a child of
// RunHfnUnprivileged the copy that user 65534 can reach.
std::string& ProgramInUse() {
  static std::string program = HFN_CLI_PATH;
  return program;
}

// What the child of HfnProcess sends back when it could not start hfn: the
// step that failed and its errno. A child that starts hfn sends nothing.
struct start_failure {
  int step;  // 0 the standard files, 1 the working folder, 2 the limits, 3 exec
  int error;
};

// All of a file that was written through fd, from its start.
std::string ContentOf(int fd) {
  std::string content;
  char block[65536];
  // Reading at a given offset matters: the descriptor shares its position with hfn's, which stands
  // where hfn stopped writing.
  for (ssize_t got; (got = ::pread(fd, block, sizeof block, static_cast<off_t>(content.size()))) > 0;) {
    content.append(block, static_cast<std::size_t>(got));
  }
  return content;
}

// Takes the reason from errno, so callers with cleanup to do first must put the saved value back
// before calling.
[[noreturn]] void CannotStart(const std::string& what) {
  throw std::runtime_error("hfn was not started: " + what + ": " + std::strerror(errno));
}

}  // namespace

const std::string& HfnProgram() { return ProgramInUse(); }

// Returns once hfn is really running and throws if it could not be started. The threads are made
// after the fork, and the bytes io.input points to must live until Wait has joined the feeder.
HfnProcess::HfnProcess(const std::string& folder, const std::vector<std::string>& args, const hfn_io& io) : io_(io) {
  // A feeder writing to an hfn that has stopped reading must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made here, before the fork.
  const std::string program = HfnProgram();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // An inherited TMPDIR is dropped only when another is given, so hfn never sees two; otherwise
    // the environment passes unchanged.
    if (io.tmpdir.empty() || std::strncmp(*variable, "TMPDIR=", 7) != 0) environment.emplace_back(*variable);
  }
  if (!io.tmpdir.empty()) environment.push_back("TMPDIR=" + io.tmpdir);
  std::vector<char*> envp;
  // Pointers are taken only after the list is complete, since growing the vector could move the
  // strings.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  using out_kind = hfn_io::out_kind;
  int in_fds[2] = {-1, -1};
  int out_fds[2] = {-1, -1};
  int in = -1;
  if (io.input != nullptr) {
    // Close-on-exec keeps the parent's ends out of hfn. If hfn held the writing end of its own
    // input, it would never see that input end.
    if (::pipe2(in_fds, O_CLOEXEC) != 0) CannotStart("pipe2");
    in = in_fds[0];
    input_ = in_fds[1];
  } else if (io.input_terminal) {
    input_terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (input_terminal_ < 0 || ::grantpt(input_terminal_) != 0 || ::unlockpt(input_terminal_) != 0) {
      CannotStart("no terminal");
    }
    in = ::open(::ptsname(input_terminal_), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) CannotStart("cannot open a terminal");
  } else {
    const std::string from = io.input_file.empty() ? "/dev/null" : io.input_file;
    in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) CannotStart("cannot open " + from);
  }
  int out = -1;
  switch (io.out) {
    case out_kind::file:
      out = out_file_ = ::memfd_create("hfn-stdout", MFD_CLOEXEC);
      break;
    case out_kind::pipe:
    case out_kind::closed_pipe:
      if (::pipe2(out_fds, O_CLOEXEC) != 0) CannotStart("pipe2");
      out = out_fds[1];
      output_ = out_fds[0];
      // With the only reading end closed before the fork, hfn's first write meets a broken pipe.
      if (io.out == out_kind::closed_pipe) {
        ::close(output_);
        output_ = -1;
      }
      break;
    case out_kind::full:
      // Every write to /dev/full fails as if the disk had no space left.
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case out_kind::terminal:
      terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) CannotStart("no terminal");
      out = ::open(::ptsname(terminal_), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      break;
  }
  err_file_ = ::memfd_create("hfn-stderr", MFD_CLOEXEC);
  if (out < 0 || err_file_ < 0) CannotStart("cannot make its standard output and error");
  // Tells a started hfn from a failed one: a successful exec closes the writing end, so the parent
  // reads 0 bytes, while a failure sends a whole start_failure.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) CannotStart("pipe2");

  pid_ = ::fork();
  if (pid_ == 0) {
    auto give_up = [&](int step) {
      const start_failure failure{step, errno};
      WriteAll(report[1], &failure, sizeof failure);
      _exit(127);
    };
    ::signal(SIGPIPE, SIG_DFL);
    // Ignored signals stay ignored across exec, which is how these reach hfn, and also why SIGPIPE
    // had to be set back to its default first.
    for (int signal_number : io.ignored_signals) ::signal(signal_number, SIG_IGN);
    // The copies dup2 makes lose the close-on-exec flag, so 0, 1 and 2 stay open in hfn.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err_file_, 2) < 0) give_up(0);
    if (::chdir(folder.c_str()) != 0) give_up(1);
    const rlimit address_space{io.address_space, io.address_space};
    const rlimit file_size{io.file_size, io.file_size};
    if ((io.address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &address_space) != 0) ||
        (io.file_size != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0)) {
      give_up(2);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    give_up(3);
  }
  // The closes below may change errno, so fork's is kept here.
  const int fork_error = errno;
  ::close(report[1]);
  ::close(in);
  // The memory file stays open for Wait to read. A pipe's writing end must go, or the reader
  // thread would never see the end of the output.
  if (out != out_file_) ::close(out);
  if (pid_ < 0) {
    ::close(report[0]);
    errno = fork_error;
    CannotStart("fork");
  }
  start_failure failure{};
  const bool started = ::read(report[0], &failure, sizeof failure) != sizeof failure;
  ::close(report[0]);
  if (!started) {
    // The destructor does not run when a constructor throws, so the child is reaped and the files
    // closed here. Wait may change errno, hence the order.
    Wait();
    errno = failure.error;
    CannotStart(failure.step == 0   ? "cannot set up its standard files"
                : failure.step == 1 ? "cannot enter " + folder
                : failure.step == 2 ? "cannot set its limits"
                                    : "cannot run " + program);
  }
  // A reader that does not refuse the terminal meets an end of input.
  if (input_terminal_ >= 0) WriteAll(input_terminal_, "\x04", 1);
  if (input_ >= 0) {
    // A pipe holds only so much, so writing a large input from this thread could block before
    // anyone reads hfn's output.
    feeder_ = std::thread([this] {
      WriteAll(input_, io_.input->data(), io_.input->size());
      if (!io_.hold_input) {
        ::close(input_);
        input_ = -1;
      }
    });
  }
  if (output_ >= 0) {
    reader_ = std::thread([this] {
      char block[65536];
      // Stops after out_keep bytes: with a limit of 10 and 4 read, the next read asks for at most
      // 6. The pipe is then closed, and later writes of hfn fail.
      for (ssize_t got; piped_.size() < io_.out_keep &&
                        (got = ::read(output_, block, std::min(sizeof block, io_.out_keep - piped_.size()))) > 0;) {
        piped_.append(block, static_cast<std::size_t>(got));
      }
      ::close(output_);
      output_ = -1;
    });
  }
}

// The kill comes first, since an hfn still waiting for held input would keep Wait from returning.
HfnProcess::~HfnProcess() {
  if (waited_) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

run_result HfnProcess::Wait() {
  run_result result;
  // The results are handed over once; a second call gives an empty result.
  if (waited_) return result;
  // Fed in full, or held open until hfn has ended.
  if (!io_.hold_input && feeder_.joinable()) feeder_.join();
  // hfn could block on a full pipe if it were waited for before its output is drained; the join
  // also makes piped_ ready to read here.
  if (reader_.joinable()) reader_.join();
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // hfn has gone, so a write still waiting on the held pipe fails now.
  if (feeder_.joinable()) feeder_.join();
  // Still open only when the input was held; the feeder has been joined, so input_ no longer
  // changes.
  if (input_ >= 0) ::close(input_);
  if (waited == pid_ && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (waited == pid_ && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = piped_;
  if (out_file_ >= 0) {
    result.out = ContentOf(out_file_);
    ::close(out_file_);
  }
  if (terminal_ >= 0) {
    // Whatever reached the terminal; hfn has ended, so nothing more comes.
    ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
    char block[4096];
    // The loop ends on the error or end that read gives when nothing is left; the non-blocking
    // mode keeps it from hanging.
    for (ssize_t got; (got = ::read(terminal_, block, sizeof block)) > 0;) {
      result.out.append(block, static_cast<std::size_t>(got));
    }
    ::close(terminal_);
  }
  if (input_terminal_ >= 0) ::close(input_terminal_);
  result.err = ContentOf(err_file_);
  ::close(err_file_);
  return result;
}

run_result RunHfn(const std::string& folder, const std::vector<std::string>& args, const hfn_io& io) {
  return HfnProcess(folder, args, io).Wait();
}

std::optional<std::string> RunHfnUnprivileged(const std::function<std::string()>& body, std::string* why) {
  // Copied before the fork, so the parent remembers the copy and later calls can use it again.
  const auto program = UnprivilegedProgram(HfnProgram(), why);
  if (!program) return std::nullopt;
  return RunUnprivileged(
      [&] {
        ProgramInUse() = *program;
        return body();
      },
      why);
}

// The fixed seed makes the text repeatable, and a shorter text is the beginning of a longer one.
bytes SomeText(std::size_t size) {
  static const char* const words[] = {"huffman ", "archive ", "code ", "tree ", "leaf ", "byte\n", "the ", "a "};
  std::mt19937 random(20261222);
  std::string text;
  while (text.size() < size) text += words[random() % 8];
  // The last word may run over: two words of 8 characters for a size of 10 are cut from 16 to 10.
  text.resize(size);
  return ToBytes(text);
}

}  // namespace testing_support
