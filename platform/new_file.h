// new_file.h - making a new file beside its name and putting it in place
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"
#include "platform/mapped_writer.h"

namespace platform {

// A new file for a path, made in the path's folder and written through a
// Descriptor and a MappedWriter it does not own, then put at the path whole
// (Place), or kept where nothing stood (Keep), or dropped (Discard).
//
// Whatever stands at the path is looked at (lstat) only to refuse what may
// not be replaced and to learn whether anything stands there; it is never
// opened. Whatever another program puts at the name meanwhile, the bytes go
// into the file made here alone, and only rename (which replaces the name's
// entry and follows no link) or a link that fails on a taken name puts it
// there.
//
// made_ says whether a file is held; stood_ (something stood at the path
// when it was made) decides what a failure leaves: where nothing stood a
// partial file may take the free name, else the path keeps what stood
// there. temporary_ is the file's hidden name, empty while it is unnamed
// (an unnamed file gets one only inside the step that renames it);
// interrupt_slot_ registers exactly that name for removal on interrupt. The
// file that stood at the path is never linked elsewhere: Place holds it by a
// descriptor alone, which the kernel closes however the process ends.
class NewFile {
 public:
  NewFile(Descriptor& file, MappedWriter& writes) : file_(file), writes_(writes) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Discard(); }

  // Makes a new file for path, unnamed (O_TMPFILE) where the file system
  // allows it, else under a fresh hidden name (".hfn-" and six characters)
  // made with O_EXCL, 0600 while it is written, and hands its descriptor to
  // file. Refused: a name that is or leads to a folder, a fifo or a device,
  // and an existing file that the user may not write (see
  // SetReplaceUnwritable). It gets new_mode less
  // the umask when placed, unless Carry gives it other attributes.
  void Make(const std::string& path, unsigned new_mode);
  bool Made() const { return made_; }
  // Gives the file the permission bits and times of attributes when placed,
  // and when the process runs as root their owner and group too. Failures
  // to set them are ignored.
  void Carry(const file_attributes& attributes) noexcept;
  // Closes the file, its errors checked, and puts it at its path with its
  // attributes: an unnamed file where nothing stands is linked straight to
  // the name; else a rename replaces whatever stands there (a file, or a
  // link, which is not followed), and an unnamed file has a hidden name only
  // for that one step. When a file stood there, its write-back is started a
  // slice at a time first, and the front end's events may be dispatched
  // between slices; a large one replaced is then freed aside. On a failure
  // the new file is removed and the path left as it was.
  void Place();
  // Puts the file, holding what was written so far, at its path only where
  // nothing stood there when it was made and nothing has appeared since;
  // otherwise it is removed. Failures are ignored.
  void Keep() noexcept;
  // Removes the file, which never appears, and closes it.
  void Discard() noexcept;

  // A file at least this large that Place replaces is freed on a thread of
  // its own, which closes the last descriptor that holds it: freeing 1 GB of
  // pages took over 100 ms in one call here.
  static constexpr std::int64_t kFreeAside = std::int64_t{32} << 20;

  // With sync true, Place flushes the file (fsync) before it is named and
  // its folder after; by default nothing is flushed.
  static void SetSyncOutputs(bool sync);

  // With replace true, Make takes an existing file that the user may not
  // write like any other (the rename replaces it where its folder allows);
  // else it is refused, refusal_note added to the system's reason.
  static void SetReplaceUnwritable(bool replace, std::string refusal_note);

  // For tests: see File::SetStepHook.
  using step_hook = void (*)(const char* step, const std::string& path);
  static void SetStepHook(step_hook hook, bool named);

 private:
  void MakeTemporary();
  void NameTemporary();
  void Name();
  void SyncFolder();
  void Finish(bool keep_times);
  void Unregister() noexcept;
  static void FreeAside(int older) noexcept;

  Descriptor& file_;
  MappedWriter& writes_;
  std::string path_;
  bool made_ = false;
  bool stood_ = false;
  std::string temporary_;
  unsigned new_mode_ = 0;  // the mode when nothing is carried, the umask applied
  bool carry_ = false;     // Place gives the file carried_
  file_attributes carried_;
  int interrupt_slot_ = -1;
};

}  // namespace platform
