// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the tests: scratch working directories, whole files, and
// running a built program in a directory with its console captured.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <span>
#include <vector>

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a directory the working directory for the object's lifetime.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path);
  ~WorkingDir();

 private:
  std::string previous_;
};

std::string ReadWholeFile(const std::string& path);  // "" when missing
void WriteWholeFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

struct ProgramRun {
  int exitStatus = -1;  // the exit code, or 128 + signal number
  std::string output;   // everything the program wrote to standard output
  std::string errors;   // and to standard error (RunProgram and RunProgramBounded)
};

// Runs program (no arguments) in dir and waits for it.
// A uid >= 0 runs it as that user (for root: to see permissions enforced).
ProgramRun RunProgram(const std::string& program, const std::string& dir, long fileSizeLimit = 0,
                      int uid = -1);

// Runs program with the given arguments in dir and waits for it.
ProgramRun RunProgramWithArguments(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& dir);

// Starts program in dir with standard output and error going to dir/console.txt;
// returns its pid.  A fileSizeLimit > 0 caps the size of every file it
// writes (RLIMIT_FSIZE, SIGXFSZ left as it is): a full disk, as the program
// sees it, or a limit a batch system passed on.
int StartProgram(const std::string& program, const std::string& dir, long fileSizeLimit = 0);
// StartProgram with arguments.
int StartProgramWithArguments(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& dir);
// Waits for a started program; returns its exit code or 128 + signal.
int WaitProgram(int pid);

// RunProgram with a bound: a program still running after `seconds` of wall
// time is killed and the run reports exitStatus -2, so a test of a program
// that hangs fails instead of hanging itself.
ProgramRun RunProgramBounded(const std::string& program, const std::string& dir, double seconds,
                             long fileSizeLimit = 0, int uid = -1);

// Waits up to `seconds` for a started program; its status as WaitProgram
// gives it, or -2 (the program still runs) when the time is up.
int WaitProgramFor(int pid, double seconds);

// The names in dir of temporary range files ("zemrak.ini.tmp..."), sorted.
std::vector<std::string> TemporaryFilesIn(const std::string& dir);

// The known divisor line as "factors.txt" holds it.
std::string FactorLine(uint64_t k, int n);

// 2^(2^n) mod (k*(2^n - 1) + 1) == 2, straight from GMP: the reference that
// the sieve, the pass and the fast path are held against.
bool IsDivisorByGmp(uint64_t k, int n);

// The low 64 bits of that residue, as the search record folds them in.
uint64_t ResidueLowByGmp(uint64_t k, int n);

// The first count odd primes (3, 5, 7, ...), by a plain sieve.
std::vector<uint32_t> FirstOddPrimes(size_t count);

// (k*(2^n - 1) + 1) mod p.
uint64_t CandidateModPrime(uint64_t k, int n, uint32_t p);

// The divisor lines a run over [2, kTo] x [nFrom, nTo] with a table of
// `primes` filter primes must find, by GMP over every k with k mod 8 in
// {0, 2}.  A composite candidate with a factor p among the filter primes is
// struck by design once k >= p (2^23 - 1 = 47 * 178481 at n = 11, k = 4098
// divides, yet is sieved out), so such hits are left out.
std::string BruteForceFactors(uint64_t kTo, int nFrom, int nTo, size_t primes);

// The distinct lines of a text: divisor logs compared as sets, since a hit
// found again after a resume may repeat a line.
std::set<std::string> LinesOf(const std::string& text);

// The figures a search record must show for one pass, worked out directly:
// every even k from first to last with k = 0, 2 (mod 8) whose q has no factor
// among the primes (q equal to one counts as none) is canonical, and adds the
// mix of k and the low 64 bits of 2^(2^n) mod q from GMP.
struct ReferenceFigures {
  uint64_t canonical = 0;
  uint64_t checksum = 0;
  std::vector<uint64_t> divisors;  // every k = 0, 2 (mod 8) whose q divides
};
ReferenceFigures ReferenceRecord(std::span<const uint32_t> primes, int n, uint64_t first, uint64_t last);

// The k a pass from first to last tests, by a plain sieve of all even k
// (each prime strikes its class from its first position above first).
std::vector<uint64_t> ReferenceTested(std::span<const uint32_t> primes, int n, uint64_t first,
                                      uint64_t last);

// The canonical k of the range, as ReferenceRecord counts them.
std::vector<uint64_t> ReferenceCanonical(std::span<const uint32_t> primes, int n, uint64_t first,
                                         uint64_t last);

// The top-level fields of one line of "results.jsonl": numbers and true or
// false as written, strings without their quotes, the divisor list with its
// brackets.
std::map<std::string, std::string> RecordFields(const std::string& line);

// The lines of a file's text, in order.
std::vector<std::string> LinesInOrder(const std::string& text);
