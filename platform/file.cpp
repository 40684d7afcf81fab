// file.cpp - the file layer over POSIX descriptors
#include "platform/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/interrupt.h"
#include "platform/toolkit.h"

namespace platform {

std::atomic<std::uint64_t> File::total_read_{0};
std::atomic<std::uint64_t> File::total_written_{0};

namespace {

failure_detail last_failure;

// Bytes that may still be read before reads fail; -1: reads never fail.
std::atomic<std::int64_t> read_allowance{-1};

// False once an armed allowance does not cover count more bytes.
bool ReadAllowed(std::int32_t count) {
  std::int64_t left = read_allowance.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left < count) return false;
    if (read_allowance.compare_exchange_weak(left, left - count, std::memory_order_relaxed)) return true;
  }
  return true;
}

// Workers may fail at once: the record of the last failure takes turns.
std::mutex failure_mutex;

[[noreturn]] void Fail(const char* what, const std::string& path, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(failure_mutex);
    last_failure = {path, reason};
  }
  throw FileError(std::string(what) + " '" + path + "': " + reason);
}

[[noreturn]] void Fail(const char* what, const std::string& path, int err) { Fail(what, path, std::strerror(err)); }

// Writing back a new file that takes the place of a large one takes a long
// time in one call (the file system flushes it all when the name moves): it
// is started a slice at a time, with a chance for the window to handle its
// events after each slice.
constexpr off_t kWriteBackSlice = off_t{2} << 20;

File::step_hook armed_hook = nullptr;
bool named_temporaries = false;

void Step(const char* step, const std::string& path) {
  if (armed_hook != nullptr) armed_hook(step, path);
}

// The folder a path's last name is in, as a path to open.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A hidden name in folder that is not likely to be taken: ".hfn-" and six
// random letters or digits.
std::string HiddenName(const std::string& folder) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static std::atomic<unsigned> counter{0};
    const unsigned mix = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1) * 40503u +
                         static_cast<unsigned>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(mix >> (4 * i));
  }
  std::string name = folder + "/.hfn-";
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// The umask, which can only be read by setting it.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

const failure_detail& LastFailure() { return last_failure; }

void File::FailReadsAfter(std::int64_t bytes) { read_allowance.store(bytes < 0 ? -1 : bytes); }
void File::SetStepHook(step_hook hook, bool named) {
  armed_hook = hook;
  named_temporaries = hook != nullptr && named;
}
void ClearLastFailure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = {};
}
void SetLastFailure(const std::string& path, const std::string& reason) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = {path, reason};
}

File::~File() { Discard(); }

void File::Bind(std::string path) {
  Discard();
  path_ = std::move(path);
}

