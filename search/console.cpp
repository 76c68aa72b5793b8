// SPDX-License-Identifier: GPL-3.0-or-later
// Console output and the live status line.  The status line is drawn with a
// carriage return and erased with ESC "[K"; before any other output it is
// erased and whatever stood on that row (the last progress line) is written
// back, so the screen and the lines come out as they would without it.
#include "console.h"

#include "search_state.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

uint32_t gStatusCountdown = 0;

namespace {

// The console's own state, like the buffer of stdout: it lives as long as
// the process, apart from the search record.
struct Console {
  bool terminal = false;
  bool statusShown = false;
  double statusSeconds = 1.0;
  double lastDraw = 0.0;
  double lastCheck = 0.0;
  double passStart = 0.0;
  uint32_t ticksPerCheck = 1;
  std::string row;  // printed since the last '\r' or '\n': the cursor's row
};

Console gConsole;

double WallSeconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Write(const char* text, size_t length) { std::fwrite(text, 1, length, stdout); }

void ClearStatusLine() {
  if (!gConsole.statusShown) return;
  Write("\r\033[K", 4);
  Write(gConsole.row.data(), gConsole.row.size());
  gConsole.statusShown = false;
}

void DrawStatusLine(const SearchState& state, double now) {
  std::string text = FormatStatusLine(state, now - gConsole.passStart);
  // A line wider than the terminal would wrap, and the carriage return would
  // redraw only its last row.
  struct winsize size;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text.resize(size.ws_col - 1u);
  }
  Write("\r", 1);
  Write(text.data(), text.size());
  Write("\033[K", 3);
  std::fflush(stdout);
  gConsole.statusShown = true;
}

// The count rounded to three significant digits, as "7.48e9"; plain below
// a million.
std::string FormatCount(uint64_t value) {
  if (value < 1000000) return std::to_string(value);
  int exponent = 0;
  uint64_t power = 1;  // 10^exponent <= value
  while (value / power >= 10) power *= 10, ++exponent;
  uint64_t divisor = power / 100;
  uint64_t digits = value / divisor + (value % divisor >= divisor / 2 ? 1 : 0);
  if (digits == 1000) digits = 100, ++exponent;
  unsigned lead = static_cast<unsigned>(digits / 100), fraction = static_cast<unsigned>(digits % 100);
  char buffer[16];
  if (fraction == 0) {
    std::snprintf(buffer, sizeof buffer, "%ue%d", lead, exponent);
  } else if (fraction % 10 == 0) {
    std::snprintf(buffer, sizeof buffer, "%u.%ue%d", lead, fraction / 10, exponent);
  } else {
    std::snprintf(buffer, sizeof buffer, "%u.%02ue%d", lead, fraction, exponent);
  }
  return buffer;
}

std::string FormatRate(double rate) {
  char buffer[32];
  if (rate < 1e6) {
    std::snprintf(buffer, sizeof buffer, "%.0f k/s", rate);
    return buffer;
  }
  const char* unit = rate < 1e9 ? "M" : "G";
  double scaled = rate < 1e9 ? rate / 1e6 : rate / 1e9;
  int decimals = scaled < 10 ? 2 : scaled < 100 ? 1 : 0;
  std::snprintf(buffer, sizeof buffer, "%.*f %s k/s", decimals, scaled, unit);
  return buffer;
}

std::string FormatDuration(double seconds) {
  // Beyond this no estimate means anything; it also keeps the conversion defined.
  constexpr double kLongest = 1e12;
  uint64_t s = static_cast<uint64_t>(std::llround(seconds < kLongest ? seconds : kLongest));
  char buffer[48];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 " s", s);
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 " min %" PRIu64 " s", s / 60, s % 60);
  } else if (s < 86400) {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 " h %" PRIu64 " min", s / 3600, s % 3600 / 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 " d %" PRIu64 " h", s / 86400, s % 86400 / 3600);
  }
  return buffer;
}

// Keeps gConsole.row: the text after the last carriage return or newline.
void NoteRow(const char* text, size_t length) {
  size_t start = length;
  while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
  if (start > 0) gConsole.row.clear();
  gConsole.row.append(text + start, length - start);
}

}  // namespace

void StartConsole(double statusSeconds) {
  gConsole = Console{};
  gConsole.terminal = ::isatty(STDOUT_FILENO) == 1;
  gConsole.statusSeconds = statusSeconds;
  gConsole.lastDraw = gConsole.lastCheck = gConsole.passStart = WallSeconds();
  gStatusCountdown = gConsole.terminal ? 1 : 0;
}

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!gConsole.terminal) {
    std::vprintf(format, args);
  } else {
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length > 0) {
      std::string text(static_cast<size_t>(length) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), format, args);
      text.pop_back();
      ClearStatusLine();
      Write(text.data(), text.size());
      NoteRow(text.data(), text.size());
    }
  }
  va_end(args);
  std::fflush(stdout);
  // A console that is gone (a closed pipe, a full disk) stops the run like a
  // stop signal, with a checkpoint.
  NoteConsoleFailure();
}

