// unpack.cpp - the unpack operation: name, header, tree, payload
#include "engine/archive/unpack.h"

#include "engine/archive/checksum.h"
#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/error.h"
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
    SettleFailedOutput(false);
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
  // A trailer stands where one can: the archive was not merely cut at its
  // end, so damage of any kind leaves no output.
  bool checksummed = false;
  try {
    ReadHeader();
    CheckHeader();
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    tree_built = true;
    // A file shows its end before it is decoded; a stream only once it is
    // read, so its output is always hashed.
    archive_end end;
    std::uint64_t stored = 0;
    if (!reading_stream) {
      end = ArchiveEnd(in_file, cur_file);
      checksummed = TrailerState(end, cur_file.size, &stored) != trailer_state::none;
      // An archive that holds its whole payload gives the output's size.
      if (end.surplus >= 0) out_file.Reserve(cur_file.size);
    }
    content_hash hash;
    surplus_bytes surplus;
    decode_taps taps;
    if (reading_stream || checksummed) taps.written = [&hash](const std::uint8_t* p, std::size_t n) { hash.Add(p, n); };
    if (reading_stream) taps.surplus = [&surplus](const std::uint8_t* p, std::size_t n) { surplus.Add(p, n); };
    // Throws for a payload that does not match the header, a cut one too.
    DecodePayload(in_file, out_file, taps);
    if (reading_stream) end = surplus.End();
    // Found once every byte is written, as the other checks of the payload.
    switch (TrailerState(end, cur_file.size, &stored)) {
      case trailer_state::none: break;
      case trailer_state::misfit: throw MismatchedPayload("the archive does not end in its trailer");
      case trailer_state::fits:
        if (stored != hash.Value()) throw MismatchedPayload("the unpacked bytes do not have the trailer's hash");
        break;
    }
    FreeTree(cur_file.root);
  } catch (...) {
    if (tree_built) FreeTree(cur_file.root);
    bool wrong = false;
    try {
      throw;
    } catch (const MismatchedPayload&) {
      // The bytes written are wrong from an unknown point on.
      wrong = true;
    } catch (const DamagedPayload&) {
      // A payload that ends early: what was decoded is a true prefix
      // only where the archive was cut at its end.
      wrong = checksummed;
    } catch (const engine::DataError&) {
      // A header no archive can have (one cut short is a cut archive).
      wrong = true;
    } catch (...) {
      // A read or a write failed: what was decoded before it is true.
    }
    SettleFailedOutput(wrong);
    ShowMessage(kArchiveDamaged);
  }
}
