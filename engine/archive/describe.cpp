// describe.cpp - what an archive's header says, without decoding it
#include "engine/archive/describe.h"

#include "engine/archive/checksum.h"
#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/error.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/tree.h"
#include "engine/messages.h"
#include "platform/toolkit.h"

namespace {

// Stands in for the front end while a name is tried, so a name that
// unpacking would refuse gives no message.
class silent_toolkit : public platform::Toolkit {
 public:
  void DispatchEvents() override {}
  void ShowMessage(std::string_view) override { ++refused; }
  void Terminate() override {}
  int refused = 0;
};

// The length of the longest code: the depth of the deepest leaf, and 1 for
// a tree that is one leaf (its one code is "0").
int LongestCode(const byte_jachejka* node, int depth = 0) {
  if (IsLeaf(node)) return LeafCodeLength(depth);
  const int left = LongestCode(node->left, depth + 1);
  const int right = LongestCode(node->right, depth + 1);
  return left > right ? left : right;
}

// Whether in_file, whose header is read and whose tree is built, ends in a
// trailer; throws engine::DataError where one stands that the archive does
// not fit, as unpacking would find.
bool EndsInTrailer() {
  std::uint64_t hash;
  switch (TrailerState(ArchiveEnd(in_file, cur_file), cur_file.size, &hash)) {
    case trailer_state::none: return false;
    case trailer_state::fits: return true;
    case trailer_state::misfit: break;
  }
  throw engine::DataError("the archive does not end in its trailer");
}

// The name unpacking restores, or "" when it refuses the archive's name.
std::string RestoredQuietly(const std::string& path) {
  platform::Toolkit* front = Application.toolkit();
  silent_toolkit silent;
  Application.SetToolkit(&silent);
  File_ state;
  state.name = path;
  std::string restored = RestoreName(state);
  Application.SetToolkit(front);
  Application.ClearTerminated();
  return silent.refused == 0 ? restored : std::string();
}

}  // namespace

bool DescribeArchive(const std::string& path, archive_description& result) {
  in_file.Bind(path);
  try {
    in_file.OpenReadOnly();
  } catch (const platform::FileError&) {
    in_file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
  bool tree_built = false;
  try {
    result.packed = in_file.Size64();
    ReadHeader();
    CheckHeader();
    result.unpacked = cur_file.size;
    for (int k = 0; k <= cur_file.last; ++k) result.values += cur_file.cells[k]->count > 0;
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    tree_built = true;
    if (result.values > 0) result.longest = LongestCode(cur_file.root);
    result.checksum = EndsInTrailer();
    FreeTree(cur_file.root);
    tree_built = false;
    in_file.Close();
  } catch (...) {
    if (tree_built) FreeTree(cur_file.root);
    in_file.CloseQuietly();
    ResetCells();
    ShowMessage(kArchiveDamaged);
    return false;
  }
  ResetCells();
  result.restored = RestoredQuietly(path);
  return true;
}
