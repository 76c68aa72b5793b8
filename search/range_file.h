// SPDX-License-Identifier: GPL-3.0-or-later
// The range file "zemrak.ini": the run's configuration and its checkpoint.
// Reading takes 100-byte chunks and matches key prefixes at a chunk's start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct SearchState;

inline constexpr const char* kRangeFileName = "zemrak.ini";

// Reads "zemrak.ini" into the seven range fields, validates and normalises
// them and announces the range.  Returns a validation message, or nullptr
// when the run may start.  Ends the process when the file cannot be read.
const char* LoadRangeFile(SearchState& state);

// Writes "zemrak.ini": position 0 selects the final form (no kCurrent and
// nCurrent); any other position the checkpoint form, followed by the progress
// line for that position.  The file is replaced atomically, keeping its mode;
// on any failure the old file stays as it was, and the process ends saying
// which file failed, why, and where the old file resumes the run.
void SaveRangeFile(SearchState& state, uint64_t position);

// Writes the checkpoint form without a progress line, for a run that stops
// early or between passes; ends the process on failure like SaveRangeFile.
void WriteCheckpoint(SearchState& state);

// For a run that stops because a record file could not be written: writes
// the checkpoint, then prints "<what>; the run stops and zemrak.ini resumes it
// at n = ..., k = ....", the record file's failure and "Exiting program.",
// and ends the process with status 1.  Where the checkpoint fails too, the
// line names the position of the file as it stands, and the checkpoint's
// failure follows the record file's.
[[noreturn]] void StopWithCheckpoint(SearchState& state, const char* what, const char* name, int error);

// Writes the checkpoint form to a temporary file and removes it again, so
// that a folder where checkpoints cannot be written (read-only, full, not
// ours) is found before the search begins; ends the process on failure.
void TryRangeFileWrite(SearchState& state);

// The pieces of LoadRangeFile, for tests and fuzzing.  ReadRangeKeys sets the
// seven fields to the last value of each key in the stream (0 when it is
// missing), and returns the message for the first key, in the order of the
// fields, whose value is not a whole decimal number, is negative or is too
// large for its field; nullptr when every value is fine.
const char* ReadRangeKeys(SearchState& state, FILE* file);
const char* ValidateRange(const SearchState& state);
void NormaliseRange(SearchState& state);  // prints its messages
void AnnounceRange(const SearchState& state);
