// ai: analog input. The device reads VAL directly (Soft Channel) or a raw
// RVAL that the record converts (Raw Soft Channel); then limit alarms and
// deadband monitors.
#include "menuConvert.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "aiRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// Process hands the shared input driver two callbacks: simulate for simulated input, and a
// finishing step that runs convert, the alarm check and the monitors in that order. The status
// returned by a read steers it: 0 means RVAL is fresh and must be converted, 2 means VAL is
// already final. INIT links the methods: initRecord and special raise it, convert reads it to
// restart smoothing, and process clears it afterwards. The soft devices further down supply the
// reads, and registerAi publishes the tables.
constexpr long kAiDsetEntries = 6;

long initRecord(aiRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  recGblInitConstantLink(&prec->siol, DBF_DOUBLE, &prec->sval);
  if (long st = checkDset(prec, kAiDsetEntries, "ai: init_record")) return st;
  // The configured slope and offset are saved first because both the default below and the
  // device's init may change ESLO and EOFF.
  const double eoff = prec->eoff, eslo = prec->eslo;
  prec->init = TRUE;
  // An untouched pair, slope 1 and offset 0, takes EGUL as its offset. With EGUL 4 a raw 10 then
  // becomes 14 under LINEAR.
  if (prec->eslo == 1.0 && prec->eoff == 0.0) prec->eoff = prec->egul;
  if (hasDeviceInit(prec)) {
    long st = callDeviceInit(prec);
    // SLOPE works with the configured numbers, so whatever was put into EOFF and ESLO since the
    // save is undone.
    if (prec->linr == menuConvertSLOPE) {
      prec->eoff = eoff;
      prec->eslo = eslo;
    }
    return st;
  }
  prec->mlst = prec->alst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  return 0;
}

// RVAL to VAL: offset, adjustment, linear conversion, smoothing.
void convert(aiRecord* prec) {
  // The sum is formed in double, so RVAL plus ROFF cannot overflow an integer. Example: RVAL 100,
  // ROFF 0, ASLO 2, AOFF 1 give 201; with ESLO 0.5 and EOFF 10 the result is 110.5.
  double v = static_cast<double>(prec->rval) + static_cast<double>(prec->roff);
  // An ASLO of 0 means no adjustment slope; multiplying by it would wipe out the reading.
  if (prec->aslo != 0.0) v *= prec->aslo;
  v += prec->aoff;
  if (prec->linr == menuConvertSLOPE || prec->linr == menuConvertLINEAR) {
    v = v * prec->eslo + prec->eoff;
  } else if (prec->linr != menuConvertNO_CONVERSION) {
    // No breakpoint tables are loaded: the value stays unconverted.
    recGblSetSevr(prec, epicsAlarmSoft, MAJOR_ALARM);
  }
  // A VAL that is NaN or infinite is not blended in, since it would spoil each later result; the
  // new value is then taken whole.
  if (prec->smoo != 0.0 && std::isfinite(prec->val)) {
    // With VAL set to v first, the blend below yields v itself, so the first value after a restart
    // is not dragged towards an old one.
    if (prec->init) prec->val = v;
    prec->val = v * (1.0 - prec->smoo) + prec->val * prec->smoo;
  } else {
    prec->val = v;
  }
  prec->udf = std::isnan(prec->val);
}

// The return value follows the read convention: 2 for YES, where SVAL goes straight to VAL, and 0
// otherwise, where SVAL stands in for RVAL and still passes through convert. A failed link read
// returns its status before anything else is touched.
long simulate(aiRecord* prec, int mode) {
  if (long st = dbGetLink(&prec->siol, DBR_DOUBLE, &prec->sval, nullptr, nullptr)) return st;
  if (mode == menuSimmYES) {
    prec->val = prec->sval;
    prec->udf = std::isnan(prec->val);
    return 2;
  }
  prec->udf = std::isnan(prec->sval);
  // Floor rounds downwards for negative values too: 3.7 gives 3 and -3.2 gives -4.
  if (!prec->udf) prec->rval = saturatedInt32(std::floor(prec->sval));
  return 0;
}

// RVAL is posted only in company with VAL. When the mask is empty ORAW stays as it was, so a raw
// change remains pending until a later pass that does post.
void monitor(aiRecord* prec) {
  const unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec));
  if (!mask) return;
  db_post_events(prec, &prec->val, mask);
  if (prec->oraw != prec->rval) {
    db_post_events(prec, &prec->rval, mask);
    prec->oraw = prec->rval;
  }
}

long process(aiRecord* prec) noexcept {
  const long status = processInput(
      prec, kAiDsetEntries, "read_ai", true, [&](int mode) { return simulate(prec, mode); },
      [&](long st) {
        // Status 2 skips the conversion and is turned into 0 for the caller. Other codes are
        // passed on, but alarms and monitors run for them as well.
        if (st == 0) {
          convert(prec);
        } else if (st == 2) {
          st = 0;
        }
        checkLimitAlarms(prec);
        monitor(prec);
        return st;
      });
  // This must come after processInput, whose finishing step calls convert, which looks at INIT.
  prec->init = FALSE;
  return status;
}

