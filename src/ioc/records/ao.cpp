// ao: analog output. VAL (or the DOL link in closed loop) is clamped by the
// drive limits, rate-limited by OROC into OVAL, converted to RVAL, and
// written by the device.
#include "async_output.h"
#include "menuConvert.h"
#include "menuOmsl.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "aoRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// A value passes through process in three stages: it is fetched from VAL or DOL, shaped by
// convert, and handed to write. PACT on entry marks the second pass of an asynchronous write,
// which skips fetching and shaping and only finishes the record. PVAL holds the last clamped
// target and OVAL the last value sent, so the two differ while OROC is still holding the output
// back. initRecord seeds both from VAL, because later passes measure their steps from them.
constexpr long kAoDsetEntries = 6;

// RVAL from a value in engineering units; false when the conversion failed.
bool engineeringToRaw(aoRecord* prec, double v) {
  // Undoes the input conversion step by step in reverse. For v 110.5 with EOFF 10, ESLO 0.5, AOFF
  // 1, ASLO 2 and ROFF 0 the steps give 201, 200, 100 and RVAL 100.
  double r = v;
  if (prec->linr == menuConvertSLOPE || prec->linr == menuConvertLINEAR) {
    // A zero slope has no inverse, so 0 is used in place of a division by zero.
    r = prec->eslo == 0.0 ? 0.0 : (v - prec->eoff) / prec->eslo;
  } else if (prec->linr != menuConvertNO_CONVERSION) {
    // No breakpoint tables are loaded.
    recGblSetSevr(prec, epicsAlarmSoft, MAJOR_ALARM);
    // RVAL keeps its previous content on this path.
    return false;
  }
  r -= prec->aoff;
  if (prec->aslo != 0.0) r /= prec->aslo;
  r -= static_cast<double>(prec->roff);
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  prec->rval = saturatedInt32(std::round(r));
  return true;
}

// Drive limits, OROC, then the raw value.
void convert(aoRecord* prec, double v) {
  // The limits count only when DRVH is above DRVL, so leaving both at the same number switches
  // clamping off.
  if (prec->drvh > prec->drvl) v = std::min(std::max(v, prec->drvl), prec->drvh);
  // VAL and PVAL take the full target before the rate limit; only OVAL lags behind.
  prec->val = prec->pval = v;
  if (prec->oroc != 0.0) {
    // The step is measured from the last output. With OVAL 10, OROC 2 and a target of 15,
    // successive passes send 12, 14 and then 15.
    const double d = v - prec->oval;
    if (d < 0 && prec->oroc < -d) {
      v = prec->oval - prec->oroc;
    } else if (d >= 0 && prec->oroc < d) {
      v = prec->oval + prec->oroc;
    }
  }
  // The comparison needs the old OVAL, so it has to precede the assignment; monitor reads the flag
  // later.
  prec->omod = prec->oval != v;
  prec->oval = v;
  engineeringToRaw(prec, v);
}

long initRecord(aoRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  // A record without device support is turned away before DOL can alter VAL.
  if (!prec->dset) return checkDset(prec, kAoDsetEntries, "ao: init_record");
  if (recGblInitConstantLink(&prec->dol, DBF_DOUBLE, &prec->val)) prec->udf = std::isnan(prec->val);
  if (long st = checkDset(prec, kAoDsetEntries, "ao: init_record")) return st;
  const double eoff = prec->eoff, eslo = prec->eslo;
  prec->init = TRUE;
  if (prec->eslo == 1.0 && prec->eoff == 0.0) prec->eoff = prec->egul;
  if (hasDeviceInit(prec)) {
    const long st = callDeviceInit(prec);
    if (prec->linr == menuConvertSLOPE) {
      prec->eoff = eoff;
      prec->eslo = eslo;
    }
    // Status 0 says the device has loaded RVAL, so VAL is worked out from it and the record starts
    // from the output's present state. Status 2 leaves VAL as it is, and any other code fails the
    // init.
    if (st == 0) {
      double v = static_cast<double>(prec->rval) + static_cast<double>(prec->roff);
      if (prec->aslo != 0.0) v *= prec->aslo;
      v += prec->aoff;
      bool ok = true;
      if (prec->linr == menuConvertSLOPE || prec->linr == menuConvertLINEAR) {
        v = v * prec->eslo + prec->eoff;
      } else if (prec->linr != menuConvertNO_CONVERSION) {
        // Without a usable conversion VAL and UDF are left alone.
        ok = false;
      }
      if (ok) {
        prec->val = v;
        prec->udf = std::isnan(v);
      }
    } else if (st != 2) {
      recGblRecordError(S_dev_badInitRet, prec, "ao: init_record");
      return S_dev_badInitRet;
    }
  }
  // OVAL must start at VAL because the first OROC step is taken from it; the alarm and monitor
  // history starts there too, so the initial value does not count as a change.
  prec->oval = prec->pval = prec->val;
  prec->mlst = prec->alst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  prec->orbv = prec->rbv;
  return 0;
}

// A simulated write sends OVAL, the limited value, to SIOL in place of the device call.
long write(aoRecord* prec) {
  return deviceOrSimulation(
      prec, false, [&] { return callDevice(prec); },
      [&](int) { return dbPutLink(&prec->siol, DBR_DOUBLE, &prec->oval, 1); });
}

