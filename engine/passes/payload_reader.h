// payload_reader.h - the decode pass's reading of the payload: chunk after
// chunk in order, from a file (each chunk's bytes read when its worker
// wants them, side by side with the others' reads) or from a stream (each
// chunk in one call, in order); the payload byte before each chunk, a
// payload cut short, and what follows the payload, read and ignored
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/passes/decode.h"
#include "engine/passes/decode_chunk.h"
#include "platform/file.h"

namespace decoding {

class payload_reader {
 public:
  // The needed payload bytes of in, which stands at the payload's start;
  // what follows them goes to taps.surplus.
  payload_reader(platform::File& in, std::int64_t needed, const decode_taps& taps);

  // True when in is a file, whose bytes are read at their places.
  bool positional() const { return from_ >= 0; }
  // The payload bytes taken so far (read, or left to their workers).
  std::int64_t offset() const { return offset_; }

  // Takes the next chunk of the payload, of up to size bytes, into c; false
  // when none is left. From a stream it is read here, in one call; from a
  // file, where now, else by its worker (Read), so that workers read side by
  // side. With pump (the calling thread) it is pumped for at once.
  bool Next(chunk& c, std::size_t size, bool pump, bool now);
  // Reads the bytes of chunk c from the file up to its byte upto, where not
  // read yet, in one call: the first ones with the payload byte before them
  // (but for the payload's first), placed in c.raw where the copy is
  // fastest.
  void Read(chunk& c, std::size_t upto) const;
  // Reads the bytes [at, at + length) of chunk c into w's block, and
  // returns where they are: from a block that stays in the caches, and of
  // the slots' buffers only the first blocks' pages are ever made.
  const std::uint8_t* ReadBlock(const chunk& c, std::size_t at, std::size_t length, walker& w) const;
  // ReadBlock for chunk c, as DecodeChunk takes it.
  auto BlockReader(const chunk& c) const {
    return [this, &c](std::size_t at, std::size_t length, walker& w) { return ReadBlock(c, at, length, w); };
  }

  // Once every chunk is decoded: pumps for what was not pumped for yet,
  // throws DamagedPayload where the payload ended early, and reads the
  // payload's last byte (a file's) and what follows it, in blocks through
  // room (a block of it).
  void Finish(std::uint8_t* room);
  // The payload's last byte, which holds the fill bits (once Finish has
  // returned).
  std::uint8_t last_byte() const { return last_byte_; }

 private:
  // Reads length bytes of the file at offset into to.
  void ReadPayload(std::uint8_t* to, std::size_t length, std::int64_t offset) const;

  platform::File& in_;
  const std::int64_t needed_;
  const decode_taps& taps_;
  std::int64_t offset_ = 0;        // payload bytes read (or taken, to be read by their workers)
  std::int64_t from_ = -1;         // a file: the payload's offset in it (else a stream: -1)
  std::int64_t in_end_ = 0;        // a file: its size
  bool cut_ = false;               // the payload ended before its length
  std::uint8_t last_byte_ = 0xFF;  // the last payload byte read
  std::int64_t pumped_ = 0;        // payload bytes pumped for as they were read
};

}  // namespace decoding