long special(dbAddr* paddr, int after) noexcept {
  auto* prec = reinterpret_cast<aiRecord*>(paddr->precord);
  switch (dbGetFieldIndex(paddr)) {
    case aiRecordLINR:
    case aiRecordEGUF:
    case aiRecordEGUL: {
      const SoftDset* d = softDset(prec);
      if (!d || d->number < kAiDsetEntries) return S_db_noMod;
      prec->init = TRUE;
      // Only LINEAR has its slope derived by the device. EOFF is preset to EGUL before the call,
      // so a device need only change it when its raw range does not start at zero.
      if (after && prec->linr == menuConvertLINEAR && d->special_linconv) {
        const double eoff = prec->eoff, eslo = prec->eslo;
        prec->eoff = prec->egul;
        long st = reinterpret_cast<long (*)(aiRecord*, int)>(
            reinterpret_cast<void (*)()>(d->special_linconv))(prec, after);
        // Comparing with the saved values keeps clients from getting an event for a slope or
        // offset that came out the same.
        if (eoff != prec->eoff) db_post_events(prec, &prec->eoff, DBE_VALUE | DBE_LOG);
        if (eslo != prec->eslo) db_post_events(prec, &prec->eslo, DBE_VALUE | DBE_LOG);
        return st;
      }
      return 0;
    }
    default:
      recGblRecordError(S_db_badChoice, prec, "ai: special");
      return S_db_badChoice;
  }
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  return precisionOf(paddr, precision, reinterpret_cast<aiRecord*>(paddr->precord)->prec,
                     {aiRecordVAL});
}

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<aiRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd,
                       isListed(paddr, {aiRecordVAL, aiRecordHIHI, aiRecordHIGH, aiRecordLOW,
                                        aiRecordLOLO, aiRecordHOPR, aiRecordLOPR}),
                       prec->hopr, prec->lopr);
}

long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<aiRecord*>(paddr->precord);
  return controlLimits(
      paddr, pcd,
      isListed(paddr, {aiRecordVAL, aiRecordHIHI, aiRecordHIGH, aiRecordLOW, aiRecordLOLO}),
      prec->hopr, prec->lopr);
}

rset aiRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.get_units = rsetSlot(unitsOf<aiRecord>);
  r.get_precision = rsetSlot(getPrecision);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<aiRecord>);
  return makeRset(r);
}();

// --- Soft Channel: VAL straight from INP -----------------------------------

// dpvt marks that the last read succeeded: smoothing continues from it.
long softInit(aiRecord* prec) noexcept {
  return initSoftInput(prec, DBF_DOUBLE, &prec->val, "devAiSoft (init_record) Illegal INP field");
}

// Returns 2 on each path, so process never runs convert and the smoothing has to be done here.
long softRead(aiRecord* prec) noexcept {
  if (isConstant(prec->inp)) return 2;
  double v = 0;
  if (dbGetLink(&prec->inp, DBR_DOUBLE, &v, nullptr, nullptr) != 0) {
    // Clearing DPVT makes the next good reading replace VAL unsmoothed, so values from before and
    // after a gap are not mixed.
    prec->dpvt = nullptr;
    return 2;
  }
  if (prec->smoo != 0.0 && prec->dpvt && std::isfinite(prec->val)) {
    // With SMOO 0.75, an old VAL of 10 and a reading of 20, VAL becomes 5 + 7.5 = 12.5.
    prec->val = v * (1.0 - prec->smoo) + prec->val * prec->smoo;
  } else {
    prec->val = v;
  }
  prec->dpvt = prec;
  prec->udf = FALSE;
  return 2;
}

// --- Raw Soft Channel: RVAL from INP, converted by the record ---------------

long rawInit(aiRecord* prec) noexcept {
  return initSoftInput(prec, DBF_LONG, &prec->rval, "devAiSoftRaw (init_record) Illegal INP field",
                       false);
}

// The 0 sends process on to convert, which applies scaling and smoothing to RVAL.
long rawRead(aiRecord* prec) noexcept {
  dbGetLink(&prec->inp, DBR_LONG, &prec->rval, nullptr, nullptr);
  return 0;
}

// The count must reach kAiDsetEntries or special refuses changes to LINR, EGUF and EGUL. The empty
// last slot means there is no special_linconv, so special only raises INIT for these devices.
SoftDset devAiSoft = {6, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softRead), nullptr};
SoftDset devAiSoftRaw = {6, nullptr, nullptr, devSlot(rawInit), nullptr, devSlot(rawRead), nullptr};

}  // namespace

void registerAi() {
  registerType("ai", &aiRSET, pvar_func_aiRecordSizeOffset,
               {{"devAiSoft", &devAiSoft}, {"devAiSoftRaw", &devAiSoftRaw}});
}

}  // namespace kv::baserec
