// bo: binary output. VAL (or DOL in closed loop) becomes RVAL through MASK
// and is written by the device; state and change-of-state alarms; ZNAM and
// ONAM name the states.
#include "async_output.h"
#include "callback.h"
#include "menuOmsl.h"
#include "registry.h"
#include "states.h"
#define GEN_SIZE_OFFSET
#include "boRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// The first pass through process settles VAL, derives RVAL from it and writes; a pass entered with
// PACT set only completes an asynchronous write. VAL and RVAL must stay in step, so each place in
// process that sets VAL runs rawFromValue afterwards. A momentary output adds a loop: process arms
// the timer held in RPVT, and its expiry sets VAL to 0 and processes the record again, which sends
// the 0 by the normal path.
constexpr long kDsetEntries = 5;

// The momentary output: VAL goes back to 0 HIGH seconds after a 1.
struct HighTimer {
  CALLBACK callback;
  // The callback carries only a pointer to this struct, so the way back to the record is kept
  // here.
  boRecord* prec;
};

void highExpired(CALLBACK* pcb) {
  boRecord* prec = static_cast<HighTimer*>(pcb->user)->prec;
  // The timer fires outside record processing, so the lock is taken before PACT or VAL is looked
  // at.
  dbScanLock(common(prec));
  // While a write is outstanding VAL must not change under it. The timer is rearmed for another
  // HIGH seconds, but only if the output is still 1 and HIGH still positive.
  if (prec->pact) {
    // Busy: try again once it is done.
    if (prec->val == 1 && prec->high > 0) callbackRequestDelayed(pcb, prec->high);
  } else {
    prec->val = 0;
    // VAL is now 0, so startHighTimer does not arm the timer again on this pass unless a closed
    // loop brings back a 1.
    dbProcess(common(prec));
  }
  dbScanUnlock(common(prec));
}

void startHighTimer(boRecord* prec) {
  auto* timer = static_cast<HighTimer*>(prec->rpvt);
  // Written as a negated comparison so that a NaN in HIGH is turned away along with zero and
  // negative times.
  if (!timer || prec->val != 1 || !(prec->high > 0)) return;
  // The priority is set on each start, so a change of PRIO takes effect with the next pulse.
  callbackSetPriority(prec->prio, &timer->callback);
  callbackRequestDelayed(&timer->callback, prec->high);
}

void rawFromValue(boRecord* prec) {
  // With MASK 0x10 a VAL of 1 gives RVAL 0x10 and 0 gives 0. Without a mask RVAL is simply VAL.
  if (prec->mask != 0) {
    prec->rval = prec->val == 0 ? 0 : prec->mask;
  } else {
    prec->rval = prec->val;
  }
}

long initRecord(boRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  if (long st = checkDset(prec, kDsetEntries, "bo: init_record")) return st;
  epicsUInt16 dol = 0;
  if (recGblInitConstantLink(&prec->dol, DBF_USHORT, &dol)) {
    prec->val = dol != 0;
    prec->udf = FALSE;
  }
  // If the allocation fails RPVT is not set; startHighTimer checks for null, so the record still
  // works but without its momentary function.
  if (auto* timer = static_cast<HighTimer*>(recordCalloc(1, sizeof(HighTimer)))) {
    timer->prec = prec;
    callbackSetCallback(highExpired, &timer->callback);
    callbackSetUser(timer, &timer->callback);
    prec->rpvt = timer;
  }
  long status = 0;
  if (hasDeviceInit(prec)) {
    status = callDeviceInit(prec);
    if (status == 0) {
      // Status 0 means the device has read back RVAL, and any non-zero bit makes the state 1.
      // Status 2 keeps VAL and counts as success.
      prec->val = prec->rval != 0;
      prec->udf = FALSE;
    } else if (status == 2) {
      status = 0;
    }
  }
  // Runs after both DOL and the device have had their say, so RVAL matches whichever of them set
  // VAL.
  rawFromValue(prec);
  prec->mlst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  prec->orbv = prec->rbv;
  return status;
}

