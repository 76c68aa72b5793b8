// SPDX-License-Identifier: GPL-3.0-or-later
// Opening, creating, appending to and locking the files of the working folder.
// Every name is a plain name in the folder: O_NOFOLLOW keeps a link from
// sending a read or a write outside it, O_NONBLOCK and fstat keep a FIFO from
// stopping the run in open().
#include "folder_files.h"

#include "console.h"
#include "console.h"
#include "search_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The held lock file, as the kernel names it, so that the one removed at the
// end is ours and not a newer run's.
volatile std::sig_atomic_t gLockHeld = 0;
dev_t gLockDevice = 0;
ino_t gLockInode = 0;

// The temporary file being written; a fixed buffer, for the signal handler.
char gTemporaryName[64];
volatile std::sig_atomic_t gTemporaryNoted = 0;

constexpr int kNameLetters = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The reason for a descriptor that is open but is no regular file.
int ExplainNonRegular(const struct stat& info) {
  return S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
}

// An open that failed: a FIFO or socket without a reader says ENXIO.
int ExplainOpenFailure(int error) {
  return error == ENXIO ? kNotRegularFile : error;
}

bool IsTemporaryName(const char* name) {
  const size_t prefix = std::strlen(kTemporaryPrefix);
  if (std::strncmp(name, kTemporaryPrefix, prefix) != 0) return false;
  if (std::strlen(name) != prefix + kNameLetters) return false;
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    if (std::strchr(kLetters, *c) == nullptr) return false;
  }
  return true;
}

// Six letters or digits, unlikely to repeat across calls and processes;
// O_EXCL settles the rare clash.
void AppendFreshLetters(std::string& name) {
  static uint64_t calls = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20) ^ (++calls * 0x9E3779B97F4A7C15ULL);
  // splitmix64's finaliser spreads every input bit over the letters.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  for (int i = 0; i < kNameLetters; ++i) {
    name += kLetters[x % (sizeof kLetters - 1)];
    x /= sizeof kLetters - 1;
  }
}

}  // namespace

const char* DescribeFileFailure(int error) {
  if (error == ELOOP) return "is a symbolic link";
  if (error == kNotRegularFile) return "is not a regular file";
  if (error == kHardLinked) return "has more than one hard link";
  return std::strerror(error);
}

void PrintFileFailure(const char* name, int error) {
  ConsoleError("%s: %s\n", name, DescribeFileFailure(error));
}

int OpenFolderFileForReading(const char* name, int* error) {
  int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = ExplainOpenFailure(errno);
    return -1;
  }
  struct stat info = {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = ExplainNonRegular(info);
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The file AppendLineBeforeCheckpoint last wrote to without a sync, or empty.
std::string gUnsyncedFile;

int AppendLine(const char* name, const char* line, size_t length, bool sync);

}  // namespace

int AppendLineDurably(const char* name, const char* line, size_t length) {
  return AppendLine(name, line, length, true);
}

int AppendLineBeforeCheckpoint(const char* name, const char* line, size_t length) {
  // A second file waiting for its sync is synced now: only one is kept.
  if (!gUnsyncedFile.empty() && gUnsyncedFile != name) {
    const char* failed = nullptr;
    if (int error = SyncAppendedLines(&failed)) return error;
  }
  int error = AppendLine(name, line, length, false);
  if (error == 0) gUnsyncedFile = name;
  return error;
}

