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

  // The full reference to the bound subroutine lives in the record's DPVT
  // member (common header): the record type has no device support, so DPVT is
  // free, and it is per record, null until the first successful lookup, and
  // reached without any search. SADR is only 32 bits wide: it mirrors the low
  // half of the address for clients and events and is never used to call.
  // Every successful lookup of SNAM goes through bindSubroutine, which sets both.
  inline void bindSubroutine(kelVoxRecord & rec, SUBFUNCPTR routine) noexcept {
    rec.dpvt = reinterpret_cast<void*>(routine);
    const auto address = reinterpret_cast<std::uintptr_t>(routine);
    rec.sadr = static_cast<epicsInt32>(static_cast<epicsUInt32>(address & 0xFFFFFFFFu));
  }

  inline SUBFUNCPTR boundSubroutine(const kelVoxRecord& rec) noexcept {
    return reinterpret_cast<SUBFUNCPTR>(rec.dpvt);
  }

}  // namespace )
