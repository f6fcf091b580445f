// What the common record types share: routine tables, the soft devices'
// table, link access, alarm limits with hysteresis, value deadbands,
// simulation, the invalid output action and the display answers.
// Templates over the generated record structures: the types name their
// fields alike (VAL, HIHI, SIMM, ...), so one body serves all of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbEvent.h"
#include "devSup.h"
#include "menuIvoa.h"
#include "menuSimm.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

namespace kv::baserec {

// A routine as a table slot (the slots are untyped in C).
template <class F>
RECSUPFUN rsetSlot(F f) {
  return reinterpret_cast<RECSUPFUN>(reinterpret_cast<void (*)()>(f));
}
template <class F>
DEVSUPFUN devSlot(F f) {
  return reinterpret_cast<DEVSUPFUN>(reinterpret_cast<void (*)()>(f));
}

// The record support routines a type provides; absent ones stay null.
struct RsetRoutines {
  RECSUPFUN init_record = nullptr, process = nullptr, special = nullptr, cvt_dbaddr = nullptr,
            get_array_info = nullptr, put_array_info = nullptr, get_units = nullptr,
            get_precision = nullptr, get_enum_str = nullptr, get_enum_strs = nullptr,
            put_enum_str = nullptr, get_graphic_double = nullptr, get_control_double = nullptr,
            get_alarm_double = nullptr;
};
constexpr rset makeRset(const RsetRoutines& r) {
  return rset{RSETNUMBER,
              nullptr,
              nullptr,
              r.init_record,
              r.process,
              r.special,
              nullptr,
              r.cvt_dbaddr,
              r.get_array_info,
              r.put_array_info,
              r.get_units,
              r.get_precision,
              r.get_enum_str,
              r.get_enum_strs,
              r.put_enum_str,
              r.get_graphic_double,
              r.get_control_double,
              r.get_alarm_double};
}

// The soft devices' table: the five common entries, the record's I/O routine
// (read_ai, write_bo, ...) and, for ai and ao, special_linconv.
struct SoftDset {
  long number;
  DEVSUPFUN report;
  DEVSUPFUN init;
  DEVSUPFUN init_record;
  DEVSUPFUN get_ioint_info;
  DEVSUPFUN io;
  DEVSUPFUN special_linconv;
};

// Record structures share dbCommon's layout but are not derived from it.
inline dbCommon* common(void* prec) { return static_cast<dbCommon*>(prec); }
inline const dbCommon* common(const void* prec) { return static_cast<const dbCommon*>(prec); }

inline SoftDset* softDset(const void* prec) {
  return reinterpret_cast<SoftDset*>(common(prec)->dset);
}

// init_record: a missing table or I/O routine is reported with the caller
// ("ai: init_record") and returned.
inline long checkDset(void* prec, long minEntries, const char* caller) {
  const SoftDset* d = softDset(prec);
  if (!d) {
    recGblRecordError(S_dev_noDSET, prec, caller);
    return S_dev_noDSET;
  }
  if (d->number < minEntries || !d->io) {
    recGblRecordError(S_dev_missingSup, prec, caller);
    return S_dev_missingSup;
  }
  return 0;
}

// process: without its device the record stays active for good (PACT 1),
// so dbProcess refuses it from now on.
inline bool deviceMissing(void* prec, long minEntries, const char* routine) {
  const SoftDset* d = softDset(prec);
  if (d && d->number >= minEntries && d->io) return false;
  common(prec)->pact = TRUE;
  recGblRecordError(S_dev_missingSup, prec, routine);
  return true;
}

template <class R>
long callDevice(R* prec) {
  return reinterpret_cast<long (*)(R*)>(reinterpret_cast<void (*)()>(softDset(prec)->io))(prec);
}
template <class R>
long callDeviceInit(R* prec) {
  return reinterpret_cast<long (*)(R*)>(reinterpret_cast<void (*)()>(softDset(prec)->init_record))(
      prec);
}
inline bool hasDeviceInit(const void* prec) {
  const SoftDset* d = softDset(prec);
  return d && d->init_record;
}

// A double as a 32-bit integer: rounded toward zero, saturated, NaN as 0.
inline epicsInt32 saturatedInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<epicsInt32>(v);
}

// --- links -----------------------------------------------------------------

inline bool isConstant(const DBLINK& l) { return l.type == CONSTANT; }

// Soft devices take a CONSTANT, DB or CA link; anything else (a hardware
// address) is refused at init, naming the caller.
inline long checkSoftLink(void* prec, const DBLINK& l, const char* caller) {
  if (l.type == CONSTANT || l.type == DB_LINK || l.type == CA_LINK) return 0;
  recGblRecordError(S_db_badField, prec, caller);
  return S_db_badField;
}

// --- soft devices ----------------------------------------------------------

// Soft Channel and Raw Soft Channel init of an input: INP must be a soft
// link; a constant one gives value its initial content, and with
// definesRecord (the value is VAL) the record is then defined.
template <class R, class V>
long initSoftInput(R* prec, short dbfType, V* value, const char* caller,
                   bool definesRecord = true) {
  if (long st = checkSoftLink(prec, prec->inp, caller)) return st;
  if (recGblInitConstantLink(&prec->inp, dbfType, value) && definesRecord) prec->udf = FALSE;
  return 0;
}

