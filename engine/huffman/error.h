// error.h - failures found by the engine's own checks, apart from the file
// layer's: a header no archive can have, a payload that does not match its
// header, a byte value without a code
#pragma once

#include <stdexcept>

namespace engine {

class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace engine
