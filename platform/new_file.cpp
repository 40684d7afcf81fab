// new_file.cpp - new files made beside their names and put in place whole
#include "platform/new_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/interrupt.h"
#include "platform/toolkit.h"

namespace platform {

namespace {

// Writing back a new file that takes the place of a large one takes a long
// time in one call (the file system flushes it all when the name moves): it
// is started a slice at a time, with a chance for the window to handle its
// events after each slice.
constexpr off_t kWriteBackSlice = off_t{2} << 20;

NewFile::step_hook armed_hook = nullptr;
bool named_temporaries = false;
bool sync_outputs = false;
bool replace_unwritable = false;
std::string unwritable_note;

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

// Makes a fresh hidden name in folder with make(name), which returns 0, or
// -1 with errno (EEXIST for a taken name: another one is tried). The name is
// registered for removal on interrupt as it is made, with the interrupts
// held meanwhile, so that an interrupt neither leaves it behind nor removes a
// file this call did not make. step, if given, is announced before each try.
// Returns 0 with name and slot set, or the errno of the last try.
template <class Make>
int MakeHidden(const std::string& folder, const char* step, std::string& name, int& slot, Make make) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = HiddenName(folder);
    if (step != nullptr) Step(step, candidate);
    const InterruptsHeld held;
    if (make(candidate) == 0) {
      name = std::move(candidate);
      slot = RemoveOnInterrupt(name);
      return 0;
    }
    if (errno != EEXIST || attempt >= 100) return errno;
  }
}

// Links the open file fd to name, which must be free, through its link in
// /proc (or by AT_EMPTY_PATH where /proc is not mounted): 0, or -1 with errno.
int LinkOpenFile(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == ENOENT) linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
  return linked;
}

// The umask, which can only be read by setting it.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

void NewFile::SetSyncOutputs(bool sync) { sync_outputs = sync; }

void NewFile::SetReplaceUnwritable(bool replace, std::string refusal_note) {
  replace_unwritable = replace;
  unwritable_note = std::move(refusal_note);
}

void NewFile::SetStepHook(step_hook hook, bool named) {
  armed_hook = hook;
  named_temporaries = hook != nullptr && named;
}

void NewFile::Make(const std::string& path, unsigned new_mode) {
  Discard();
  if (path.empty()) Fail("cannot create", path, ENOENT);
  struct stat entry;
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) Fail("cannot create", path, errno);
    stood_ = false;
  } else if (S_ISLNK(entry.st_mode)) {
    // The link itself is replaced, but not one that leads to a folder or a
    // device: the name was meant for that.
    struct stat target;
    if (::stat(path.c_str(), &target) == 0) {
      if (!S_ISREG(target.st_mode)) Fail("not a regular file", path, S_ISDIR(target.st_mode) ? EISDIR : EINVAL);
    } else if (errno != ENOENT) {
      Fail("cannot create", path, errno);
    }
    stood_ = true;
  } else if (S_ISREG(entry.st_mode)) {
    // A file the user may not write is not replaced either, unless asked.
    if (!replace_unwritable && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      const int err = errno;
      Fail("cannot replace", path, std::strerror(err) + (err == EACCES ? unwritable_note : std::string()));
    }
    stood_ = true;
  } else {
    Fail("not a regular file", path, S_ISDIR(entry.st_mode) ? EISDIR : EINVAL);
  }
  path_ = path;
  new_mode_ = static_cast<unsigned>(new_mode & ~CurrentUmask() & 0777);
  carry_ = false;
  MakeTemporary();
  Step("made", path_);
}

// An unnamed file where the folder's file system makes them; else a hidden
// name.
void NewFile::MakeTemporary() {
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
    file_.Own(fd, path_);
    made_ = true;
    temporary_.clear();
    return;
  }
  const int err = MakeHidden(folder, "temporary", temporary_, interrupt_slot_, [&fd](const std::string& name) {
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : 0;
  });
  if (err != 0) Fail("cannot create", path_, err);
  file_.Own(fd, path_);
  made_ = true;
}

// Gives an unnamed file a hidden name, registered for removal on interrupt.
void NewFile::NameTemporary() {
  const int fd = file_.fd();
  const int err = MakeHidden(FolderOf(path_), nullptr, temporary_, interrupt_slot_,
                             [fd](const std::string& name) { return LinkOpenFile(fd, name); });
  if (err != 0) Fail("cannot create", path_, err);
}

