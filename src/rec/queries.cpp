// Answers to the IOC outside processing: a client's write of SNAM rebinds the
// subroutine (IGNORE mode), and the value and display-precision queries.
#include "dbAccess.h"
#include "kelVoxSupport.h"
#include "recGbl.h"
#include "subroutine.h"

namespace kelvox {

long special(dbAddr* paddr, int after) noexcept {
  if (after == 0) return 0;
  kelVoxRecord& rec = *reinterpret_cast<kelVoxRecord*>(paddr->precord);
  // In READ mode the next processing's name read decides.
  if (rec.lflg != kelVoxLFLG_IGNORE) return 0;
  if (rec.snam[0] == '\0') return 0;
  const SUBFUNCPTR routine = findRoutine(rec.snam);
  if (routine == nullptr) {
    recGblRecordError(S_db_BadSub, &rec, "kelVoxRecord(special) registryFunctionFind failed");
    return S_db_BadSub;
  }
  bindSubroutine(rec, routine);
  monitor(&rec, 0);
  return 0;
}

long get_value(kelVoxRecord* prec, valueDes* pvdes) noexcept {
  pvdes->field_type = DBF_LONG;
  pvdes->no_elements = 1;
  pvdes->pvalue = &prec->val;
  return 0;
}

long get_precision(const dbAddr* paddr, long* precision) noexcept {
  if (dbGetFieldIndex(paddr) == kFieldVERS) {
    *precision = 1;
    return 0;
  }
  const kelVoxRecord& rec = *reinterpret_cast<const kelVoxRecord*>(paddr->precord);
  *precision = rec.prec;
  if (paddr->pfield != static_cast<const void*>(&rec.val)) recGblGetPrec(paddr, precision);
  return 0;
}

}  // namespace kelvox
