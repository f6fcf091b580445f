// bi: binary input. The device reads VAL (Soft Channel) or RVAL, which the
// record turns into 0 or 1 (Raw Soft Channel); state and change-of-state
// alarms; ZNAM and ONAM name the states.
#include "registry.h"
#include "states.h"
#define GEN_SIZE_OFFSET
#include "biRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// A reading reaches VAL either straight from the device, marked by status 2, or through RVAL,
// marked by status 0 and reduced to 0 or 1 in process. The finishing step there then checks alarms
// and posts the states, in that order, so that events go out with the new severity. LALM carries
// the last state from one pass to the next for the change-of-state alarm.
constexpr long kDsetEntries = 5;

long initRecord(biRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  recGblInitConstantLink(&prec->siol, DBF_ULONG, &prec->sval);
  if (long st = checkDset(prec, kDsetEntries, "bi: init_record")) return st;
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  // Starting the history at the initial value keeps the first pass from seeing a change that never
  // took place.
  prec->mlst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  return 0;
}

// An undefined value raises the UDF alarm alone; the state alarms are not looked at until VAL has
// been set.
void checkAlarms(biRecord* prec) {
  if (prec->udf) {
    recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
    return;
  }
  // ZSV and OSV cover only the states 0 and 1, so a larger VAL raises neither, and LALM keeps the
  // last proper state.
  if (prec->val > 1) return;
  recGblSetSevr(prec, epicsAlarmState, prec->val == 0 ? prec->zsv : prec->osv);
  raiseChangeOfState(prec);
  // LALM is updated last, since the change-of-state check depends on the previous value.
  prec->lalm = prec->val;
}

long process(biRecord* prec) noexcept {
  return processInput(
      prec, kDsetEntries, "read_bi", true, [&](int mode) { return simulateStates(prec, mode); },
      [&](long st) {
        if (st == 0) {
          // Any raw bit counts: RVAL 0x40 gives 1 just as RVAL 1 does.
          prec->val = prec->rval ? 1 : 0;
          prec->udf = FALSE;
        } else if (st == 2) {
          st = 0;
        }
        checkAlarms(prec);
        postStates(prec, DBE_VALUE | DBE_LOG);
        return st;
      });
}

rset biRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.get_enum_str = rsetSlot(binaryEnumStr<biRecord>);
  r.get_enum_strs = rsetSlot(binaryEnumStrs<biRecord>);
  r.put_enum_str = rsetSlot(binaryPutEnumStr<biRecord, true>);
  return makeRset(r);
}();

// --- devices -------------------------------------------------------------------

long softInit(biRecord* prec) noexcept {
  return initSoftInput(prec, DBF_ENUM, &prec->val, "devBiSoft (init_record) Illegal INP field");
}

// VAL as read: the record does not convert it.
long softRead(biRecord* prec) noexcept {
  readSoftInput(prec, DBR_USHORT, &prec->val);
  return 2;
}

long rawInit(biRecord* prec) noexcept {
  return initSoftInput(prec, DBF_ULONG, &prec->rval, "devBiSoftRaw (init_record) Illegal INP field",
                       false);
}

// Returning 0 makes process derive VAL from RVAL.
long rawRead(biRecord* prec) noexcept {
  dbGetLink(&prec->inp, DBR_ULONG, &prec->rval, nullptr, nullptr);
  return 0;
}

// The count in front must be at least kDsetEntries, which both initRecord and process pass to
// their device checks.
SoftDset devBiSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softRead), nullptr};
SoftDset devBiSoftRaw = {5, nullptr, nullptr, devSlot(rawInit), nullptr, devSlot(rawRead), nullptr};

}  // namespace

void registerBi() {
  registerType("bi", &biRSET, pvar_func_biRecordSizeOffset,
               {{"devBiSoft", &devBiSoft}, {"devBiSoftRaw", &devBiSoftRaw}});
}

}  // namespace kv::baserec