void File::Open(int flags) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  // O_NONBLOCK keeps a fifo or a device from blocking the open; it is
  // cleared again once the file is known to be a regular one.
  int fd;
  do {
    fd = ::open(path_.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("cannot open", path_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail("cannot stat", path_, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) Fail("not a regular file", path_, EISDIR);
    Fail("not a regular file", path_, "not a regular file; use - for standard input");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
}

void File::OpenRead() { Open(O_RDWR); }

void File::OpenReadOnly() { Open(O_RDONLY); }

void File::Adopt(int fd, std::string name) {
  Discard();
  path_ = std::move(name);
  fd_ = fd;
  adopted_ = true;
}

void File::OpenDiscard() {
  Discard();
  discard_ = true;
}

// The name is looked at (lstat) only to refuse what may not be replaced and
// to learn whether anything stands there; it is never opened. Whatever
// another program puts at the name meanwhile, the bytes go into the file
// made here alone, and only rename (which replaces the name's entry and
// follows no link) or a link that fails on a taken name puts it there.
void File::Create(unsigned new_mode) {
  if (IsOpen()) throw FileError("file already open: '" + path_ + "'");
  if (path_.empty()) Fail("cannot create", path_, ENOENT);
  struct stat entry;
  if (::lstat(path_.c_str(), &entry) != 0) {
    if (errno != ENOENT) Fail("cannot create", path_, errno);
    stood_ = false;
  } else if (S_ISLNK(entry.st_mode)) {
    // The link itself is replaced, but not one that leads to a folder or a
    // device: the name was meant for that.
    struct stat target;
    if (::stat(path_.c_str(), &target) == 0) {
      if (!S_ISREG(target.st_mode)) Fail("not a regular file", path_, S_ISDIR(target.st_mode) ? EISDIR : EINVAL);
    } else if (errno != ENOENT) {
      Fail("cannot create", path_, errno);
    }
    stood_ = true;
  } else if (S_ISREG(entry.st_mode)) {
    // A file the user may not write is not replaced either.
    if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) Fail("cannot replace", path_, errno);
    stood_ = true;
  } else {
    Fail("not a regular file", path_, S_ISDIR(entry.st_mode) ? EISDIR : EINVAL);
  }
  new_mode_ = static_cast<unsigned>(new_mode & ~CurrentUmask() & 0777);
  carry_ = false;
  MakeTemporary();
  Step("made", path_);
}

// An unnamed file where the folder's file system makes them; else a hidden
// name, registered for removal on interrupt as it is made, with the
// interrupts held meanwhile, so that an interrupt neither leaves it behind
// nor removes a file this call did not make.
void File::MakeTemporary() {
  const std::string folder = FolderOf(path_);
  int fd = -1;
  // An unnamed file is put in place through its link in /proc.
  if (!named_temporaries && ::access("/proc/self/fd", X_OK) == 0) {
    do {
      fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail("cannot create", path_, errno);
  }
  if (fd >= 0) {
    fd_ = fd;
    made_ = true;
    temporary_.clear();
    return;
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = HiddenName(folder);
    Step("temporary", name);
    const InterruptsHeld held;
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      Fail("cannot create", path_, errno);
    }
    fd_ = fd;
    made_ = true;
    temporary_ = std::move(name);
    interrupt_slot_ = RemoveOnInterrupt(temporary_);
    return;
  }
}

// Gives an unnamed file a hidden name, registered for removal on interrupt.
void File::NameTemporary() {
  const std::string folder = FolderOf(path_);
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0;; ++attempt) {
    std::string name = HiddenName(folder);
    const InterruptsHeld held;
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      Fail("cannot create", path_, errno);
    }
    temporary_ = std::move(name);
    interrupt_slot_ = RemoveOnInterrupt(temporary_);
    return;
  }
}

// Gives a made file its owner and mode, and with keep_times its times.
void File::Finish(bool keep_times) {
  if (!carry_) {
    (void)::fchmod(fd_, static_cast<mode_t>(new_mode_));
    return;
  }
  // The owner first: a change of owner may clear permission bits.
  if (::geteuid() == 0 && carried_.owner != static_cast<uid_t>(-1)) {
    (void)::fchown(fd_, carried_.owner, carried_.group);
  }
  (void)::fchmod(fd_, static_cast<mode_t>(carried_.mode & 0777));
  if (keep_times) {
    const timespec times[2] = {carried_.atime, carried_.mtime};
    (void)::futimens(fd_, times);
  }
}

void File::Unregister() noexcept {
  KeepOnInterrupt(interrupt_slot_);
  interrupt_slot_ = -1;
}

bool File::Attributes(file_attributes& attributes) const {
  struct stat st;
  if (fd_ < 0 || adopted_ || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  attributes.mode = static_cast<unsigned>(st.st_mode) & 0777;
  attributes.atime = st.st_atim;
  attributes.mtime = st.st_mtim;
  attributes.owner = st.st_uid;
  attributes.group = st.st_gid;
  return true;
}

void File::Carry(const file_attributes& attributes) noexcept {
  if (!made_) return;
  carried_ = attributes;
  carry_ = true;
}

void File::Read(void* buffer, std::int32_t count) {
  if (ReadUpTo(buffer, count) != count) throw FileError("unexpected end of '" + path_ + "'");
}

std::int32_t File::ReadUpTo(void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("read from a closed file");
  if (count < 0) throw FileError("negative read count");
  if (!ReadAllowed(count)) Fail("cannot read", path_, EIO);
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::read(fd_, at, static_cast<size_t>(left));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path_, errno);
    }
    if (got == 0) break;
    at += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
  return count - left;
}