// Soft Channel read of VAL through INP; a read that came through a link
// (not a constant) defines the record. The link's status.
template <class R, class V>
long readSoftInput(R* prec, short dbrType, V* value) {
  const long st = dbGetLink(&prec->inp, dbrType, value, nullptr, nullptr);
  if (st == 0 && !isConstant(prec->inp)) prec->udf = FALSE;
  return st;
}

// Soft Channel write through OUT whose failure shows only as the link's alarm.
template <class R, class V>
long writeSoftOutput(R* prec, short dbrType, const V* value) {
  dbPutLink(&prec->out, dbrType, value, 1);
  return 0;
}

// --- alarms ----------------------------------------------------------------

// Limit alarms on VAL with hysteresis: the first of HIHI, LOLO, HIGH, LOW
// (with a severity) that VAL reaches raises its alarm; a limit that raised
// the last alarm (LALM) holds until VAL leaves it by more than HYST.
template <class R>
void checkLimitAlarms(R* prec) {
  if (prec->udf) {
    recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
    return;
  }
  using V = std::conditional_t<std::is_floating_point_v<decltype(prec->val)>, double, long long>;
  const V val = prec->val, hyst = prec->hyst, lalm = prec->lalm;
  struct Check {
    V limit;
    epicsEnum16 sevr;
    epicsEnum16 stat;
    bool upper;
  };
  const Check checks[] = {{prec->hihi, prec->hhsv, epicsAlarmHiHi, true},
                          {prec->lolo, prec->llsv, epicsAlarmLoLo, false},
                          {prec->high, prec->hsv, epicsAlarmHigh, true},
                          {prec->low, prec->lsv, epicsAlarmLow, false}};
  for (const Check& c : checks) {
    if (c.sevr == NO_ALARM) continue;
    const bool held = lalm == c.limit;
    const bool hit = c.upper ? (val >= c.limit || (held && val >= c.limit - hyst))
                             : (val <= c.limit || (held && val <= c.limit + hyst));
    if (!hit) continue;
    if (recGblSetSevr(prec, c.stat, c.sevr))
      prec->lalm = static_cast<decltype(prec->lalm)>(c.limit);
    return;
  }
  prec->lalm = prec->val;
}

// The monitor mask of VAL: the reset-alarms mask plus VALUE and LOG when VAL
// left the MDEL / ADEL deadband around the last posted value.
template <class R>
unsigned short deadbandMask(R* prec, unsigned short mask) {
  if constexpr (std::is_floating_point_v<decltype(prec->val)>) {
    // Written as "not within": a NaN anywhere posts.
    if (!(std::fabs(prec->mlst - prec->val) <= prec->mdel)) {
      mask |= DBE_VALUE;
      prec->mlst = prec->val;
    }
    if (!(std::fabs(prec->alst - prec->val) <= prec->adel)) {
      mask |= DBE_LOG;
      prec->alst = prec->val;
    }
  } else {
    auto outside = [&](long long last, long long del) {
      const auto delta = static_cast<epicsUInt32>(llabs(last - prec->val));
      return del < 0 || delta > static_cast<unsigned long long>(del);
    };
    if (outside(prec->mlst, prec->mdel)) {
      mask |= DBE_VALUE;
      prec->mlst = prec->val;
    }
    if (outside(prec->alst, prec->adel)) {
      mask |= DBE_LOG;
      prec->alst = prec->val;
    }
  }
  return mask;
}

// --- simulation --------------------------------------------------------------

// Reads SIML into SIMM (CONSTANT: SIMM as loaded or written).
template <class R>
long readSimMode(R* prec) {
  return dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
}

// The value path of a record: the device, or by SIMM a simulation (YES, and
// RAW where rawAllowed). An async completion goes to the device only.
template <class R, class Device, class Simulate>
long deviceOrSimulation(R* prec, bool rawAllowed, Device device, Simulate simulate) {
  if (prec->pact) return device();
  if (long st = readSimMode(prec)) return st;
  if (prec->simm == menuYesNoNO) return device();
  if (prec->simm == menuYesNoYES || (rawAllowed && prec->simm == menuSimmRAW)) {
    const long st = simulate(prec->simm);
    recGblSetSevr(prec, epicsAlarmSimm, prec->sims);
    return st;
  }
  recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
  return -1;
}

// The processing of an input record: device or simulation; unless the
// device went asynchronous, time stamp, finish(status) (conversion, alarms,
// monitors; returns the status to give back) and the forward link.
template <class R, class Simulate, class Finish>
long processInput(R* prec, long dsetEntries, const char* routine, bool rawAllowed,
                  Simulate simulate, Finish finish) {
  if (deviceMissing(prec, dsetEntries, routine)) return S_dev_missingSup;
  const bool wasActive = prec->pact;
  long status = deviceOrSimulation(
      prec, rawAllowed, [&] { return callDevice(prec); }, simulate);
  if (!wasActive && prec->pact) return 0;
  prec->pact = TRUE;
  recGblGetTimeStamp(prec);
  status = finish(status);
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return status;
}