void ConsoleError(const char* format, ...) {
  // Standard output first, so that the lines keep their order on a terminal.
  if (gConsole.terminal) ClearStatusLine();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

void StartStatusPass() { gConsole.passStart = WallSeconds(); }

void CheckStatusLine(const SearchState& state) {
  double now = WallSeconds();
  // Aim at a clock read every 1/64 of the redraw interval, whatever a
  // candidate costs: from one per candidate at huge n to one per 65536.
  double target = gConsole.statusSeconds / 64;
  double since = now - gConsole.lastCheck;
  gConsole.lastCheck = now;
  if (since < target / 2 && gConsole.ticksPerCheck < 65536) {
    gConsole.ticksPerCheck *= 2;
  } else if (since > target * 2 && gConsole.ticksPerCheck > 1) {
    gConsole.ticksPerCheck /= 2;
  }
  gStatusCountdown = gConsole.ticksPerCheck;
  if (now - gConsole.lastDraw >= gConsole.statusSeconds) {
    DrawStatusLine(state, now);
    gConsole.lastDraw = now;
  }
}

std::string FormatStatusLine(const SearchState& s, double passWallSeconds) {
  // The k done in this exponent's range, its whole span, and the k left.
  uint64_t k = s.kCurrent < s.kStart ? s.kStart : s.kCurrent > s.kEnd ? s.kEnd : s.kCurrent;
  double span = s.kStart <= s.kEnd ? static_cast<double>(s.kEnd - s.kStart) : 0.0;
  double done = s.kStart <= s.kEnd ? static_cast<double>(k - s.kStart) : 0.0;
  double passShare = span > 0.0 ? done / span : 1.0;
  double passes = static_cast<double>(int64_t{s.nEnd} - s.nStart + 1);
  double passesDone = static_cast<double>(int64_t{s.nCurrent} - s.nStart);
  double rangeShare = passes > 0.0 ? (passesDone + passShare) / passes : 1.0;

  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "n=%d  k %s of %s  %.1f%% of pass, %.1f%% of range", s.nCurrent,
                FormatCount(s.kCurrent).c_str(), FormatCount(s.kEnd).c_str(), passShare * 100.0,
                rangeShare * 100.0);
  std::string text = buffer;

  double advanced = s.kCurrent > s.kPassStart ? static_cast<double>(s.kCurrent - s.kPassStart) : 0.0;
  if (advanced > 0.0 && passWallSeconds > 0.0) {
    double rate = advanced / passWallSeconds;
    double left = s.kEnd > k ? static_cast<double>(s.kEnd - k) : 0.0;
    text += "  " + FormatRate(rate) + "  ETA " + FormatDuration(left / rate);
  }
  return text;
}

std::string VersionLine(const char* program, const char* builtIn) {
  std::string line = std::string(program) + " " + kVersionText;
  if (builtIn != nullptr && builtIn[0] != '\0') line += std::string(" (") + builtIn + ")";
  return line;
}

const char* ReadThreadsArgument(int argc, char** argv, uint32_t* threads) {
  static constexpr const char* kMessage =
      "-t and --threads take the number of threads, a whole number from 0 (every processor this process "
      "may run on) to 1024";
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    if (std::strcmp(arg, "-t") == 0 || std::strcmp(arg, "--threads") == 0) {
      if (i + 1 >= argc) return kMessage;
      value = argv[++i];
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      value = arg + 10;
    } else if (std::strncmp(arg, "-t", 2) == 0) {
      value = arg + 2;
    } else {
      continue;
    }
    uint64_t number = 0;
    if (*value == '\0') return kMessage;
    for (const char* c = value; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return kMessage;
      number = number * 10 + static_cast<uint64_t>(*c - '0');
      if (number > kMaxThreads) return kMessage;
    }
    *threads = static_cast<uint32_t>(number);
  }
  return nullptr;
}

bool AnswerInfoArguments(int argc, char** argv, const char* program, const char* about,
                         const std::string& versionLine) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      std::printf("%s\n", versionLine.c_str());
      return true;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf(
          "Usage: %s [-t N | --threads N] [--help | --version]\n"
          "Searches for divisors q = k*(2^n-1)+1 of 2^(2^n-1)-1 for the even k and the\n"
          "exponents n of a range; %s\n"
          "\n"
          "The range comes from zemrak.ini in the working directory, one key=value a line,\n"
          "each value a whole decimal number (0 or a missing key: not set):\n"
          "  kStart=K  kEnd=K      first and last k (required)\n"
          "  nStart=N  nEnd=N      first and last exponent n (required)\n"
          "  FilterPrimes=COUNT    odd primes in the sieve table (default 500000)\n"
          "  kCurrent=K  nCurrent=N  written by checkpoints: where the run resumes\n"
          "\n"
          "Files, in the working directory: zemrak.ini is rewritten as a checkpoint after\n"
          "every 30 processor seconds of a pass and at the end; every divisor found is\n"
          "appended to factors.txt, and every finished pass's record to results.jsonl;\n"
          "zemrak.ini.lock keeps a second run out of the folder.  On a terminal a status\n"
          "line shows the progress.\n"
          "\n"
          "Exit status: 0 the run completed; 1 a fatal condition, after its message (range\n"
          "file missing, invalid or not writable, a file not writable, the folder held by\n"
          "another run, no memory); 128+N stopped by signal N (SIGINT, SIGTERM, SIGHUP;\n"
          "SIGPIPE or a console that takes no output: 141) after a checkpoint.\n"
          "\n"
          "-t N, --threads N  search on N threads (0: every processor this process may\n"
          "                   run on); the lines, files and records are those of one\n"
          "                   thread, the rates count wall seconds.  Default: 1.\n"
          "\n"
          "Other arguments are ignored.  The manual: man %s\n",
          program, about, program);
      return true;
    }
  }
  return false;
}
