// error.h - failures found by the engine's own checks, apart from the file
// layer's: a header no archive can have, a payload that does not match its
// header, a byte value without a code. The codec and the passes throw them;
// the operations decide what each means for the output.
#pragma once

#include <stdexcept>

namespace engine {

class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace engine

// A payload that does not match its header: the decoded bytes' counts differ
// from the table, the bytes written differ from the size, the fill bits are
// not all 1, or the payload is shorter than the codes the table implies.
class DamagedPayload : public engine::DataError {
 public:
  using engine::DataError::DataError;
};
// Damage found only once the output is written (the decoded counts, the
// fill bits): its bytes are wrong from an unknown point on, so no output is
// kept.
class MismatchedPayload : public DamagedPayload {
 public:
  using DamagedPayload::DamagedPayload;
};