// --- outputs -----------------------------------------------------------------

// The invalid output action, after the alarm checks: write, skip, or write
// IVOV (setIvov puts it in place and converts it; not on an async completion).
template <class R, class SetIvov, class Write>
long writeUnlessInvalid(R* prec, bool completion, const char* caller, SetIvov setIvov,
                        Write write) {
  if (prec->nsev < INVALID_ALARM) return write();
  switch (prec->ivoa) {
    case menuIvoaContinue_normally:
      return write();
    case menuIvoaDon_t_drive_outputs:
      return 0;
    case menuIvoaSet_output_to_IVOV:
      if (!completion) setIvov();
      return write();
    default:
      recGblRecordError(S_db_badField, prec, caller);
      return -1;
  }
}

// The end of an output record's processing, once it has written: unless the
// device went asynchronous, time stamp, monitors and the forward link.
template <class R, class Monitor>
long finishOutput(R* prec, bool completion, long status, Monitor monitor) {
  if (!completion && prec->pact) return 0;
  prec->pact = TRUE;
  recGblGetTimeStamp(prec);
  monitor();
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return status;
}

// --- string records ------------------------------------------------------------

// VAL posted when it changed since the last post (OVAL), or every time by
// MPST / APST Always.
template <class R>
void postString(R* prec, bool alwaysValue, bool alwaysLog) {
  unsigned short mask = recGblResetAlarms(prec);
  if (std::strncmp(prec->oval, prec->val, sizeof prec->val) != 0) {
    mask |= DBE_VALUE | DBE_LOG;
    std::memcpy(prec->oval, prec->val, sizeof prec->oval);
  }
  if (alwaysValue) mask |= DBE_VALUE;
  if (alwaysLog) mask |= DBE_LOG;
  if (mask) db_post_events(prec, prec->val, mask);
}

// --- display answers -----------------------------------------------------------

// Units: at most 15 characters and a NUL.
inline void copyUnits(char* units, const char* egu) {
  const std::size_t n = strnlen(egu, 15);
  std::memcpy(units, egu, n);
  units[n] = '\0';
}

inline bool isListed(const dbAddr* paddr, std::initializer_list<int> fields) {
  const int index = dbGetFieldIndex(paddr);
  for (int f : fields) {
    if (f == index) return true;
  }
  return false;
}

// get_graphic_double / get_control_double: the record's limits for the
// fields they cover, the platform's defaults (the field type's range) for
// the others.
inline long graphicLimits(dbAddr* paddr, dbr_grDouble* pgd, bool covered, double upper,
                          double lower) {
  if (!covered) {
    recGblGetGraphicDouble(paddr, pgd);
    return 0;
  }
  pgd->upper_disp_limit = upper;
  pgd->lower_disp_limit = lower;
  return 0;
}
inline long controlLimits(dbAddr* paddr, dbr_ctrlDouble* pcd, bool covered, double upper,
                          double lower) {
  if (!covered) {
    recGblGetControlDouble(paddr, pcd);
    return 0;
  }
  pcd->upper_ctrl_limit = upper;
  pcd->lower_ctrl_limit = lower;
  return 0;
}

inline bool isValueField(const dbAddr* paddr) {
  const dbFldDes* f = paddr->pfldDes;
  return f && f->pdbRecordType && f->pdbRecordType->pvalFldDes == f;
}

// get_units: EGU.
template <class R>
long unitsOf(dbAddr* paddr, char* units) noexcept {
  copyUnits(units, reinterpret_cast<const R*>(paddr->precord)->egu);
  return 0;
}

// get_alarm_double: the four alarm limits of VAL, NaN where the severity
// switches a limit off, and for other fields.
template <class R>
long alarmLimitsOf(dbAddr* paddr, dbr_alDouble* pad) noexcept {
  const R* prec = reinterpret_cast<const R*>(paddr->precord);
  const double nan = std::nan("");
  const bool val = isValueField(paddr);
  pad->upper_alarm_limit = val && prec->hhsv ? static_cast<double>(prec->hihi) : nan;
  pad->upper_warning_limit = val && prec->hsv ? static_cast<double>(prec->high) : nan;
  pad->lower_warning_limit = val && prec->lsv ? static_cast<double>(prec->low) : nan;
  pad->lower_alarm_limit = val && prec->llsv ? static_cast<double>(prec->lolo) : nan;
  return 0;
}

// PREC for the fields listed, recGblGetPrec's rule for the others.
inline long precisionOf(const dbAddr* paddr, long* precision, short prec,
                        std::initializer_list<int> fields) {
  *precision = prec;
  const int index = dbGetFieldIndex(paddr);
  for (int f : fields) {
    if (f == index) return 0;
  }
  recGblGetPrec(paddr, precision);
  return 0;
}

}  // namespace kv::baserec
