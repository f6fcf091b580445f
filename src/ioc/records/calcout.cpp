// calcout: calc, then by OOPT an output: OVAL (VAL, or the result of OCAL)
// written through the device, at once or ODLY seconds later.
#include "async_output.h"
#include "calc_support.h"
#include "callback.h"
#include "registry.h"
#define GEN_SIZE_OFFSET
#include "calcoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr long kDsetEntries = 5;
constexpr double kLinkCheckSeconds = 0.5;

// The delayed output and the check of CA links that are not connected yet.
struct CalcoutPrivate {
  CALLBACK delay;
  CALLBACK linkCheck;
  calcoutRecord* prec;
  bool caLinks;         // some link was not found in this IOC
  bool checkScheduled;  // a link check is pending
};

CalcoutPrivate* privateOf(calcoutRecord* prec) { return static_cast<CalcoutPrivate*>(prec->rpvt); }

DBLINK* linkAt(calcoutRecord* prec, int i) { return i < kCalcArgs ? &prec->inpa + i : &prec->out; }
epicsEnum16* stateAt(calcoutRecord* prec, int i) {
  return i < kCalcArgs ? &prec->inav + i : &prec->outv;
}

void checkLinks(calcoutRecord* prec);

void linkCheckCallback(CALLBACK* pcb) {
  auto* p = static_cast<CalcoutPrivate*>(pcb->user);
  dbScanLock(common(p->prec));
  p->checkScheduled = false;
  checkLinks(p->prec);
  dbScanUnlock(common(p->prec));
}

// CA links: "Ext PV NC" until connected, "Ext PV OK" while connected; while
// any is not, the check runs again every half second.
void checkLinks(calcoutRecord* prec) {
  CalcoutPrivate* p = privateOf(prec);
  bool unconnected = false;
  for (int i = 0; i <= kCalcArgs; ++i) {
    epicsEnum16* state = stateAt(prec, i);
    if (*state != calcoutINAV_EXT_NC && *state != calcoutINAV_EXT) continue;
    const epicsEnum16 now =
        dbIsLinkConnected(linkAt(prec, i)) ? calcoutINAV_EXT : calcoutINAV_EXT_NC;
    if (now != *state) {
      *state = now;
      db_post_events(prec, state, DBE_VALUE);
    }
    if (now == calcoutINAV_EXT_NC) unconnected = true;
  }
  if (unconnected && !p->checkScheduled) {
    p->checkScheduled = true;
    callbackRequestDelayed(&p->linkCheck, kLinkCheckSeconds);
  }
}

// The state of link i as it is now: a constant input also loads its
// variable (true when it did).
bool classifyLink(calcoutRecord* prec, int i) {
  DBLINK* l = linkAt(prec, i);
  epicsEnum16* state = stateAt(prec, i);
  if (l->type == CONSTANT) {
    *state = calcoutINAV_CON;
    return i < kCalcArgs && recGblInitConstantLink(l, DBF_DOUBLE, &prec->a + i);
  }
  if (l->type == DB_LINK) {
    *state = calcoutINAV_LOC;
  } else {
    *state = calcoutINAV_EXT_NC;
    privateOf(prec)->caLinks = true;
  }
  return false;
}

long initRecord(calcoutRecord* prec, int pass) noexcept {
  if (pass == 0) {
    auto* p = static_cast<CalcoutPrivate*>(recordCalloc(1, sizeof(CalcoutPrivate)));
    if (!p) return S_rec_outMem;
    p->prec = prec;
    callbackSetCallback(linkCheckCallback, &p->linkCheck);
    callbackSetUser(p, &p->linkCheck);
    callbackSetPriority(priorityLow, &p->linkCheck);
    prec->rpvt = p;
    return 0;
  }
  if (long st = checkDset(prec, kDsetEntries, "calcout: init_record")) return st;
  for (int i = 0; i <= kCalcArgs; ++i) classifyLink(prec, i);
  prec->clcv =
      compileExpression(prec, prec->calc, prec->rpcl, "calcout: init_record: Illegal CALC field")
          ? -1
          : 0;
  short error = 0;
  prec->oclv = compileCalc(prec->ocal, prec->orpc, &error) ? -1 : 0;
  if (prec->oclv && prec->dopt == calcoutDOPT_Use_OVAL) {
    compileExpression(prec, prec->ocal, prec->orpc, "calcout: init_record: Illegal OCAL field");
  }
  if (hasDeviceInit(prec)) callDeviceInit(prec);
  prec->pval = prec->val;
  prec->mlst = prec->alst = prec->lalm = prec->val;
  prec->povl = prec->oval;
  return 0;
}

