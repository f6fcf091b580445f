// longin: 32-bit integer input with limit alarms and integer deadbands.
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "longinRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// The read routine is the fifth entry of the device table, so a table with fewer entries cannot
// supply it.
constexpr long kDsetEntries = 5;

long initRecord(longinRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  recGblInitConstantLink(&prec->siol, DBF_LONG, &prec->sval);
  // Has to precede the device calls below, which go through this table.
  if (long st = checkDset(prec, kDsetEntries, "longin: init_record")) return st;
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  // Taken after the device's init, which may have set VAL. Deadband and alarm tracking then start
  // from the initial value instead of measuring a change from zero.
  prec->mlst = prec->alst = prec->lalm = prec->val;
  return 0;
}

// SVAL is the landing place for the simulated reading. VAL and UDF change after a successful read;
// a failed one leaves both as they were and hands its status back.
long simulate(longinRecord* prec) {
  const long st = dbGetLink(&prec->siol, DBR_LONG, &prec->sval, nullptr, nullptr);
  if (st == 0) {
    prec->val = prec->sval;
    prec->udf = FALSE;
  }
  return st;
}

long process(longinRecord* prec) noexcept {
  return processInput(
      prec, kDsetEntries, "read_longin", false, [&](int) { return simulate(prec); },
      [&](long st) {
        if (st == 0) prec->udf = FALSE;
        checkLimitAlarms(prec);
        // recGblResetAlarms() makes the pending severity current and returns the event bits for an
        // alarm change, so it must follow checkLimitAlarms(). deadbandMask() receives those bits,
        // and a zero mask posts nothing.
        if (unsigned short mask = deadbandMask(prec, recGblResetAlarms(prec))) {
          db_post_events(prec, &prec->val, mask);
        }
        return st;
      });
}

// One list for both range answers below, so that they agree on which fields take HOPR and LOPR.
#define KV_LONGIN_VALUE_FIELDS \
  { longinRecordVAL, longinRecordHIHI, longinRecordHIGH, longinRecordLOW, longinRecordLOLO }

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<longinRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, isListed(paddr, KV_LONGIN_VALUE_FIELDS), prec->hopr, prec->lopr);
}

long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<longinRecord*>(paddr->precord);
  return controlLimits(paddr, pcd, isListed(paddr, KV_LONGIN_VALUE_FIELDS), prec->hopr, prec->lopr);
}
#undef KV_LONGIN_VALUE_FIELDS

rset longinRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.get_units = rsetSlot(unitsOf<longinRecord>);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  r.get_alarm_double = rsetSlot(alarmLimitsOf<longinRecord>);
  return makeRset(r);
}();

// Soft Channel: a CONSTANT INP reads as a success, so the first processing
// defines the record.
long softInit(longinRecord* prec) noexcept {
  return initSoftInput(prec, DBF_LONG, &prec->val, "devLiSoft (init_record) Illegal INP field");
}

long softRead(longinRecord* prec) noexcept { return readSoftInput(prec, DBR_LONG, &prec->val); }

// The leading 5 counts the entries that process() relies on; their order is fixed: report, init,
// init_record, get_ioint_info, read. A routine moved to another slot would be called in the wrong
// role.
SoftDset devLiSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softRead), nullptr};

}  // namespace

void registerLongin() {
  registerType("longin", &longinRSET, pvar_func_longinRecordSizeOffset,
               {{"devLiSoft", &devLiSoft}});
}

}  // namespace kv::baserec
