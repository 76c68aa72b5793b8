// SPDX-License-Identifier: GPL-3.0-or-later
// Scratch directories, file helpers and program runs for the tests.
#include "test_support.h"

#include "search_record.h"

#include <fcntl.h>
#include <poll.h>
#include <gmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <chrono>
#include <thread>

// Runs programs as child processes in a given directory and works out, by slow direct arithmetic,
// the results that a fast search can be held against. A run forks, and the child wires its streams
// to a file or pipes before it becomes the program; the parent then reads the console to its end,
// reaps the child and hands back text and status. The reference half takes a multiplier k and an
// exponent n, forms q = k*(2^n-1)+1, and decides with GMP or small modular steps whether q divides
// 2^(2^n-1)-1 and whether a table prime divides q. The remaining helpers write input files and
// split output into lines or fields for comparison.
ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may take write permission away; give it back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// The working directory belongs to the whole process, so the old one is saved before the change
// and every thread sees the new one until the destructor restores it.
WorkingDir::WorkingDir(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

WorkingDir::~WorkingDir() { std::filesystem::current_path(previous_); }

// A file that cannot be opened reads as an empty string; use FileExists where missing and empty
// must be told apart.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream is flushed and closed on return, so a program started afterwards finds the whole
  // text.
  out << text;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

namespace {

// In the child: enter dir, take stdout from fd, apply the file-size limit,
// become program.
[[noreturn]] void BecomeProgram(const std::string& program, const std::string& dir, int out,
                                long fileSizeLimit, int uid = -1, int errors = -1,
                                const std::vector<std::string>& arguments = {}) {
  // The group goes first: once setuid has given up root, the process may no longer change its
  // group. Status 126 marks a failed switch of user, 127 the other failures before the program
  // runs.
  if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
    ::_exit(126);
  // The directory changes before execv, so a relative program path is looked up from dir, not from
  // where the tests run. Failures leave through _exit, because the forked copy must not run the
  // test process's exit handlers or flush its buffers a second time.
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  if (out < 0) {
    // console.txt takes both streams, in order, as a terminal would.
    out = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(127);
    ::dup2(out, STDERR_FILENO);
  }
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  // This comes after the console set-up, so a separate errors pipe replaces whatever standard
  // error pointed to. With a console pipe and no errors pipe, standard error stays the one
  // inherited from the tests.
  if (errors >= 0) {
    ::dup2(errors, STDERR_FILENO);
    ::close(errors);
  }
  if (fileSizeLimit > 0) {
    // SIGXFSZ as a shell leaves it: the program itself must keep the signal
    // from killing it.
    struct rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  // By convention the first argument is the program's own path, and execv needs a null pointer at
  // the end. The pointers borrow from the strings, which stay alive until the process image is
  // replaced.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

// Returns at once with the child's pid, or -1 when fork fails. The output goes to console.txt in
// dir, and the caller has to reap the child with WaitProgram or WaitProgramFor.
int StartProgramWithArguments(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) BecomeProgram(program, dir, -1, 0, -1, -1, arguments);
  return pid;
}

int StartProgram(const std::string& program, const std::string& dir, long fileSizeLimit) {
  pid_t pid = ::fork();
  if (pid == 0) BecomeProgram(program, dir, -1, fileSizeLimit);
  return pid;
}

// Blocks until the child ends; pid must be a child not yet waited for. An exit gives its own
// status, and a death by signal gives 128 plus the signal as shells do, so SIGKILL (9) reads as
// 137.
int WaitProgram(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// All a pipe's reader gets until the writers are gone.
static std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // Zero bytes means that every write end is closed, the reader's own copy included, so the
    // parent must close that copy before it calls this. A read interrupted by a signal is tried
    // again; other errors end with the text so far.
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Starts the program with its console on a new pipe, whose read end is left
// open in pipeEnds[0].
// Standard error of a run goes through a pipe of its own (no file-size limit
// touches it), read once the console has closed: the few lines a run writes
// there fit the pipe's buffer.  Returns the read end; *writeEnd is the child's.
static int OpenErrorsPipe(int* writeEnd) {
  int ends[2];
  // Close-on-exec keeps both raw ends out of the program. The copy that dup2 puts on standard
  // error does not inherit the flag, so that one survives execv.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  *writeEnd = ends[1];
  return ends[0];
}

static std::string ReadErrorsPipe(int fd) {
  std::string text = ReadToEnd(fd);
  ::close(fd);
  return text;
}

static pid_t StartProgramOnPipe(const std::string& program, const std::string& dir, long fileSizeLimit, int uid,
                                int pipeEnds[2], int errors) {
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    BecomeProgram(program, dir, pipeEnds[1], fileSizeLimit, uid, errors);
  }
  ::close(pipeEnds[1]);
  // The parent gives up its copies of both write ends here; while it held one, reading that pipe
  // would never reach the end.
  if (errors >= 0) ::close(errors);
  return pid;
}

// The console goes through a pipe, which no file-size limit touches.
ProgramRun RunProgram(const std::string& program, const std::string& dir, long fileSizeLimit, int uid) {
  int pipeEnds[2];
  int errorsWriteEnd = -1;
  const int errors = OpenErrorsPipe(&errorsWriteEnd);
  const pid_t pid = StartProgramOnPipe(program, dir, fileSizeLimit, uid, pipeEnds, errorsWriteEnd);
  ProgramRun run;
  // The console is drained before the wait. The other way round, a program that fills the pipe
  // would block in its write while the parent blocks waiting for it to exit.
  run.output = ReadToEnd(pipeEnds[0]);
  ::close(pipeEnds[0]);
  run.exitStatus = WaitProgram(pid);
  run.errors = ReadErrorsPipe(errors);
  return run;
}

// Unlike RunProgram, this captures standard output alone: standard error stays with the tests,
// run.errors is not filled in, and no user or file-size limit is applied.
ProgramRun RunProgramWithArguments(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& dir) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[1]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  ProgramRun run;
  run.output = ReadToEnd(pipeEnds[0]);
  ::close(pipeEnds[0]);
  run.exitStatus = WaitProgram(pid);
  return run;
}

// The line carries its newline, so results can be joined and compared with a whole file, but an
// entry from LinesOf or LinesInOrder has none.
std::string FactorLine(uint64_t k, int n) {
  char line[128];
  std::snprintf(line, sizeof line, "Found factor %" PRIu64 "*(2^%d-1)+1 of 2^2^%d-1\n", k, n, n);
  return line;
}

// r = 2^(2^n) mod (k*(2^n - 1) + 1); r is initialised here.
static void ResidueByGmp(mpz_t r, uint64_t k, int n) {
  mpz_t q, e, two;
  mpz_inits(q, e, two, r, nullptr);
  mpz_set_ui(q, 1);
  mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(n));
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(e, 1);
  mpz_mul_2exp(e, e, static_cast<mp_bitcnt_t>(n));
  mpz_set_ui(two, 2);
  // For k = 2 and n = 2, q is 2*3+1 = 7 and e is 4, so r = 16 mod 7 = 2. The caller owns r and
  // must clear it.
  mpz_powm(r, two, e, q);
  mpz_clears(q, e, two, nullptr);
}

// The residue is 2 exactly when q divides 2^(2^n) - 2, and since an even k makes q odd, that is
// the same as q dividing 2^(2^n-1)-1.
bool IsDivisorByGmp(uint64_t k, int n) {
  mpz_t r;
  ResidueByGmp(r, k, n);
  bool hit = mpz_cmp_ui(r, 2) == 0;
  mpz_clear(r);
  return hit;
}

uint64_t ResidueLowByGmp(uint64_t k, int n) {
  mpz_t r;
  ResidueByGmp(r, k, n);
  // For a residue of zero there is no limb to read, and GMP returns 0 for it.
  uint64_t low = mpz_getlimbn(r, 0);
  mpz_clear(r);
  return low;
}

std::vector<uint32_t> FirstOddPrimes(size_t count) {
  // How far to sieve is not known beforehand, so the limit doubles and the sieve starts over until
  // enough primes turn up. There are 17 odd primes below 64, so a count of 18 takes a second pass
  // to 128. Even indices are not looked at, which is why strikes step by 2*i.
  for (uint64_t limit = 64;; limit *= 2) {
    std::vector<bool> composite(limit, false);
    std::vector<uint32_t> primes;
    for (uint64_t i = 3; i < limit && primes.size() < count; i += 2) {
      if (composite[i]) continue;
      primes.push_back(static_cast<uint32_t>(i));
      for (uint64_t m = i * i; m < limit; m += 2 * i) composite[m] = true;
    }
    if (primes.size() == count) return primes;
  }
}

uint64_t CandidateModPrime(uint64_t k, int n, uint32_t p) {
  uint64_t power = 1 % p;
  for (int i = 0; i < n; ++i) power = power * 2 % p;
  uint64_t mersenne = (power + p - 1) % p;
  // Both factors are reduced below p, which fits 32 bits, so the product plus one stays within 64
  // bits.
  return ((k % p) * mersenne + 1) % p;
}

std::string BruteForceFactors(uint64_t kTo, int nFrom, int nTo, size_t primes) {
  const std::vector<uint32_t> filterPrimes = FirstOddPrimes(primes);
  std::string lines;
  for (int n = nFrom; n <= nTo; ++n) {
    for (uint64_t k = 2; k <= kTo; k += 2) {
      // The mask keeps k that leave 0 or 2 modulo 8. For n of 3 or more, q is then 1 or 7 modulo
      // 8.
      if ((k & 5) != 0 || !IsDivisorByGmp(k, n)) continue;
      bool struck = false;
      // Primes above k are passed over, and as q exceeds k, q is never struck by itself. A
      // composite divisor can be struck: k = 312 and n = 4 give q = 4681 = 31*151, which divides
      // 2^15-1, but 31 in the table removes it.
      for (size_t i = 0; i < filterPrimes.size() && filterPrimes[i] <= k && !struck; ++i) {
        struck = CandidateModPrime(k, n, filterPrimes[i]) == 0;
      }
      if (!struck) lines += FactorLine(k, n);
    }
  }
  return lines;
}

// A set drops order and repeats; use LinesInOrder where either matters.
std::set<std::string> LinesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Like RunProgram, but a program that outlives its time is killed and reported as -2, with the
// output read so far. The limit applies first to the console and then anew to the exit, so a call
// can last longer than seconds.
ProgramRun RunProgramBounded(const std::string& program, const std::string& dir, double seconds,
                             long fileSizeLimit, int uid) {
  int pipeEnds[2];
  int errorsWriteEnd = -1;
  const int errors = OpenErrorsPipe(&errorsWriteEnd);
  const pid_t pid = StartProgramOnPipe(program, dir, fileSizeLimit, uid, pipeEnds, errorsWriteEnd);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd ready = {pipeEnds[0], POLLIN, 0};
    int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (got < 0 && errno != EINTR) break;
    if (got <= 0) continue;
    // A hang-up also makes poll return a positive count, and read then gives 0, which is how the
    // end of the console is noticed.
    ssize_t length = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (length > 0) {
      run.output.append(buffer, static_cast<size_t>(length));
    } else if (length == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeEnds[0]);
  if (timedOut) {
    ::kill(pid, SIGKILL);
    // The child is killed and reaped before its errors are read, since its open end of that pipe
    // would otherwise hold up the read.
    WaitProgram(pid);
    run.exitStatus = -2;
    run.errors = ReadErrorsPipe(errors);
    return run;
  }
  // The console closed: the program is ending, or a child of it kept the pipe.
  run.exitStatus = WaitProgramFor(pid, std::max(1.0, seconds));
  if (run.exitStatus == -2) {
    ::kill(pid, SIGKILL);
    // WaitProgramFor does not reap a child that is still running, so that is done here. The status
    // stays -2.
    WaitProgram(pid);
  }
  run.errors = ReadErrorsPipe(errors);
  return run;
}

// Polls every 2 ms. The child is checked before the clock, so even a limit of zero notices one
// that has already ended. A result of -2 leaves the child running and still to be reaped by the
// caller.
int WaitProgramFor(int pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> TemporaryFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // This is a prefix test, so zemrak.ini itself is not listed. The sort below is needed because
    // directory order is unspecified.
    if (name.rfind("zemrak.ini.tmp", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// (2^n - 1) mod p for each prime.
std::vector<uint64_t> MersenneModPrimes(std::span<const uint32_t> primes, int n) {
  // The number is built once in full and then divided by each prime, so no modular power is
  // involved. Entry i of the result belongs to primes[i].
  mpz_t m;
  mpz_init(m);
  mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
  mpz_sub_ui(m, m, 1);
  std::vector<uint64_t> mods;
  for (uint32_t p : primes) mods.push_back(mpz_fdiv_ui(m, p));
  mpz_clear(m);
  return mods;
}

// True when no prime of the table divides q, apart from q itself. With k = 2 and n = 2, q is 7,
// and a table holding 7 still keeps it. From n = 32 on, q is too large to equal a 32-bit prime,
// and below that the 128-bit product cannot overflow.
bool IsCanonical(std::span<const uint32_t> primes, const std::vector<uint64_t>& mods, int n, uint64_t k) {
  for (size_t i = 0; i < primes.size(); ++i) {
    uint64_t p = primes[i];
    if (((k % p) * mods[i] + 1) % p != 0) continue;
    // q = p itself has no smaller factor.
    bool qIsP = n < 32 && static_cast<unsigned __int128>(k) * ((uint64_t{1} << n) - 1) + 1 == p;
    if (!qIsP) return false;
  }
  return true;
}

}  // namespace

std::vector<uint64_t> ReferenceCanonical(std::span<const uint32_t> primes, int n, uint64_t first,
                                         uint64_t last) {
  std::vector<uint64_t> mods = MersenneModPrimes(primes, n);
  std::vector<uint64_t> canonical;
  for (uint64_t k = first + (first & 1); k <= last; k += 2) {
    if ((k & 5) == 0 && IsCanonical(primes, mods, n, k)) canonical.push_back(k);
    // Near the top of the range, k += 2 would wrap to a small value that is again no more than
    // last, and the loop would not end.
    if (k > UINT64_MAX - 2) break;
  }
  return canonical;
}

ReferenceFigures ReferenceRecord(std::span<const uint32_t> primes, int n, uint64_t first, uint64_t last) {
  ReferenceFigures figures;
  for (uint64_t k : ReferenceCanonical(primes, n, first, last)) {
    ++figures.canonical;
    figures.checksum += RecordMix(k, ResidueLowByGmp(k, n));
  }
  for (uint64_t k = first + (first & 1); k <= last; k += 2) {
    // Divisors are taken from all k that pass the mask, not just the canonical ones: 312 at n = 4
    // is listed even when 31 is in the table.
    if ((k & 5) == 0 && IsDivisorByGmp(k, n)) figures.divisors.push_back(k);
    if (k > UINT64_MAX - 2) break;
  }
  return figures;
}

std::vector<uint64_t> ReferenceTested(std::span<const uint32_t> primes, int n, uint64_t first,
                                      uint64_t last) {
  std::vector<uint64_t> mods = MersenneModPrimes(primes, n);
  // One flag for each even k, at index (k - first) / 2, so first must be even and no larger than
  // last.
  std::vector<bool> struck((last - first) / 2 + 1, false);
  for (size_t i = 0; i < primes.size(); ++i) {
    uint64_t p = primes[i];
    if (mods[i] == 0) continue;  // p divides 2^n - 1 and no candidate
    // r: the class of k whose q p divides, k * mods = -1 (mod p).
    uint64_t r = 0;
    while ((r * mods[i] + 1) % p != 0) ++r;
    // Striking starts in the period of p after the one that holds first, so a k of the class
    // before that stays in the list, although ReferenceCanonical would drop it. For n = 5, p = 3
    // and first = 2, r is 2 and k starts at 5; being odd it moves on to 8, and 2 itself is not
    // struck.
    uint64_t k = p * (first / p) + p + r;
    // p is odd, so adding it once makes k even, and steps of 2 * p keep it even.
    if (k & 1) k += p;
    for (; k <= last; k += 2 * p) struck[(k - first) / 2] = true;
  }
  std::vector<uint64_t> tested;
  for (uint64_t k = first; k <= last; k += 2) {
    if ((k & 5) == 0 && !struck[(k - first) / 2]) tested.push_back(k);
    if (k > UINT64_MAX - 2) break;
  }
  return tested;
}

// Reads one flat JSON object written without spaces: {"n":12,"k":[2,8],"s":"a"} gives n as 12, k
// as [2,8] with its brackets, and s as a without its quotes. Escapes and nested values are not
// interpreted, a repeated key keeps its last value, and malformed text ends the scan with the
// fields found so far.
std::map<std::string, std::string> RecordFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  size_t i = line.find('{');
  if (i == std::string::npos) return fields;
  ++i;
  while (i < line.size() && line[i] == '"') {
    size_t keyEnd = line.find('"', i + 1);
    if (keyEnd == std::string::npos || keyEnd + 1 >= line.size() || line[keyEnd + 1] != ':') break;
    std::string key = line.substr(i + 1, keyEnd - i - 1);
    size_t v = keyEnd + 2, end;
    if (v < line.size() && line[v] == '"') {
      end = line.find('"', v + 1);
      if (end == std::string::npos) break;
      fields[key] = line.substr(v + 1, end - v - 1);
      ++end;
    } else if (v < line.size() && line[v] == '[') {
      end = line.find(']', v);
      if (end == std::string::npos) break;
      ++end;
      fields[key] = line.substr(v, end - v);
    } else {
      end = line.find_first_of(",}", v);
      if (end == std::string::npos) break;
      fields[key] = line.substr(v, end - v);
    }
    i = end + 1;  // past the comma (or the closing brace)
  }
  return fields;
}

// Keeps repeats and blank lines; a newline at the very end adds no empty entry.
std::vector<std::string> LinesInOrder(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
