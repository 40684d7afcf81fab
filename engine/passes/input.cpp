// input.cpp - the way inputs are opened, as the front end chose it
#include "engine/passes/input.h"

namespace {

bool inputs_read_only = false;

}  // namespace

void SetInputsReadOnly(bool read_only) { inputs_read_only = read_only; }

void OpenInput(platform::File& file) {
  if (inputs_read_only) {
    file.OpenReadOnly();
  } else {
    file.OpenRead();
  }
}
