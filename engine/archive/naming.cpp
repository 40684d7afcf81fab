// naming.cpp - deriving archive and output names, byte for byte
#include "engine/archive/naming.h"

#include <string_view>

#include "platform/toolkit.h"

// Maps a file's path to its archive's and back: ArchiveName turns the extension's dot into '!',
// and RestoreName reverses that, both pumping messages by the distance scanned.
std::string ArchiveName(const File_& state) {
  std::string s = state.name;
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] != '.' && s[i - 1] != '/' && s[i - 1] != '\\') --i;
  Application.ProcessMessages(s.size() - i);
  // "a.b/c.txt" gives "a.b/c!txt"; "a.b/c" stops at the slash and stays unchanged.
  if (i > 0 && s[i - 1] == '.') s[i - 1] = '!';
  return s + kArchiveExtension;
}

std::string RestoreName(const File_& state) {
  std::string s = state.name;
  const std::string_view ext = kArchiveExtension;
  if (!std::string_view(s).ends_with(ext)) {
    ShowMessage(kNameMustEndInHfn);
    Application.Terminate();
    return {};
  }
  const std::size_t mark = s.rfind('!');
  if (mark != std::string::npos) {
    Application.ProcessMessages(s.size() - mark - 1);
    s[mark] = '.';
    s.erase(s.find(ext), ext.size());
    return s;
  }
  Application.ProcessMessages(s.size());
  // The suffix check guarantees a match; ".hfn" alone leaves nothing.
  std::string restored = s.substr(0, s.find(ext));
  if (restored.empty()) {
    ShowMessage(kWrongArchiveName);
    Application.Terminate();
  }
  return restored;
}