void File::ReadAt(void* buffer, std::int32_t count, std::int64_t offset) const {
  if (fd_ < 0) throw FileError("read from a closed file");
  if (count < 0 || offset < 0) throw FileError("negative read count or offset");
  if (!ReadAllowed(count)) Fail("cannot read", path_, EIO);
  auto* at = static_cast<char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t got = ::pread(fd_, at, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path_, errno);
    }
    if (got == 0) throw FileError("unexpected end of '" + path_ + "'");
    at += got;
    offset += got;
    left -= static_cast<std::int32_t>(got);
    total_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
}

void File::Write(const void* buffer, std::int32_t count) {
  if (!IsOpen()) throw FileError("write to a closed file");
  if (count < 0) throw FileError("negative write count");
  if (discard_) return;
  const auto* at = static_cast<const char*>(buffer);
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t put = ::write(fd_, at, static_cast<size_t>(left));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path_, errno);
    }
    if (put == 0) Fail("cannot write", path_, ENOSPC);
    at += put;
    left -= static_cast<std::int32_t>(put);
    total_written_.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
  }
}

std::int64_t File::Position() const {
  if (fd_ < 0) throw FileError("position of a closed file");
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) Fail("cannot seek", path_, errno);
  return static_cast<std::int64_t>(at);
}

namespace {

// Below this, a mapping costs more than the turns of writing it.
constexpr std::int64_t kMapAtLeast = std::int64_t{4} << 20;

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void File::ReadyWrites(std::int64_t from, std::int64_t to) noexcept {
  if (!Positional() || map_ != nullptr || from < 0 || to - from < kMapAtLeast) return;
  struct statfs fs;
  if (::fstatfs(fd_, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size > to) return;
  // Sized first: a page past the end could not be mapped. Pages are had
  // one by one as WriteAt reaches them, so a full file system is met there.
  if (st.st_size < to && ::ftruncate(fd_, static_cast<off_t>(to)) != 0) return;
  const std::size_t skip = static_cast<std::size_t>(from) % PageSize();
  const std::size_t length = static_cast<std::size_t>(to - from) + skip;
  void* const map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(from) - static_cast<off_t>(skip));
  if (map == MAP_FAILED) {
    (void)::ftruncate(fd_, st.st_size);
    return;
  }
  map_ = static_cast<std::uint8_t*>(map);
  map_length_ = length;
  map_skip_ = skip;
  map_from_ = from;
  map_to_ = to;
}

void File::WriteAt(const void* buffer, std::int32_t count, std::int64_t offset, std::int32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Positional()) throw FileError("write by offset to a stream: '" + path_ + "'");
  if (count < 0 || offset < 0) throw FileError("negative write count or offset");
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  if (map_ != nullptr && count > 0 && offset >= map_from_ && offset + count <= map_to_) {
    // The pages are had before the copy, so that a page the file system
    // cannot give is an error here and not a SIGBUS in the copy; once
    // copied they leave this process's memory (their bytes stay in the
    // file), so that its resident size stays that of its buffers.
    std::uint8_t* const to = map_ + map_skip_ + static_cast<std::size_t>(offset - map_from_);
    const std::uintptr_t page = PageSize();
    auto* const first = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(to) / page * page);
    auto* const end = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(to) + static_cast<std::uintptr_t>(count) + page - 1) / page * page);
    const auto span = static_cast<std::size_t>(end - first);
    if (::madvise(first, span, MADV_POPULATE_WRITE) == 0) {
      std::memcpy(to, at, static_cast<std::size_t>(count));
      (void)::madvise(first, span, MADV_DONTNEED);
      if (written != nullptr) *written = count;
      total_written_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
      return;
    }
    // Pages that cannot be had (a full file system): pwrite says why.
  }
  std::int32_t left = count;
  while (left > 0) {
    const ssize_t put = ::pwrite(fd_, at, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path_, errno);
    }
    if (put == 0) Fail("cannot write", path_, ENOSPC);
    at += put;
    offset += put;
    left -= static_cast<std::int32_t>(put);
    if (written != nullptr) *written = count - left;
    total_written_.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
  }
}

void File::EndWrites(std::int64_t end) {
  if (!Positional()) throw FileError("write by offset to a stream: '" + path_ + "'");
  Unmap();
  if (Size64() > end && ::ftruncate(fd_, static_cast<off_t>(end)) != 0) Fail("cannot write", path_, errno);
  if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) Fail("cannot seek", path_, errno);
}

