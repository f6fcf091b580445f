// Setup shared by the record and load benchmarks: a fresh host with the
// kelVox and kvTest record types, generated databases, registered routines
// and the process's resident memory. Everything here runs outside the timing
// loops.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"
#include "test_host.h"

namespace kvbench {

using Routine = long (*)(kelVoxRecord*);

// Counts the host resets, so that a benchmark keeping its database between
// calls knows when another benchmark has replaced it.
inline unsigned& hostGeneration() {
  static unsigned generation = 0;
  return generation;
}

// Drops whatever host ran before and loads base.dbd, libkelVox.so with its
// definitions and the kvTest type. False (with *error) when a load failed.
inline bool resetHost(std::string* error) {
  ++hostGeneration();
  kv::iocShutdown();
  kv::test::releaseKvTestBuffers();
  kv::test::registerKvTestRecord();
  const std::string dbd = KV_DBD_DIR;
  const kv::Status steps[] = {
      kv::loadDatabase(dbd + "/base.dbd", dbd),
      kv::dlload(kv::test::libPath("libkelVox.so")),
      kv::loadDatabase(kv::test::sourcePath("src/rec/kelVoxRecord.dbd"), dbd),
      kv::loadDatabase(kv::test::sourcePath("tests/support/kvTestRecord.dbd"), dbd),
  };
  for (const kv::Status& s : steps) {
    if (!s.ok()) {
      *error = s.message();
      return false;
    }
  }
  return true;
}

// iocShutdown clears the registry, so routines are added after resetHost.
inline bool addRoutine(const char* name, Routine routine) {
  return registryFunctionAdd(name, reinterpret_cast<REGISTRYFUNCTION>(routine)) != 0;
}

// The subroutine of the cycle benchmarks: does nothing, so that a cycle's
// time is the record's and the host's.
inline long nopSubroutine(kelVoxRecord*) { return 0; }

// One field statement of a record body.
inline std::string field(const std::string& name, const std::string& value) {
  return "  field(" + name + ", \"" + value + "\")\n";
}

// "kvB<i>" for record i of a generated database.
inline std::string recordName(int i) { return "kvB" + std::to_string(i); }

// count kelVox records, each with the fields that fields(i) returns (the
// text inside the braces).
template <class Fields>
std::string kelVoxDatabase(int count, Fields fields) {
  std::string db;
  for (int i = 0; i < count; ++i) {
    db += "record(kelVox, \"" + recordName(i) + "\") {\n" + fields(i) + "}\n";
  }
  return db;
}

// Resident bytes of the process after free heap memory went back to the
// system, so that what is left is what the host keeps.
inline long residentBytes() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes of heap in use (glibc's count of allocated chunks).
inline long heapBytes() { return static_cast<long>(mallinfo2().uordblks); }

}  // namespace kvbench
