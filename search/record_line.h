// SPDX-License-Identifier: GPL-3.0-or-later
// Reading back one line of a search record ("results.jsonl"), as the
// programs write it: the figures a farm adds up over its chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordLine {
  int32_t n = 0;
  uint64_t kStart = 0, kEnd = 0, kRecordStart = 0;
  int32_t filterPrimes = 0;
  uint64_t tested = 0, canonical = 0, checksum = 0;
  std::vector<uint64_t> divisorKs;
  std::string divisors;  // the text between the brackets of "divisors"
  // The witnesses' k and the text between the brackets of "witnesses"; a
  // record of an earlier version has no such list (hasWitnesses false).
  bool hasWitnesses = false;
  std::vector<uint64_t> witnessKs;
  std::string witnesses;
  double processorSeconds = 0.0;
};

// Reads a line written by FormatPassRecord: one JSON object of numbers,
// strings, booleans and the divisors' array of such objects.  Keys it does
// not know are passed over; every figure it needs must be there with a value
// of its kind.  Returns false for anything else (a line torn by a crash).
bool ParseRecordLine(const std::string& line, RecordLine& record);
