// longout: 32-bit integer output with drive limits, limit alarms and
// integer deadbands.
#include "async_output.h"
#include "menuOmsl.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "longoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr long kDsetEntries = 5;

long initRecord(longoutRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  if (long st = checkDset(prec, kDsetEntries, "longout: init_record")) return st;
  // The call returns true when DOL is a constant that was loaded into VAL. The record then has a
  // defined value before its first processing; otherwise UDF stays as it was.
  if (recGblInitConstantLink(&prec->dol, DBF_LONG, &prec->val)) prec->udf = FALSE;
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  // Follows both the DOL constant and the device's init, since either may set the VAL that later
  // changes are measured from.
  prec->mlst = prec->alst = prec->lalm = prec->val;
  return 0;
}

long write(longoutRecord* prec) {
  return deviceOrSimulation(
      prec, false, [&] { return callDevice(prec); },
      [&](int) { return dbPutLink(&prec->siol, DBR_LONG, &prec->val, 1); });
}

long process(longoutRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "write_longout")) return S_dev_missingSup;
  // PACT already set on entry means this call finishes a write begun earlier. The fetch and the
  // clamp are then skipped, so VAL is not replaced by a newer DOL value that was not written.
  const bool completion = prec->pact;
  if (!completion) {
    // Works on a copy, so that a failed DOL read leaves VAL and UDF untouched.
    epicsInt32 value = prec->val;
    bool ok = true;
    // A constant DOL is left out because initRecord() has loaded it already; reading it here would
    // overwrite later puts to VAL.
    if (!isConstant(prec->dol) && prec->omsl == menuOmslclosed_loop) {
      ok = dbGetLink(&prec->dol, DBR_LONG, &value, nullptr, nullptr) == 0;
      if (ok) prec->udf = FALSE;
    }
    if (ok) {
      // Equal limits, such as both 0, turn the clamp off. With DRVL 0 and DRVH 100, a value of 150
      // becomes 100 and -5 becomes 0. Values put directly to VAL pass through here too.
      if (prec->drvh > prec->drvl) value = std::min(std::max(value, prec->drvl), prec->drvh);
      prec->val = value;
    }
  }
  // Must come before the write: the IVOA choice depends on whether the severity is INVALID, and
  // IVOV may then replace VAL.
  checkLimitAlarms(prec);
  const long status = writeUnlessInvalid(
      prec, completion, "longout:process Illegal IVOA field", [&] { prec->val = prec->ivov; },
      [&] { return write(prec); });
  // Posting is handed over as a callback, so finishOutput() settles when it happens. Inside it the
  // alarms are reset first, because their event bits go into the mask.
  return finishOutput(prec, completion, status, [&] {
    if (unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec))) {
      db_post_events(prec, &prec->val, mask);
    }
  });
}

#define KV_LONGOUT_VALUE_FIELDS \
  { longoutRecordVAL, longoutRecordHIHI, longoutRecordHIGH, longoutRecordLOW, longoutRecordLOLO }

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<longoutRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, isListed(paddr, KV_LONGOUT_VALUE_FIELDS), prec->hopr,
                       prec->lopr);
}

// Control limits: the drive limits when they clamp, else the display limits.
long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<longoutRecord*>(paddr->precord);
  // The same test as the clamp in process(), so clients are told the range that is enforced. DRVL
  // 0 and DRVH 100 give 0 to 100; both 0 give LOPR and HOPR.
  const bool drive = prec->drvh > prec->drvl;
  return controlLimits(paddr, pcd, isListed(paddr, KV_LONGOUT_VALUE_FIELDS),
                       drive ? prec->drvh : prec->hopr, drive ? prec->drvl : prec->lopr);
}
#undef KV_LONGOUT_VALUE_FIELDS

rset longoutRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.get_units = rsetSlot(unitsOf<longoutRecord>);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<longoutRecord>);
  return makeRset(r);
}();

// Soft Channel: link failures show only as the link's alarm.
long softInit(longoutRecord*) noexcept { return 0; }
long softWrite(longoutRecord* prec) noexcept { return writeSoftOutput(prec, DBR_LONG, &prec->val); }

SoftDset devLoSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(longoutRecord* prec) noexcept {
  return asyncWrite(prec, &prec->out, DBR_LONG, &prec->val);
}

// Differs from devLoSoft in the write slot alone; there is nothing to prepare, so softInit()
// serves both.
SoftDset devLoSoftCallback = {
    5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(asyncSoftWrite), nullptr};

}  // namespace

void registerLongout() {
  registerType("longout", &longoutRSET, pvar_func_longoutRecordSizeOffset,
               {{"devLoSoft", &devLoSoft}, {"devLoSoftCallback", &devLoSoftCallback}});
}

}  // namespace kv::baserec
