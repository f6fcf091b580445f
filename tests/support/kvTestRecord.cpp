// Record support of kvTest, the host's test-only record type: just enough of
// a record to exercise field access, links, specials, arrays and scanning.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "recGbl.h"
#include "recSup.h"
#include "test_host.h"
#define GEN_SIZE_OFFSET
#include "kvTestRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::test {
namespace {

// Holds what outlives a single record: the mutex guards both the processing log and the list of
// array buffers. Pass 0 of initRecord adds a buffer to the list, and process adds a name to the
// log. The database reaches the routines through kvTestRSET once registerKvTestRecord has run.
// TestHost empties both lists at the start and end of each test.
struct TestRecordState {
  std::mutex mutex;
  std::vector<std::string> log;  // names, in the order processing completed
  std::vector<void*> buffers;    // array buffers, released between tests
};

TestRecordState& state() {
  static TestRecordState s;
  return s;
}

// Indexed by DBF code from DBF_STRING to DBF_ENUM; a larger ftvl would read past the table, so
// initRecord replaces it first.
int elementSize(epicsEnum16 ftvl) {
  static const int sizes[] = {MAX_STRING_SIZE, 1, 1, 2, 2, 4, 4, 4, 8, 2};
  return sizes[ftvl];
}

long initRecord(dbCommon* pcommon, int pass) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(pcommon);
  if (pass == 0) {
    if (prec->nelm == 0) prec->nelm = 1;
    if (prec->ftvl > DBF_ENUM) prec->ftvl = DBF_DOUBLE;
    // Zero-filled, so unwritten elements read as 0; nelm 10 of DBF_DOUBLE takes 80 bytes.
    prec->arr = std::calloc(prec->nelm, static_cast<std::size_t>(elementSize(prec->ftvl)));
    std::lock_guard<std::mutex> lock(state().mutex);
    state().buffers.push_back(prec->arr);
    return 0;
  }
  // Left to the second pass; udf clears only if the constant link supplied a value. The returned
  // ierr lets a test make initialisation fail.
  if (recGblInitConstantLink(&prec->inp, DBF_DOUBLE, &prec->val)) prec->udf = FALSE;
  return prec->ierr;
}

long process(dbCommon* pcommon) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(pcommon);
  // Set before any link is followed, so a link chain that leads back here finds the record active.
  prec->pact = TRUE;
  ++prec->nprc;
  if (prec->inp.type != CONSTANT) {
    long n = 1;
    dbGetLinkValue(&prec->inp, DBR_DOUBLE, &prec->val, nullptr, &n);
  }
  if (prec->out.type != CONSTANT) dbPutLinkValue(&prec->out, DBR_DOUBLE, &prec->val, 1);
  prec->udf = FALSE;
  recGblGetTimeStamp(prec);
  // DBE_VALUE and DBE_LOG are always added, so monitors on val get an event on each pass, even if
  // the value is unchanged.
  unsigned short mask = recGblResetAlarms(prec) | DBE_VALUE | DBE_LOG;
  db_post_events(prec, &prec->val, mask);
  {
    // Logged before the forward link runs: if A forwards to B, the log reads A, B. The lock is
    // released first, since B's processing takes it too.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().log.push_back(prec->name);
  }
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return 0;
}

// Runs before (after == 0) and after a put to SMOD; srej 1 refuses the first call, 2 the second,
// and the counters rise even then.
long special(dbAddr* paddr, int after) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(paddr->precord);
  if (dbGetFieldIndex(paddr) != kvTestRecordSMOD) return 0;
  if (after) {
    ++prec->naft;
    return prec->srej == 2 ? S_db_BadSub : 0;
  }
  ++prec->nbef;
  return prec->srej == 1 ? S_db_badField : 0;
}

// Redirects ARR from the pointer field itself to the buffer it holds, with the element type chosen
// by ftvl.
long cvtDbaddr(dbAddr* paddr) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(paddr->precord);
  if (dbGetFieldIndex(paddr) != kvTestRecordARR || !prec->arr) return 0;
  paddr->pfield = prec->arr;
  paddr->no_elements = static_cast<long>(prec->nelm);
  paddr->field_type = static_cast<short>(prec->ftvl);
  paddr->dbr_field_type = static_cast<short>(prec->ftvl);
  paddr->field_size = static_cast<short>(elementSize(prec->ftvl));
  return 0;
}

long getArrayInfo(dbAddr* paddr, long* nElements, long* offset) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(paddr->precord);
  *nElements = static_cast<long>(prec->nord);
  *offset = prec->offs;
  return 0;
}

long putArrayInfo(dbAddr* paddr, long nNew) noexcept {
  reinterpret_cast<kvTestRecord*>(paddr->precord)->nord = static_cast<epicsUInt32>(nNew);
  return 0;
}

long getValue(dbCommon* pcommon, valueDes* pvdes) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(pcommon);
  pvdes->field_type = DBF_DOUBLE;
  pvdes->no_elements = 1;
  pvdes->pvalue = &prec->val;
  return 0;
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  *precision = reinterpret_cast<kvTestRecord*>(paddr->precord)->prec;
  // Needs the record's own precision already stored, as it only adjusts that value to suit the
  // field's type.
  recGblGetPrec(paddr, precision);
  return 0;
}

template <class F>
RECSUPFUN slot(F f) {
  return reinterpret_cast<RECSUPFUN>(reinterpret_cast<void (*)()>(f));
}

rset kvTestRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    slot(initRecord),
    slot(process),
    slot(special),
    slot(getValue),
    slot(cvtDbaddr),
    slot(getArrayInfo),
    slot(putArrayInfo),
    nullptr,
    slot(getPrecision),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void registerKvTestRecord() {
  registerRecordSupport("kvTest", &kvTestRSET, pvar_func_kvTestRecordSizeOffset);
}

std::vector<std::string> processLog() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().log;
}

void clearProcessLog() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().log.clear();
}

// Records still hold these pointers in arr, so call it only when they are gone, as ~TestHost does
// after iocShutdown.
void releaseKvTestBuffers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  for (void* p : state().buffers) std::free(p);
  state().buffers.clear();
}

}  // namespace kv::test
