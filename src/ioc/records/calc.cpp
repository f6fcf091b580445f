// calc: A..L from the input links, VAL from the expression CALC; limit
// alarms and deadband monitors on VAL.
#include "calc_support.h"
#include "registry.h"
#define GEN_SIZE_OFFSET
#include "calcRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// Constant inputs are loaded once at init, the other links are read on each pass, and the compiled
// form of CALC in RPCL is run over the arguments. RPCL is rebuilt by special when CALC changes, so
// process never parses text. There is no device layer: one pass of process computes, checks
// alarms, posts and forwards.
long initRecord(calcRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  DBLINK* links = &prec->inpa;
  double* args = &prec->a;
  for (int i = 0; i < kCalcArgs; ++i) recGblInitConstantLink(&links[i], DBF_DOUBLE, &args[i]);
  compileExpression(prec, prec->calc, prec->rpcl, "calc: init_record: Illegal CALC field");
  return 0;
}

long process(calcRecord* prec) noexcept {
  // PACT stays up until the forward link has run, so a chain that returns to this record finds it
  // active.
  prec->pact = TRUE;
  // If any input fails the expression is not run, and VAL and UDF keep their last state.
  if (fetchArguments(prec) == 0) {
    if (calcPerform(&prec->a, &prec->val, prec->rpcl)) {
      recGblSetSevr(prec, epicsAlarmCalc, INVALID_ALARM);
    } else {
      prec->udf = std::isnan(prec->val);
    }
  }
  recGblGetTimeStamp(prec);
  checkLimitAlarms(prec);
  // Pending alarms become current here, so limit and CALC alarms must be raised beforehand; the
  // resulting mask also makes an alarm change post VAL.
  const unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec));
  if (mask) db_post_events(prec, &prec->val, mask);
  // Called even with an empty mask, because an argument can change while VAL stays within its
  // deadband.
  postArguments(prec, mask);
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return 0;
}

// A new CALC is compiled at once; a bad one is refused with its text kept.
long special(dbAddr* paddr, int after) noexcept {
  auto* prec = reinterpret_cast<calcRecord*>(paddr->precord);
  // Only the call after the put matters; before it CALC still holds the old text.
  if (!after || dbGetFieldIndex(paddr) != calcRecordCALC) return 0;
  // A refused expression also leaves an empty program, so processing raises the CALC alarm until a
  // valid one is put.
  return compileExpression(prec, prec->calc, prec->rpcl, "calc: special: Illegal CALC field")
             ? S_db_badField
             : 0;
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  return precisionOf(paddr, precision, reinterpret_cast<calcRecord*>(paddr->precord)->prec,
                     {calcRecordVAL});
}

// VAL, its limits and the variables share HOPR/LOPR.
bool sharesDisplayLimits(const dbAddr* paddr) {
  // The range tests need A to L, and LA to LL, to have consecutive field indexes in the record
  // definition.
  const int i = dbGetFieldIndex(paddr);
  return i == calcRecordVAL || i == calcRecordHIHI || i == calcRecordHIGH || i == calcRecordLOW ||
         i == calcRecordLOLO || (i >= calcRecordA && i <= calcRecordL) ||
         (i >= calcRecordLA && i <= calcRecordLL);
}

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<calcRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, sharesDisplayLimits(paddr), prec->hopr, prec->lopr);
}

long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<calcRecord*>(paddr->precord);
  return controlLimits(paddr, pcd, sharesDisplayLimits(paddr), prec->hopr, prec->lopr);
}

rset calcRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.get_units = rsetSlot(unitsOf<calcRecord>);
  r.get_precision = rsetSlot(getPrecision);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<calcRecord>);
  return makeRset(r);
}();

}  // namespace

// The empty list is the device table: calc has none to offer.
void registerCalc() { registerType("calc", &calcRSET, pvar_func_calcRecordSizeOffset, {}); }

}  // namespace kv::baserec
