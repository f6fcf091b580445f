// Helpers for tests that register user routines of the kelVox record.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "epicsTypes.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

namespace kv::test {

using Routine = long (*)(kelVoxRecord*);

// A readable test name from a case's description.
inline std::string caseName(const std::string& what) {
  std::string name;
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Registers a routine; the name must be free (TestHost starts with an empty registry).
inline void addRoutine(const char* name, Routine routine) {
  ASSERT_NE(registryFunctionAdd(name, reinterpret_cast<REGISTRYFUNCTION>(routine)), 0) << name;
}

// What SADR shows for a bound routine: the low 32 bits of its address.
inline epicsInt32 low32(Routine routine) {
  return static_cast<epicsInt32>(
      static_cast<epicsUInt32>(reinterpret_cast<std::uintptr_t>(routine)));
}

}  // namespace kv::test
