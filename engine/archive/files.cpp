// files.cpp - the engine's two files
#include "engine/archive/files.h"

platform::File in_file;
platform::File out_file;