void File::Unmap() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = map_skip_ = 0;
  map_from_ = map_to_ = 0;
}

std::int64_t File::Size64() const {
  if (!IsOpen()) throw FileError("size of a closed file");
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("cannot stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

std::int32_t File::Size() const {
  const std::int64_t size = Size64();
  if (size > std::numeric_limits<std::int32_t>::max()) {
    SetLastFailure(path_, std::strerror(EFBIG));
    throw FileError("'" + path_ + "' is 2 GiB or larger");
  }
  return static_cast<std::int32_t>(size);
}

bool File::IsSameFile(const std::string& path) const {
  struct stat mine, other;
  if (!IsOpen() || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

void File::Close() {
  if (!IsOpen()) throw FileError("close of a closed file");
  Unmap();
  if (discard_ || adopted_) {
    discard_ = adopted_ = false;
    fd_ = -1;
    return;
  }
  if (!made_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) Fail("cannot close", path_, errno);
    return;
  }
  try {
    if (stood_) {
      // Start the write-back ourselves, so that the rename has little left
      // to do.
      const std::int64_t size = Size64();
      for (off_t at = 0; at < size; at += kWriteBackSlice) {
        ::sync_file_range(fd_, at, kWriteBackSlice, SYNC_FILE_RANGE_WRITE);
        Application.PollEvents();
      }
    }
    Finish(true);
    if (temporary_.empty()) NameTemporary();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) Fail("cannot close", path_, errno);
    Step("placing", path_);
    // A large file that stood at the name would be freed inside the rename,
    // when its last link goes, in one long call: it keeps a hidden link
    // until the new file is in place, and that link goes on a thread of its
    // own while the front end's events are dispatched.
    std::string aside;
    int aside_slot = -1;
    {
      const InterruptsHeld held;
      struct stat old;
      if (stood_ && ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 &&
          old.st_size >= File::kFreeAside) {
        aside = HiddenName(FolderOf(path_));
        if (::link(path_.c_str(), aside.c_str()) == 0) {
          aside_slot = RemoveOnInterrupt(aside);
        } else {
          aside.clear();
        }
      }
      if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        if (!aside.empty()) ::unlink(aside.c_str());
        KeepOnInterrupt(aside_slot);
        Fail("cannot replace", path_, errno);
      }
      Unregister();
      temporary_.clear();
      made_ = false;
    }
    if (!aside.empty()) {
      Step("freeing", aside);
      FreeAside(aside, aside_slot);
    }
  } catch (...) {
    Discard();
    throw;
  }
}

void File::FreeAside(const std::string& name, int slot) noexcept {
  std::atomic<bool> done{false};
  auto remove = [&name, &done] {
    ::unlink(name.c_str());
    done.store(true, std::memory_order_release);
  };
  std::thread thread;
  {
    // The thread takes no interrupt: they belong to the main thread.
    const sigset_t held = InterruptSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    try {
      thread = std::thread(remove);
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!thread.joinable()) {
    remove();
  } else {
    while (!done.load(std::memory_order_acquire)) {
      Application.PollEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
  }
  const InterruptsHeld held;
  KeepOnInterrupt(slot);
}

void File::CloseQuietly() noexcept {
  if (made_ && fd_ >= 0 && !stood_) {
    Finish(false);
    Step("keeping", path_);
    const InterruptsHeld held;
    if (temporary_.empty()) {
      // A link fails where anything has taken the name meanwhile.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno == ENOENT) {
        (void)::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
      }
    } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
      Unregister();
      temporary_.clear();
    } else if ((errno == EINVAL || errno == ENOSYS) && ::link(temporary_.c_str(), path_.c_str()) == 0) {
      // A file system without renameat2's flags: a link fails on a taken
      // name too.
    }
  }
  Discard();
}

void File::Discard() noexcept {
  if (made_) {
    const InterruptsHeld held;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    Unregister();
    temporary_.clear();
    made_ = false;
  }
  Drop();
}

void File::Drop() noexcept {
  Unmap();
  if (fd_ >= 0 && !discard_ && !adopted_) ::close(fd_);
  fd_ = -1;
  discard_ = adopted_ = false;
  carry_ = false;
}

}  // namespace platform