int SyncAppendedLines(const char** name) {
  if (gUnsyncedFile.empty()) return 0;
  *name = gUnsyncedFile.c_str();
  int error = 0;
  int fd = ::open(gUnsyncedFile.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ExplainOpenFailure(errno);
  if (::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) gUnsyncedFile.clear();
  return error;
}

namespace {

int AppendLine(const char* name, const char* line, size_t length, bool sync) {
  // Read access too, to see how the file ends; a file only writable is
  // appended to without that look.
  const int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(name, O_RDWR | flags, 0666);
  if (fd < 0 && errno == EACCES) fd = ::open(name, O_WRONLY | flags, 0666);
  if (fd < 0) return ExplainOpenFailure(errno);
  struct stat before = {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    return ExplainNonRegular(before);
  }
  if (before.st_nlink > 1) {
    ::close(fd);
    return kHardLinked;
  }
  std::string ended;
  char last = '\n';
  if (before.st_size > 0 && ::pread(fd, &last, 1, before.st_size - 1) == 1 && last != '\n') {
    ended.reserve(length + 1);
    ended.append(1, '\n').append(line, length);
    line = ended.data();
    length = ended.size();
  }
  int error = 0;
  ssize_t written = ::write(fd, line, length);
  if (written >= 0 && written < static_cast<ssize_t>(length)) {
    // Cut short (a full disk, a file size limit): the rest, written on its
    // own, either fits after all or says why not.
    ssize_t rest = ::write(fd, line + written, length - static_cast<size_t>(written));
    written = rest < 0 ? rest : written + rest;
    if (rest >= 0 && written < static_cast<ssize_t>(length)) errno = ENOSPC;
  }
  if (written != static_cast<ssize_t>(length)) {
    error = errno;
    if (::ftruncate(fd, before.st_size) != 0) {
      // Nothing more can be done: the next append ends the partial line.
    }
  } else if (sync && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

int CreateTemporaryFile(std::string& name, int* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = kTemporaryPrefix;
    AppendFreshLetters(name);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  *error = errno;
  return -1;
}

void RemoveStaleTemporaryFiles() {
  DIR* folder = ::opendir(".");
  if (folder == nullptr) return;
  while (struct dirent* entry = ::readdir(folder)) {
    if (IsTemporaryName(entry->d_name)) ::unlink(entry->d_name);
  }
  ::closedir(folder);
}

void LockFolder() {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(kFolderLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    int error = fd < 0 ? ExplainOpenFailure(errno) : 0;
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      error = ExplainNonRegular(info);
      ::close(fd);
    }
    if (error != 0) {
      PrintFileFailure(kFolderLockName, error);
      StopRun(kFolderLockFailure);
    }

    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0) {
      // The run that held it may have removed the file between our open and
      // our lock: then this lock guards nothing, and we start again.
      struct stat now;
      if (::lstat(kFolderLockName, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
        gLockDevice = info.st_dev;
        gLockInode = info.st_ino;
        gLockHeld = 1;
        std::atexit(UnlockFolder);
        return;  // the descriptor stays open: closing it would release the lock
      }
      ::close(fd);
      continue;
    }
    if (errno != EACCES && errno != EAGAIN) {
      // A file system without record locks (an NFS mount without its lock
      // daemon): the run goes on unguarded rather than not at all.
      ::close(fd);
      return;
    }
    struct flock holder = whole;
    bool known = ::fcntl(fd, F_GETLK, &holder) == 0;
    ::close(fd);
    if (known && holder.l_type == F_UNLCK && attempt < 10) continue;  // released meanwhile
    if (known && holder.l_type != F_UNLCK && holder.l_pid > 0) {
      std::printf("Another run (pid %d) holds %s in this folder; only one run at a time may use it.\n",
                  static_cast<int>(holder.l_pid), kFolderLockName);
    } else {
      std::printf("Another run holds %s in this folder; only one run at a time may use it.\n", kFolderLockName);
    }
    StopRun("Exiting program.");
  }
}

void UnlockFolder() {
  if (!gLockHeld) return;
  gLockHeld = 0;
  struct stat now;
  if (::lstat(kFolderLockName, &now) == 0 && now.st_dev == gLockDevice && now.st_ino == gLockInode) {
    ::unlink(kFolderLockName);
  }
}

void NoteTemporaryFile(const std::string& name) {
  gTemporaryNoted = 0;
  size_t length = name.size() < sizeof gTemporaryName - 1 ? name.size() : sizeof gTemporaryName - 1;
  std::memcpy(gTemporaryName, name.data(), length);
  gTemporaryName[length] = '\0';
  gTemporaryNoted = 1;
}

void ForgetTemporaryFile() {
  gTemporaryNoted = 0;
}

void RemoveNotedTemporaryFile() {
  if (gTemporaryNoted) ::unlink(gTemporaryName);
  gTemporaryNoted = 0;
}
