// unpack.cpp - the unpack operation: name, header, tree, payload
#include "engine/archive/unpack.h"

#include "engine/archive/checksum.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/huffman/cells.h"
#include "engine/passes/decode.h"
#include "engine/huffman/tree.h"
#include "platform/toolkit.h"

namespace {

// Where the restored bytes of the running operation go.
output_target target;

// The archive is read as a stream: what follows its payload is known only
// once it is read.
bool reading_stream = false;

// Opens the archive and the output with open_files, reads the one into the
// other and closes both; after a failure ReadArchive has already settled the
// output. A failure outside ReadArchive's own steps (opening, creating,
// closing) closes what is open and shows kUnpackFailed.
template <class OpenFiles>
void Unpack(OpenFiles open_files) {
  try {
    open_files();
    ReadArchive();
    in_file.Close();
    if (out_file.IsOpen()) out_file.Close();
  } catch (...) {
    in_file.CloseQuietly();
    out_file.CloseQuietly();
    ShowMessage(kUnpackFailed);
  }
}

}  // namespace

void UnpackFile(const std::string& path) { UnpackFile(path, output_target{}); }

void UnpackFile(const std::string& path, const output_target& to) {
  target = to;
  cur_file.name = path;
  UnpackArchive();
}

void UnpackStream(int fd, const std::string& name, const output_target& to) {
  target = to;
  reading_stream = true;
  cur_file.name = name;
  if (target.fd < 0) out_file.Bind(target.path);
  Unpack([fd, &name] {
    // A stream has no name to derive the output's from.
    if (target.fd < 0 && target.path.empty()) throw platform::FileError("no output for a stream");
    in_file.Adopt(fd, name);
    OpenOutput(target);
  });
  reading_stream = false;
}

void TestArchive(const std::string& path) {
  cur_file.name = path;
  in_file.Bind(cur_file.name);
  out_file.Bind(std::string());
  Unpack([] {
    in_file.OpenReadOnly();
    out_file.OpenDiscard();
  });
}

void UnpackArchive() {
  // Bytes written to a descriptor need no name, so any archive name will do.
  if (target.fd < 0) {
    const std::string restored = RestoreName(cur_file);
    if (restored.empty()) return;
    out_file.Bind(target.path.empty() ? OutputName(restored) : target.path);
  }
  in_file.Bind(cur_file.name);
  Unpack([] {
    OpenInput(in_file);
    OpenOutput(target);
  });
}

void ReadArchive() {
  bool tree_built = false;
  try {
    ReadHeader();
    // A header no archive can have decodes into nothing worth keeping.
    CheckHeader();
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    tree_built = true;
    // The output is hashed only where what follows the payload may be a
    // trailer: in a file, exactly its size; in a stream, anything.
    const bool may_have_trailer = reading_stream || PayloadSize(cur_file) - PayloadLength(cur_file) == kTrailerSize;
    content_hash hash;
    surplus_bytes surplus;
    decode_taps taps;
    if (may_have_trailer) {
      taps.written = [&hash](const std::uint8_t* p, std::size_t n) { hash.Add(p, n); };
      taps.surplus = [&surplus](const std::uint8_t* p, std::size_t n) { surplus.Add(p, n); };
    }
    // Throws for a payload that does not match the header, a cut one too.
    DecodePayload(in_file, out_file, taps);
    std::uint64_t stored = 0;
    if (may_have_trailer && surplus.Trailer(cur_file.size, &stored) && stored != hash.Value()) {
      // Found once every byte is written, as the other checks of the payload.
      throw MismatchedPayload("the unpacked bytes do not have the trailer's hash");
    }
    FreeTree(cur_file.root);
  } catch (const MismatchedPayload&) {
    // The bytes written are wrong from an unknown point on: none are kept.
    FreeTree(cur_file.root);
    out_file.Discard();
    ShowMessage(kArchiveDamaged);
  } catch (...) {
    if (tree_built) FreeTree(cur_file.root);
    // What was decoded before the failure stays, where nothing stood at the
    // output's name.
    out_file.CloseQuietly();
    ShowMessage(kArchiveDamaged);
  }
}