// VAL follows the deadbands alone. OVAL is also posted when OMOD says it moved, so clients see
// each step of a slow ramp even though VAL has already reached the target.
void monitor(aoRecord* prec) {
  unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec));
  if (mask) db_post_events(prec, &prec->val, mask);
  if (prec->omod) mask |= DBE_VALUE | DBE_LOG;
  if (!mask) return;
  prec->omod = FALSE;
  db_post_events(prec, &prec->oval, mask);
  if (prec->oraw != prec->rval) {
    db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
    prec->oraw = prec->rval;
  }
  if (prec->orbv != prec->rbv) {
    db_post_events(prec, &prec->rbv, mask | DBE_VALUE | DBE_LOG);
    prec->orbv = prec->rbv;
  }
}

long process(aoRecord* prec) noexcept {
  if (deviceMissing(prec, kAoDsetEntries, "write_ao")) return S_dev_missingSup;
  // PACT already set means the write started earlier has finished. Shaping the value again would
  // move OVAL one more OROC step without sending it.
  const bool completion = prec->pact;
  if (!completion) {
    double value = prec->val;
    bool failed = false;
    if (!isConstant(prec->dol) && prec->omsl == menuOmslclosed_loop) {
      // A client's VAL is discarded: the loop continues from the last output.
      prec->val = prec->pval;
      // PACT is raised during the read so that a chain of records leading back here finds this one
      // active.
      prec->pact = TRUE;
      failed = dbGetLink(&prec->dol, DBR_DOUBLE, &value, nullptr, nullptr) != 0;
      prec->pact = FALSE;
      if (failed) {
        recGblSetSevr(prec, epicsAlarmLink, INVALID_ALARM);
      } else if (prec->oif == aoOIF_Incremental) {
        // VAL was just reset to PVAL, so a DOL reading of 2 on a last target of 5 asks for 7.
        value += prec->val;
      }
    }
    // After a failed DOL read OVAL and RVAL stay put, and the LINK alarm decides with IVOA what is
    // written.
    if (!failed) convert(prec, value);
    prec->udf = std::isnan(prec->val);
  }
  checkLimitAlarms(prec);
  const long status = writeUnlessInvalid(
      prec, completion, "ao:process Illegal IVOA field", [&] { convert(prec, prec->ivov); },
      [&] { return write(prec); });
  const long done = finishOutput(prec, completion, status, [&] { monitor(prec); });
  if (!prec->pact) prec->init = FALSE;
  return done;
}

long special(dbAddr* paddr, int) noexcept {
  auto* prec = reinterpret_cast<aoRecord*>(paddr->precord);
  switch (dbGetFieldIndex(paddr)) {
    case aoRecordLINR:
    case aoRecordEGUF:
    case aoRecordEGUL: {
      const SoftDset* d = softDset(prec);
      if (!d || d->number < kAoDsetEntries) return S_db_noMod;
      prec->init = TRUE;
      return 0;
    }
    default:
      recGblRecordError(S_db_badChoice, prec, "ao: special");
      return S_db_badChoice;
  }
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  return precisionOf(paddr, precision, reinterpret_cast<aoRecord*>(paddr->precord)->prec,
                     {aoRecordVAL, aoRecordOVAL, aoRecordPVAL});
}

// A macro lets both limit routines pass the same braced field list to isListed; a field added here
// changes both.
#define KV_AO_VALUE_FIELDS \
  { aoRecordVAL, aoRecordHIHI, aoRecordHIGH, aoRecordLOW, aoRecordLOLO, aoRecordOVAL, aoRecordPVAL }

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<aoRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, isListed(paddr, KV_AO_VALUE_FIELDS), prec->hopr, prec->lopr);
}

// The control limits are the drive limits.
long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<aoRecord*>(paddr->precord);
  return controlLimits(paddr, pcd, isListed(paddr, KV_AO_VALUE_FIELDS), prec->drvh, prec->drvl);
}
#undef KV_AO_VALUE_FIELDS

rset aoRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.get_units = rsetSlot(unitsOf<aoRecord>);
  r.get_precision = rsetSlot(getPrecision);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<aoRecord>);
  return makeRset(r);
}();

// --- devices -------------------------------------------------------------------

// Soft Channel: VAL is not computed from RVAL at init.
long softInit(aoRecord*) noexcept { return 2; }
// Sends OVAL rather than VAL, so the target receives the rate-limited value.
long softWrite(aoRecord* prec) noexcept {
  return dbPutLink(&prec->out, DBR_DOUBLE, &prec->oval, 1);
}
long rawWrite(aoRecord* prec) noexcept { return dbPutLink(&prec->out, DBR_LONG, &prec->rval, 1); }

// softInit returns 2 to keep VAL. The other two devices have no init at all, so initRecord skips
// the whole device block for them.
SoftDset devAoSoft = {6, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softWrite), nullptr};
SoftDset devAoSoftRaw = {6, nullptr, nullptr, nullptr, nullptr, devSlot(rawWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(aoRecord* prec) noexcept {
  // On a CA link this leaves PACT set, and process is entered again once the put is done; on other
  // links the record finishes in the same pass.
  return asyncWrite(prec, &prec->out, DBR_DOUBLE, &prec->oval);
}

SoftDset devAoSoftCallback = {6,      nullptr, nullptr, nullptr, nullptr, devSlot(asyncSoftWrite),
                              nullptr};

}  // namespace

void registerAo() {
  registerType("ao", &aoRSET, pvar_func_aoRecordSizeOffset,
               {{"devAoSoft", &devAoSoft},
                {"devAoSoftRaw", &devAoSoftRaw},
                {"devAoSoftCallback", &devAoSoftCallback}});
}

}  // namespace kv::baserec