// Gives the file its owner and mode, and with keep_times its times.
void NewFile::Finish(bool keep_times) {
  const int fd = file_.fd();
  if (!carry_) {
    (void)::fchmod(fd, static_cast<mode_t>(new_mode_));
    return;
  }
  // The owner first: a change of owner may clear permission bits.
  if (::geteuid() == 0 && carried_.owner != static_cast<uid_t>(-1)) {
    (void)::fchown(fd, carried_.owner, carried_.group);
  }
  (void)::fchmod(fd, static_cast<mode_t>(carried_.mode & 0777));
  if (keep_times) {
    const timespec times[2] = {carried_.atime, carried_.mtime};
    (void)::futimens(fd, times);
  }
}

void NewFile::Unregister() noexcept {
  KeepOnInterrupt(interrupt_slot_);
  interrupt_slot_ = -1;
}

void NewFile::Carry(const file_attributes& attributes) noexcept {
  if (!made_) return;
  carried_ = attributes;
  carry_ = true;
}

namespace {

// The file that stood at path, held by a descriptor that does not open it
// (O_PATH) when it is a large file of one link: the rename drops its last
// link, and its pages are freed only when this descriptor is closed. -1
// for anything else.
int HoldOlder(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < NewFile::kFreeAside) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void NewFile::Place() {
  int older = -1;
  try {
    writes_.Unmap();
    file_.GiveBackReserve();
    const int fd = file_.fd();
    if (stood_) {
      // Start the write-back ourselves, so that the rename has little left
      // to do.
      const std::int64_t size = file_.Size64();
      for (off_t at = 0; at < size; at += kWriteBackSlice) {
        ::sync_file_range(fd, at, kWriteBackSlice, SYNC_FILE_RANGE_WRITE);
        Application.PollEvents();
      }
    }
    Finish(true);
    if (sync_outputs && ::fsync(fd) != 0) Fail("cannot write", path_, errno);
    if (temporary_.empty()) {
      // An unnamed file is linked by its descriptor: a copy of it is closed
      // instead, which reports what closing the file would.
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) Fail("cannot close", path_, errno);
      if (::close(copy) != 0 && errno != EINTR) Fail("cannot close", path_, errno);
    } else {
      file_.Close();
    }
    Step("placing", path_);
    if (stood_) older = HoldOlder(path_);
    {
      const InterruptsHeld held;
      Name();
      made_ = false;
    }
    file_.Drop();
    if (sync_outputs) SyncFolder();
    Step("placed", path_);
  } catch (...) {
    if (older >= 0) ::close(older);
    Discard();
    throw;
  }
  if (older >= 0) {
    Step("freeing", path_);
    FreeAside(older);
  }
}

// Puts the closed or unnamed file at path_, with the interrupts held. An
// unnamed file where nothing stands is linked straight to the name, so that
// no other name for it ever exists; to replace a name it needs a hidden one
// for the rename, made and renamed in this one step.
void NewFile::Name() {
  if (temporary_.empty()) {
    if (!stood_) {
      if (LinkOpenFile(file_.fd(), path_) == 0) return;
      if (errno != EEXIST) Fail("cannot create", path_, errno);
      // A name taken since Make is replaced like one that stood.
    }
    NameTemporary();
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot replace", path_, errno);
  Unregister();
  temporary_.clear();
}

// Opens and flushes the folder of path_, so that the new name outlasts a
// loss of power.
void NewFile::SyncFolder() {
  const std::string folder = FolderOf(path_);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot sync", folder, errno);
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems take no fsync of a folder: their names are written
  // with the file.
  if (synced != 0 && err != EINVAL && err != EROFS) Fail("cannot sync", folder, err);
}

void NewFile::FreeAside(int older) noexcept {
  std::atomic<bool> done{false};
  auto free = [older, &done] {
    ::close(older);
    done.store(true, std::memory_order_release);
  };
  std::thread thread;
  {
    // The thread takes no interrupt: they belong to the main thread.
    const sigset_t held = InterruptSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    try {
      thread = std::thread(free);
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!thread.joinable()) {
    free();
    return;
  }
  while (!done.load(std::memory_order_acquire)) {
    Application.PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.join();
}

void NewFile::Keep() noexcept {
  if (made_ && file_.fd() >= 0 && !stood_) {
    writes_.Unmap();
    file_.GiveBackReserve();
    Finish(false);
    Step("keeping", path_);
    const InterruptsHeld held;
    if (temporary_.empty()) {
      // A link fails where anything has taken the name meanwhile.
      (void)LinkOpenFile(file_.fd(), path_);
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

void NewFile::Discard() noexcept {
  if (made_) {
    const InterruptsHeld held;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    Unregister();
    temporary_.clear();
    made_ = false;
    writes_.Unmap();
    file_.Drop();
  }
  carry_ = false;
}

}  // namespace platform
