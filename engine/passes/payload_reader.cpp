// payload_reader.cpp - the decode pass's reading of the payload
#include "engine/passes/payload_reader.h"

#include <algorithm>

#include "engine/error.h"
#include "platform/toolkit.h"

namespace decoding {

payload_reader::payload_reader(platform::File& in, std::int64_t needed, const decode_taps& taps)
    : in_(in), needed_(needed), taps_(taps) {
  platform::file_attributes file;
  if (in_.Attributes(file)) {
    from_ = in_.Position();
    in_end_ = in_.Size64();
  }
}

bool payload_reader::Next(chunk& c, std::size_t size, bool pump, bool now) {
  if (offset_ >= needed_ || cut_) return false;
  c.at = offset_;
  c.before = last_byte_;
  c.have = 0;
  const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), needed_ - offset_));
  std::int32_t got = 0;
  if (from_ >= 0) {
    // What the file holds of the payload.
    got = static_cast<std::int32_t>(std::clamp<std::int64_t>(in_end_ - (from_ + offset_), 0, want));
    c.length = static_cast<std::size_t>(got);
    if (now) Read(c, c.length);
  } else {
    got = in_.ReadUpTo(c.in, want);
    c.length = static_cast<std::size_t>(got);
    c.have = c.length;
    if (got > 0) last_byte_ = c.in[c.length - 1];
  }
  offset_ += got;
  if (pump) {
    Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
    pumped_ += got;
  }
  if (got < want) cut_ = true;
  return got != 0;
}

void payload_reader::Read(chunk& c, std::size_t upto) const {
  upto = std::min(upto, c.length);
  if (c.have >= upto) return;
  if (c.have == 0) {
    const std::size_t before = c.at == 0 ? 0 : 1;
    const std::int64_t offset = from_ + c.at - static_cast<std::int64_t>(before);
    std::uint8_t* const to = platform::ReadPlace(c.raw.get(), offset);
    ReadPayload(to, upto + before, offset);
    c.in = to + before;
    if (before != 0) c.before = to[0];
  } else {
    ReadPayload(c.in + c.have, upto - c.have, from_ + c.at + static_cast<std::int64_t>(c.have));
  }
  c.have = upto;
}

// On 100 MiB of text on every core, 3,100 of 7,700 pages of the slots are
// made so, each at about 2.4 us here, and many more beside others' load.
const std::uint8_t* payload_reader::ReadBlock(const chunk& c, std::size_t at, std::size_t length, walker& w) const {
  const std::int64_t offset = from_ + c.at + static_cast<std::int64_t>(at);
  std::uint8_t* const to = platform::ReadPlace(w.block.get(), offset);
  ReadPayload(to, length, offset);
  return to;
}

void payload_reader::ReadPayload(std::uint8_t* to, std::size_t length, std::int64_t offset) const {
  try {
    in_.ReadAt(to, static_cast<std::int32_t>(length), offset);
  } catch (const platform::FileError&) {
    // A file cut while it is read: the payload ends early.
    if (in_.Size64() < offset + static_cast<std::int64_t>(length)) throw DamagedPayload("the payload ends early");
    throw;
  }
}

void payload_reader::Finish(std::uint8_t* room) {
  Application.ProcessMessages(9 * static_cast<std::uint64_t>(offset_ - pumped_));
  if (offset_ < needed_) throw DamagedPayload("the payload ends early");
  if (from_ >= 0) {
    // The payload's last byte, which holds the fill bits, and what follows
    // the payload, read and ignored.
    if (offset_ > 0) in_.ReadAt(&last_byte_, 1, from_ + offset_ - 1);
    for (std::int64_t at = from_ + offset_; at < in_end_;) {
      const auto got = static_cast<std::int32_t>(std::min<std::int64_t>(Block(), in_end_ - at));
      in_.ReadAt(room, got, at);
      Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
      if (taps_.surplus) taps_.surplus(room, static_cast<std::size_t>(got));
      at += got;
    }
    return;
  }
  // What follows the payload is read and ignored.
  for (;;) {
    const std::int32_t got = in_.ReadUpTo(room, static_cast<std::int32_t>(Block()));
    Application.ProcessMessages(9 * static_cast<std::uint64_t>(got));
    if (got == 0) break;
    if (taps_.surplus) taps_.surplus(room, static_cast<std::size_t>(got));
  }
}

}  // namespace decoding
