// mbbi: multi-bit binary input. The device reads VAL (Soft Channel) or a raw
// RVAL that the record shifts by SHFT and looks up in the ZRVL..FFVL table
// (Raw Soft Channel); state and change-of-state alarms.
#include "registry.h"
#include "states.h"
#define GEN_SIZE_OFFSET
#include "mbbiRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr long kDsetEntries = 5;

long initRecord(mbbiRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  recGblInitConstantLink(&prec->siol, DBF_ULONG, &prec->sval);
  if (long st = checkDset(prec, kDsetEntries, "mbbi: init_record")) return st;
  // Set before the device's init, because rawInit() shifts this mask into place.
  prec->mask = maskOfBits(prec->nobt);
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  // Settles SDEF, which convert() uses to choose between table lookup and plain number.
  computeStatesDefined(prec);
  prec->mlst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  return 0;
}

// With SHFT 4, an RVAL of 0x30 gives 3. If states are defined, VAL becomes the state looked up for
// raw value 3; if not, VAL is 3 itself, cut to its low 16 bits. RVAL keeps the unshifted value.
void convert(mbbiRecord* prec) {
  prec->udf = FALSE;
  epicsUInt32 r = prec->rval;
  if (prec->shft > 0) r >>= prec->shft;
  prec->val = prec->sdef ? stateOfRaw(prec, r) : static_cast<epicsEnum16>(r);
}

void checkAlarms(mbbiRecord* prec) {
  if (prec->udf) recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
  // A VAL beyond the table takes UNSV, which also keeps the index within the severities.
  // recGblSetSevr() raises the pending severity but does not lower it, so an INVALID from UDF
  // stands.
  recGblSetSevr(prec, epicsAlarmState,
                prec->val >= kStates ? prec->unsv : stateSeverities(prec)[prec->val]);
  raiseChangeOfState(prec);
  // Moved after the change-of-state check; set earlier, LALM would equal VAL and hide the change.
  prec->lalm = prec->val;
}

long process(mbbiRecord* prec) noexcept {
  return processInput(
      prec, kDsetEntries, "read_mbbi", true, [&](int mode) { return simulateStates(prec, mode); },
      [&](long st) {
        // Status 0 means a raw value waits in RVAL. Status 2 means VAL is already final, so
        // conversion is skipped and success is returned. Other codes leave VAL alone and are
        // passed on, but alarms and posting still run.
        if (st == 0) {
          convert(prec);
        } else if (st == 2) {
          st = 0;
        }
        checkAlarms(prec);
        postStates(prec, DBE_VALUE);
        return st;
      });
}

long special(dbAddr* paddr, int after) noexcept {
  return multiBitSpecial<mbbiRecord>(paddr, after, mbbiRecordZRVL, mbbiRecordZRST);
}

rset mbbiRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.get_enum_str = rsetSlot(multiBitEnumStr<mbbiRecord>);
  r.get_enum_strs = rsetSlot(multiBitEnumStrs<mbbiRecord>);
  r.put_enum_str = rsetSlot(multiBitPutEnumStr<mbbiRecord, true>);
  return makeRset(r);
}();

// --- devices -------------------------------------------------------------------

long softInit(mbbiRecord* prec) noexcept {
  return initSoftInput(prec, DBF_ENUM, &prec->val, "devMbbiSoft (init_record) Illegal INP field");
}

// VAL as read: the record does not convert it.
long softRead(mbbiRecord* prec) noexcept {
  readSoftInput(prec, DBR_USHORT, &prec->val);
  return 2;
}

// The raw value is masked here, after the shift the mask was moved by.
long rawInit(mbbiRecord* prec) noexcept {
  if (long st = initSoftInput(prec, DBF_ULONG, &prec->rval,
                              "devMbbiSoftRaw (init_record) Illegal INP field", false))
    return st;
  if (prec->nobt == 0) prec->mask = 0xFFFFFFFFu;
  // rawRead() masks RVAL before convert() shifts it down, so the mask must sit at the unshifted
  // position. NOBT 0 with SHFT 4 gives 0xFFFFFFF0: a reading of 0x35 becomes 0x30, then state
  // value 3.
  prec->mask <<= prec->shft;
  return 0;
}

long rawRead(mbbiRecord* prec) noexcept {
  // A failed read leaves the earlier RVAL, which is not masked again.
  if (dbGetLink(&prec->inp, DBR_LONG, &prec->rval, nullptr, nullptr) == 0) prec->rval &= prec->mask;
  return 0;
}

SoftDset devMbbiSoft = {5,       nullptr,           nullptr, devSlot(softInit),
                        nullptr, devSlot(softRead), nullptr};
// Unlike softRead(), whose 2 bypasses conversion, rawRead() returns 0 and so sends RVAL through
// convert().
SoftDset devMbbiSoftRaw = {5,       nullptr,          nullptr, devSlot(rawInit),
                           nullptr, devSlot(rawRead), nullptr};

}  // namespace

void registerMbbi() {
  registerType("mbbi", &mbbiRSET, pvar_func_mbbiRecordSizeOffset,
               {{"devMbbiSoft", &devMbbiSoft}, {"devMbbiSoftRaw", &devMbbiSoftRaw}});
}

}  // namespace kv::baserec