bool outputWanted(calcoutRecord* prec) {
  const double v = prec->val, pv = prec->pval;
  switch (prec->oopt) {
    case calcoutOOPT_Every_Time:
      return true;
    case calcoutOOPT_On_Change:
      return !(std::fabs(pv - v) <= prec->mdel);
    case calcoutOOPT_When_Zero:
      return v == 0;
    case calcoutOOPT_When_Non_zero:
      return v != 0;
    case calcoutOOPT_Transition_To_Zero:
      return pv != 0 && v == 0;
    case calcoutOOPT_Transition_To_Non_zero:
      return pv == 0 && v != 0;
    default:
      return false;
  }
}

// OVAL from VAL or OCAL, then written unless the invalid output action says no.
void execOutput(calcoutRecord* prec) {
  if (prec->dopt == calcoutDOPT_Use_VAL) {
    prec->oval = prec->val;
  } else if (calcPerform(&prec->a, &prec->oval, prec->orpc)) {
    recGblSetSevr(prec, epicsAlarmCalc, INVALID_ALARM);
  } else {
    prec->udf = std::isnan(prec->oval);
  }
  if (prec->udf) recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
  writeUnlessInvalid(
      prec, false, "calcout:process Illegal IVOA field", [&] { prec->oval = prec->ivov; },
      [&] { return callDevice(prec); });
}

void monitor(calcoutRecord* prec) {
  const unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec));
  if (mask) db_post_events(prec, &prec->val, mask);
  postArguments(prec, mask);
  if (prec->povl != prec->oval) {
    db_post_events(prec, &prec->oval, mask | DBE_VALUE | DBE_LOG);
    prec->povl = prec->oval;
  }
}

// Runs the output now; false when the device went asynchronous.
bool outputNow(calcoutRecord* prec) {
  prec->pact = FALSE;
  execOutput(prec);
  if (prec->pact) return false;
  prec->pact = TRUE;
  return true;
}

long process(calcoutRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "calcout: process")) return S_dev_missingSup;
  CalcoutPrivate* p = privateOf(prec);
  if (!prec->pact) {
    prec->pact = TRUE;
    if (p->caLinks) checkLinks(prec);
    if (fetchArguments(prec) == 0) {
      if (calcPerform(&prec->a, &prec->val, prec->rpcl)) {
        recGblSetSevr(prec, epicsAlarmCalc, INVALID_ALARM);
      } else {
        prec->udf = std::isnan(prec->val);
      }
    }
    checkLimitAlarms(prec);
    const bool output = outputWanted(prec);
    prec->pval = prec->val;
    if (output && prec->odly > 0) {
      // Processing completes when the delay has passed; until then the
      // record stays active.
      prec->dlya = 1;
      recGblGetTimeStamp(prec);
      db_post_events(prec, &prec->dlya, DBE_VALUE);
      callbackRequestProcessCallbackDelayed(&p->delay, prec->prio, prec, prec->odly);
      return 0;
    }
    if (output && !outputNow(prec)) return 0;
  } else if (prec->dlya) {
    prec->dlya = 0;
    recGblGetTimeStamp(prec);
    db_post_events(prec, &prec->dlya, DBE_VALUE);
    if (!outputNow(prec)) return 0;
  } else {
    callDevice(prec);  // completion of an asynchronous device
  }
  recGblGetTimeStamp(prec);
  monitor(prec);
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return 0;
}

