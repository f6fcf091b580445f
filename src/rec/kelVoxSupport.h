// Internal declarations shared by the files of the kelVox record support.
// Nothing here is exported: the library's only public names are the four
// data symbols defined in kelVoxRecord.cpp.
#pragma once

#include "dbAccess.h"
#include "kelVoxRecord.h"
#include "recSup.h"

// Set from outside the library (through its symbol) to turn on the
// disconnected-input line of the processing cycle.
extern "C" int CHECKkelvoxLINKS;

namespace kelvox __attribute__((visibility("hidden"))) {

  // Field indices in the record type's binding order. The record support
  // depends on them, so they are fixed here instead of taken from a host.
  inline constexpr int kFieldVERS = 43;
  inline constexpr int kFieldA = 98;  // A..U: 98..118
  inline constexpr int kFieldU = 118;
  inline constexpr int kFieldVALA = 203;  // VALA..VALU: 203..223
  inline constexpr int kFieldVALU = 223;

  inline constexpr double kSupportVersion = 1.6;

  // Record support routines, reached by the IOC only through kelVoxRSET.
  // All of them run under the record's lock set, which the IOC holds.
  long init_record(kelVoxRecord * prec, int pass) noexcept;
  long process(kelVoxRecord * prec) noexcept;
  long special(dbAddr * paddr, int after) noexcept;
  long get_value(kelVoxRecord * prec, valueDes * pvdes) noexcept;
  long cvt_dbaddr(dbAddr * paddr) noexcept;
  long get_array_info(dbAddr * paddr, long* no_elements, long* offset) noexcept;
  long put_array_info(dbAddr * paddr, long nNew) noexcept;
  long get_precision(const dbAddr* paddr, long* precision) noexcept;

  // Posts the change events: SADR always when changed; with reset also the
  // alarm reset, VAL and the output channel buffers chosen by EFLG.
  void monitor(kelVoxRecord * prec, int reset) noexcept;

}  // namespace )
