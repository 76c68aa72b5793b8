// SPDX-License-Identifier: GPL-3.0-or-later
// The program's files in its working folder: opened only as regular files of
// the folder itself (never through a symbolic link, never blocking on a FIFO),
// temporary files with fresh names, durable appends, and the one-run lock.
#pragma once

#include <cstddef>
#include <string>

// The message of a range file that cannot be read.
inline constexpr const char* kRangeFileFailure =
    "The file zemrak.ini could not be opened or was not found.\nExiting program.";

// The message of a lock file that cannot be made or opened.
inline constexpr const char* kFolderLockFailure =
    "The lock file zemrak.ini.lock could not be made or opened.\nExiting program.";

inline constexpr const char* kFolderLockName = "zemrak.ini.lock";
// Temporary range files are this prefix and six letters or digits.
inline constexpr const char* kTemporaryPrefix = "zemrak.ini.tmp.";

// The reason for a failure on a folder file: an errno value, or this one for
// a name that exists but is no regular file (a FIFO, a socket, a device).
// A symbolic link shows as ELOOP.
inline constexpr int kNotRegularFile = -1;
// A file to append to that has more than one name: another name, maybe
// outside the folder, would see every line.
inline constexpr int kHardLinked = -2;

// "is a symbolic link", "is not a regular file", "has more than one hard
// link", or the system's text.
const char* DescribeFileFailure(int error);

// Prints "name: reason" and a newline on standard error.
void PrintFileFailure(const char* name, int error);

// Opens name in the folder for reading.  Returns a descriptor, or -1 with
// *error set when the name is missing, a link, or no regular file.
int OpenFolderFileForReading(const char* name, int* error);

// Appends one line to name with a single write and syncs it; the file is
// created if missing, and refused when hard-linked.  A line that does not
// fit whole (a full disk, a file-size limit) is taken back, so the file never
// holds half a line; a file that ends in half a line all the same (a crash,
// a hand edit) gets its newline first, so no line is glued onto it.  Returns
// 0 or the reason of the failure.  Meant for every record file of the
// folder, one line per record.
int AppendLineDurably(const char* name, const char* line, size_t length);

// Appends one line like AppendLineDurably, but leaves the sync to the next
// SyncAppendedLines: for the search record, whose lines need be on disk
// only before a checkpoint moves past them.  A run cut short before that
// resumes from the older checkpoint and writes them again.  One pass of a
// short range then costs no sync of its own.
int AppendLineBeforeCheckpoint(const char* name, const char* line, size_t length);

// Syncs the file of every line appended by AppendLineBeforeCheckpoint since
// the last call.  Returns 0, or the reason of the failure with *name set to
// the file's name.
int SyncAppendedLines(const char** name);

// Creates a new temporary range file (O_EXCL: never an existing name, never
// through a link).  Returns its descriptor and sets name; on failure -1 with
// *error set and name holding the name last tried.
int CreateTemporaryFile(std::string& name, int* error);

// Removes temporary range files left by a run that was killed.  Only the
// holder of the folder lock may call it: no other run's file is live then.
void RemoveStaleTemporaryFiles();

// Takes the folder's lock for the rest of the process, or says why not and
// ends the process with status 1: another run holds it (with its pid when
// the system tells it), or the lock file cannot be made.  The lock file goes
// when the process ends by exit or by a second stop signal; after a kill it
// stays behind unlocked, and the next run takes it over.
void LockFolder();

// Removes the lock file if this process holds it.  Async-signal-safe.
void UnlockFolder();

// The temporary file being written, so that a run ended by a signal can
// remove it.  Async-signal-safe.
void NoteTemporaryFile(const std::string& name);
void ForgetTemporaryFile();
void RemoveNotedTemporaryFile();