// A new CALC or OCAL is compiled at once; its result shows in CLCV / OCLV.
// A link changed at run time gets its state anew (a constant input loads
// its variable, an external one is checked until it connects).
long special(dbAddr* paddr, int after) noexcept {
  auto* prec = reinterpret_cast<calcoutRecord*>(paddr->precord);
  if (!after) return 0;
  const int index = dbGetFieldIndex(paddr);
  if ((index >= calcoutRecordINPA && index <= calcoutRecordINPL) || index == calcoutRecordOUT) {
    const int i = index == calcoutRecordOUT ? kCalcArgs : index - calcoutRecordINPA;
    if (classifyLink(prec, i)) db_post_events(prec, &prec->a + i, DBE_VALUE);
    if (*stateAt(prec, i) == calcoutINAV_EXT_NC) checkLinks(prec);
    db_post_events(prec, stateAt(prec, i), DBE_VALUE);
    return 0;
  }
  switch (index) {
    case calcoutRecordCALC:
      prec->clcv =
          compileExpression(prec, prec->calc, prec->rpcl, "calcout: special: Illegal CALC field")
              ? -1
              : 0;
      db_post_events(prec, &prec->clcv, DBE_VALUE);
      return 0;
    case calcoutRecordOCAL: {
      short error = 0;
      prec->oclv = compileCalc(prec->ocal, prec->orpc, &error) ? -1 : 0;
      if (prec->oclv && prec->dopt == calcoutDOPT_Use_OVAL) {
        compileExpression(prec, prec->ocal, prec->orpc, "calcout: special: Illegal OCAL field");
      }
      db_post_events(prec, &prec->oclv, DBE_VALUE);
      return 0;
    }
    default:
      return 0;
  }
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  return precisionOf(paddr, precision, reinterpret_cast<calcoutRecord*>(paddr->precord)->prec,
                     {calcoutRecordVAL});
}

bool sharesDisplayLimits(const dbAddr* paddr) {
  const int i = dbGetFieldIndex(paddr);
  return i == calcoutRecordVAL || i == calcoutRecordHIHI || i == calcoutRecordHIGH ||
         i == calcoutRecordLOW || i == calcoutRecordLOLO ||
         (i >= calcoutRecordA && i <= calcoutRecordL) ||
         (i >= calcoutRecordLA && i <= calcoutRecordLL);
}

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<calcoutRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, sharesDisplayLimits(paddr), prec->hopr, prec->lopr);
}

long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<calcoutRecord*>(paddr->precord);
  return controlLimits(paddr, pcd, sharesDisplayLimits(paddr), prec->hopr, prec->lopr);
}

rset calcoutRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.get_units = rsetSlot(unitsOf<calcoutRecord>);
  r.get_precision = rsetSlot(getPrecision);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<calcoutRecord>);
  return makeRset(r);
}();

// Soft Channel: OVAL to OUT (a CONSTANT OUT writes nothing).
long softWrite(calcoutRecord* prec) noexcept {
  return dbPutLink(&prec->out, DBR_DOUBLE, &prec->oval, 1);
}

SoftDset devCalcoutSoft = {5, nullptr, nullptr, nullptr, nullptr, devSlot(softWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(calcoutRecord* prec) noexcept {
  return asyncWrite(prec, &prec->out, DBR_DOUBLE, &prec->oval);
}

SoftDset devCalcoutSoftCallback = {
    5, nullptr, nullptr, nullptr, nullptr, devSlot(asyncSoftWrite), nullptr};

}  // namespace

void registerCalcout() {
  registerType(
      "calcout", &calcoutRSET, pvar_func_calcoutRecordSizeOffset,
      {{"devCalcoutSoft", &devCalcoutSoft}, {"devCalcoutSoftCallback", &devCalcoutSoftCallback}});
}

}  // namespace kv::baserec
