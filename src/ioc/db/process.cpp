// Processing one record: the checks the platform makes before it calls the
// record support's process routine.
#include <cstdio>

#include "alarm.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "host_state.h"
#include "recGbl.h"

namespace kv {
namespace {

// Attempts on an active record before it raises a SCAN alarm.
constexpr int kMaxLockedAttempts = 10;

using Process = long (*)(dbCommon*);

void postValueField(dbCommon* prec, unsigned mask) {
  const dbRecordType* t = prec->rdes;
  if (!t || !t->pvalFldDes) return;
  db_post_events(prec, reinterpret_cast<char*>(prec) + t->pvalFldDes->offset, mask);
}

long processLocked(dbCommon* prec) REQUIRES(lockSetOf(prec)) {
  LockSet* set = lockSetOf(prec);
  int* trace = set ? &set->trace : nullptr;
  bool startedTrace = false;
  if (prec->tpro && trace && !*trace) {
    *trace = 1;
    startedTrace = true;
  }
  const bool tracing = trace && *trace;
  long status = 0;

  if (prec->pact) {
    // Still busy (asynchronous completion, or a loop of links): not again.
    if (tracing) std::printf("dbProcess: active %s\n", prec->name);
    if (prec->stat != SCAN_ALARM && prec->lcnt++ == kMaxLockedAttempts &&
        prec->sevr < INVALID_ALARM) {
      recGblSetSevr(prec, SCAN_ALARM, INVALID_ALARM);
      unsigned mask = recGblResetAlarms(prec) | DBE_VALUE | DBE_LOG;
      postValueField(prec, mask);
    }
  } else {
    prec->lcnt = 0;
    if (prec->sdis.type != CONSTANT) {
      long one = 1;
      dbGetLinkValue(&prec->sdis, DBR_SHORT, &prec->disa, nullptr, &one);
    }
    if (prec->disa == prec->disv) {
      if (tracing) std::printf("dbProcess: disabled %s\n", prec->name);
      prec->rpro = FALSE;
      prec->putf = FALSE;
      if (prec->stat != DISABLE_ALARM) {
        prec->sevr = prec->diss;
        prec->stat = DISABLE_ALARM;
        prec->nsev = 0;
        prec->nsta = 0;
        db_post_events(prec, &prec->stat, DBE_VALUE);
        db_post_events(prec, &prec->sevr, DBE_VALUE);
        postValueField(prec, DBE_VALUE | DBE_ALARM);
      }
    } else if (!prec->rset || !prec->rset->process) {
      prec->pact = TRUE;  // reported once
      recGblRecordError(S_db_noRSET, prec, "dbProcess");
      status = S_db_noRSET;
    } else {
      if (tracing) std::printf("dbProcess: process %s\n", prec->name);
      status = rsetRoutine<Process>(prec->rset->process)(prec);
      // Record support that does not call recGblFwdLink still honours RPRO.
      if (!prec->pact && prec->rpro) {
        prec->rpro = FALSE;
        scanOnce(prec);
      }
    }
  }
  if (startedTrace) *trace = 0;
  if (tracing) std::fflush(stdout);
  return status;
}

}  // namespace

Status processRecord(const std::string& recordName) {
  dbCommon* prec = findRecord(recordName);
  if (!prec) return Status::Error(S_db_notFound, recordName + ": " + statusText(S_db_notFound));
  LockSetGuard guard(prec);
  long status = processLocked(prec);
  if (status) return Status::Error(status, recordName + ": " + statusText(status));
  return Status::Ok();
}

}  // namespace kv

extern "C" long dbProcess(struct dbCommon* precord) {
  return kv::cBoundary("dbProcess", long{S_db_errArg}, [&] {
    if (!precord) return long{S_db_errArg};
    kv::assertLockSetHeld(precord);  // the caller's, as the platform requires
    return kv::processLocked(precord);
  });
}

// The C pair leaves the lock held across calls, which no scope shows the
// analysis.
extern "C" void dbScanLock(struct dbCommon* precord) NO_THREAD_SAFETY_ANALYSIS {
  kv::cBoundaryVoid("dbScanLock", [&]() NO_THREAD_SAFETY_ANALYSIS {
    kv::lockRecordSet(kv::hostRecord(precord));
  });
}

// The set cannot have changed while it is held.
extern "C" void dbScanUnlock(struct dbCommon* precord) NO_THREAD_SAFETY_ANALYSIS {
  kv::cBoundaryVoid("dbScanUnlock", [&]() NO_THREAD_SAFETY_ANALYSIS {
    kv::unlockRecordSet(kv::lockSetOf(precord));
  });
}