// The state alarm is raised even when the value is undefined; recGblSetSevr keeps the more severe
// of the two.
void checkAlarms(boRecord* prec) {
  if (prec->udf) recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
  recGblSetSevr(prec, epicsAlarmState, prec->val == 0 ? prec->zsv : prec->osv);
  raiseChangeOfState(prec);
  prec->lalm = prec->val;
}

// A simulated write sends VAL, not the masked RVAL, to SIOL.
long write(boRecord* prec) {
  return deviceOrSimulation(
      prec, false, [&] { return callDevice(prec); },
      [&](int) { return dbPutLink(&prec->siol, DBR_USHORT, &prec->val, 1); });
}

long process(boRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "write_bo")) return S_dev_missingSup;
  const bool completion = prec->pact;
  if (!completion) {
    if (!isConstant(prec->dol) && prec->omsl == menuOmslclosed_loop) {
      epicsUInt16 v = 0;
      // Holding PACT during the read stops a link chain that leads back here from processing this
      // record a second time.
      prec->pact = TRUE;
      const long st = dbGetLink(&prec->dol, DBR_USHORT, &v, nullptr, nullptr);
      prec->pact = FALSE;
      if (st) {
        recGblSetSevr(prec, epicsAlarmLink, INVALID_ALARM);
      } else {
        prec->val = v;
        prec->udf = FALSE;
      }
    }
    rawFromValue(prec);
  }
  checkAlarms(prec);
  const long status = writeUnlessInvalid(
      prec, completion, "bo:process Illegal IVOA field",
      [&] {
        // IVOV replaces VAL itself, so clients see the substituted state, and RVAL has to be
        // rebuilt before the write.
        prec->val = prec->ivov;
        rawFromValue(prec);
      },
      [&] { return write(prec); });
  return finishOutput(prec, completion, status, [&] {
    // The timer is armed here, after the write step, so HIGH does not start counting before the
    // output was sent.
    startHighTimer(prec);
    postStates(prec, DBE_VALUE | DBE_LOG);
  });
}

// HIGH is shown with two decimals.
long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  if (dbGetFieldIndex(paddr) == boRecordHIGH) {
    *precision = 2;
    return 0;
  }
  *precision = 0;
  // The 0 set above is the starting value for fields other than HIGH; recGblGetPrec may then
  // replace it.
  recGblGetPrec(paddr, precision);
  return 0;
}

rset boRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.get_precision = rsetSlot(getPrecision);
  r.get_enum_str = rsetSlot(binaryEnumStr<boRecord>);
  r.get_enum_strs = rsetSlot(binaryEnumStrs<boRecord>);
  r.put_enum_str = rsetSlot(binaryPutEnumStr<boRecord, false>);
  return makeRset(r);
}();

// --- devices -------------------------------------------------------------------

long softInit(boRecord*) noexcept { return 2; }
long softWrite(boRecord* prec) noexcept { return dbPutLink(&prec->out, DBR_USHORT, &prec->val, 1); }
long rawWrite(boRecord* prec) noexcept { return dbPutLink(&prec->out, DBR_LONG, &prec->rval, 1); }

SoftDset devBoSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softWrite), nullptr};
// Sharing softInit, which returns 2, keeps VAL from being recomputed from an RVAL nobody has read.
SoftDset devBoSoftRaw = {5,       nullptr,           nullptr, devSlot(softInit),
                         nullptr, devSlot(rawWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(boRecord* prec) noexcept {
  // Over CA the first call starts the put and leaves PACT set; the completion pass calls it again
  // and it returns without writing.
  return asyncWrite(prec, &prec->out, DBR_USHORT, &prec->val);
}

SoftDset devBoSoftCallback = {
    5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(asyncSoftWrite), nullptr};

}  // namespace

// The tables above are local to this file, so this call is how they reach the registry.
void registerBo() {
  registerType("bo", &boRSET, pvar_func_boRecordSizeOffset,
               {{"devBoSoft", &devBoSoft},
                {"devBoSoftRaw", &devBoSoftRaw},
                {"devBoSoftCallback", &devBoSoftCallback}});
}

}  // namespace kv::baserec
