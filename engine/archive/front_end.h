// front_end.h - the engine as a front end uses it: the operations, an
// archive's description, the names, the settings, and what the file layer
// counted and last failed on
#pragma once

#include <cstdint>
#include <string>

#include "engine/archive/describe.h"
#include "engine/archive/naming.h"  // kArchiveExtension
#include "engine/archive/pack.h"    // PackFile, SetPackChecksum, output_target
#include "engine/archive/unpack.h"  // UnpackFile, UnpackStream, TestArchive
#include "engine/messages.h"
#include "engine/parallel/workers.h"
#include "platform/descriptor.h"
#include "platform/interrupt.h"

// The operations report their own failures with the messages of
// engine/messages.h, and return normally. SetInputsReadOnly (how inputs are
// opened), SetPackChecksum and SetFailedOutput (what a failure leaves) come
// with them; so does the most threads an operation uses (0: every core).
using engine::SetThreadCount;

// The archive's path the pack operation derives for the file at path.
std::string ArchivePathOf(const std::string& path);
// The unpacked file's path the unpack operation derives for the archive at
// path; "" when it refuses the name, after showing why.
std::string UnpackedPathOf(const std::string& archive);
// Whether name ends in ".hfn", as every archive's name does.
bool EndsInArchiveExtension(const std::string& name);

// Each output is flushed to the disk before it is named, and its folder after.
void SetSyncOutputs(bool sync);
// An existing output the user may not write is replaced where its folder
// allows (else refused, refusal_note added to the reason).
void SetReplaceUnwritable(bool replace, const std::string& refusal_note = {});

// The bytes the file layer has read and written since the start.
std::uint64_t BytesRead();
std::uint64_t BytesWritten();

// The file layer's last failure (its path and the system's reason), for a
// front end to add to the operation's message.
using platform::ClearLastFailure;
using platform::failure_detail;
using platform::LastFailure;
using platform::SetLastFailure;

// Signals that would end the program wait while a scope makes a file and
// takes its name away.
using platform::InterruptsHeld;
