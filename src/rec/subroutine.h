// The user routines of a kelVox record and the record's bound subroutine.
#pragma once

#include <cstdint>

#include "dbDefs.h"
#include "epicsTypes.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

namespace kelvox __attribute__((visibility("hidden"))) {

  // Form of every user routine: subroutine, init routine and size routines.
  using SUBFUNCPTR = long (*)(kelVoxRecord*);

  // Name fields are 40 bytes with the NUL; the last byte is forced to NUL before a
  // name is used, so a malformed field can never send a lookup past its end.
  inline const char* routineName(char(&field)[MAX_STRING_SIZE]) noexcept {
    field[MAX_STRING_SIZE - 1] = '\0';
    return field;
  }

  inline SUBFUNCPTR findRoutine(char(&field)[MAX_STRING_SIZE]) noexcept {
    return reinterpret_cast<SUBFUNCPTR>(registryFunctionFind(routineName(field)));
  }

  // What the record support keeps of each record outside the record itself:
  // DPVT belongs to the user's routines, as on the platform, so the bound
  // subroutine lives here. SADR is only 32 bits wide: it mirrors the low half
  // of the address for clients and events and is never used to call.
  struct RecordPrivate {
    SUBFUNCPTR subroutine = nullptr;
  };

  // The record's entry, made (or, for a record at the address of one gone
  // before, emptied) in init_record pass 0; null when memory ran out.
  // requires: start-up, before any record processes.
  RecordPrivate* obtainPrivate(const kelVoxRecord& rec) noexcept;
  // The entry made in pass 0, found in constant time; null without one.
  // requires: the record's lock set held (it guards the entry's contents).
  RecordPrivate* privateOf(const kelVoxRecord& rec) noexcept;

  // Every successful lookup of SNAM goes through bindSubroutine, which sets
  // both the entry and SADR.
  inline void bindSubroutine(kelVoxRecord & rec, SUBFUNCPTR routine) noexcept {
    if (RecordPrivate* p = privateOf(rec)) p->subroutine = routine;
    const auto address = reinterpret_cast<std::uintptr_t>(routine);
    rec.sadr = static_cast<epicsInt32>(static_cast<epicsUInt32>(address & 0xFFFFFFFFu));
  }

  inline SUBFUNCPTR boundSubroutine(const kelVoxRecord& rec) noexcept {
    const RecordPrivate* p = privateOf(rec);
    return p ? p->subroutine : nullptr;
  }

}  // namespace )
