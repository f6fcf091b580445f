// mbbo: multi-bit binary output. VAL (or DOL in closed loop) names a state
// whose raw value ZRVL..FFVL, shifted by SHFT, becomes RVAL; the device
// writes VAL (Soft Channel) or RVAL (Raw Soft Channel).
#include "async_output.h"
#include "menuOmsl.h"
#include "registry.h"
#include "states.h"
#define GEN_SIZE_OFFSET
#include "mbboRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr long kDsetEntries = 5;

// VAL to RVAL; a state beyond the table is refused (RVAL unchanged).
void convert(mbboRecord* prec) {
  if (prec->sdef) {
    if (prec->val >= kStates) {
      recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
      return;
    }
    prec->rval = stateValues(prec)[prec->val];
  } else {
    prec->rval = prec->val;
  }
  if (prec->shft > 0) prec->rval <<= prec->shft;
}

long initRecord(mbboRecord* prec, int pass) noexcept {
  // Before links are resolved: cvt_dbaddr answers by SDEF.
  computeStatesDefined(prec);
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  if (long st = checkDset(prec, kDsetEntries, "mbbo: init_record")) return st;
  if (recGblInitConstantLink(&prec->dol, DBF_USHORT, &prec->val)) prec->udf = FALSE;
  prec->mask = maskOfBits(prec->nobt);
  if (hasDeviceInit(prec)) {
    const long st = callDeviceInit(prec);
    computeStatesDefined(prec);
    if (st == 0) {
      const epicsUInt32 r = prec->rval >> prec->shft;
      prec->val = prec->sdef ? stateOfRaw(prec, r) : static_cast<epicsEnum16>(r);
      prec->udf = FALSE;
    }
  }
  computeStatesDefined(prec);
  convert(prec);
  prec->mlst = prec->lalm = prec->val;
  prec->oraw = prec->rval;
  prec->orbv = prec->rbv;
  return 0;
}

void checkAlarms(mbboRecord* prec) {
  recGblSetSevr(prec, epicsAlarmState,
                prec->val >= kStates ? prec->unsv : stateSeverities(prec)[prec->val]);
  // As the platform: LALM follows VAL only while no COS alarm is raised, so a
  // change of state alarms until VAL returns.
  if (prec->val != prec->lalm && !recGblSetSevr(prec, epicsAlarmCos, prec->cosv)) {
    prec->lalm = prec->val;
  }
}

long write(mbboRecord* prec) {
  return deviceOrSimulation(
      prec, false, [&] { return callDevice(prec); },
      [&](int) { return dbPutLink(&prec->siol, DBR_USHORT, &prec->val, 1); });
}

long process(mbboRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "write_mbbo")) return S_dev_missingSup;
  const bool completion = prec->pact;
  if (!completion) {
    bool failed = false;
    if (!isConstant(prec->dol) && prec->omsl == menuOmslclosed_loop) {
      epicsUInt16 v = 0;
      prec->pact = TRUE;
      failed = dbGetLink(&prec->dol, DBR_USHORT, &v, nullptr, nullptr) != 0;
      prec->pact = FALSE;
      if (failed) {
        recGblSetSevr(prec, epicsAlarmLink, INVALID_ALARM);
      } else {
        prec->val = v;
        prec->udf = FALSE;
      }
    }
    if (!failed) {
      if (prec->udf) {
        recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
      } else {
        convert(prec);
      }
    }
  }
  checkAlarms(prec);
  const long status = writeUnlessInvalid(
      prec, completion, "mbbo:process Illegal IVOA field",
      [&] {
        prec->val = prec->ivov;
        convert(prec);
      },
      [&] { return write(prec); });
  return finishOutput(prec, completion, status, [&] { postStates(prec, DBE_VALUE); });
}

long special(dbAddr* paddr, int after) noexcept {
  return multiBitSpecial<mbboRecord>(paddr, after, mbboRecordZRVL, mbboRecordZRST);
}

// Without states VAL is a plain number to clients and links.
long cvtDbaddr(dbAddr* paddr) noexcept {
  auto* prec = reinterpret_cast<mbboRecord*>(paddr->precord);
  if (dbGetFieldIndex(paddr) != mbboRecordVAL) {
    recGblRecordError(S_db_badField, prec, "mbbo: cvt_dbaddr");
    return 0;
  }
  if (!prec->sdef) {
    paddr->field_type = DBF_USHORT;
    paddr->dbr_field_type = DBF_USHORT;
  }
  return 0;
}

rset mbboRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.special = rsetSlot(special);
  r.cvt_dbaddr = rsetSlot(cvtDbaddr);
  r.get_enum_str = rsetSlot(multiBitEnumStr<mbboRecord>);
  r.get_enum_strs = rsetSlot(multiBitEnumStrs<mbboRecord>);
  r.put_enum_str = rsetSlot(multiBitPutEnumStr<mbboRecord, false>);
  return makeRset(r);
}();

// --- devices -------------------------------------------------------------------

// Link failures show only as the link's alarm.
long softInit(mbboRecord*) noexcept { return 2; }
long softWrite(mbboRecord* prec) noexcept { return writeSoftOutput(prec, DBR_USHORT, &prec->val); }

long rawInit(mbboRecord* prec) noexcept {
  if (prec->nobt == 0) prec->mask = 0xFFFFFFFFu;
  prec->mask <<= prec->shft;
  return 2;
}
long rawWrite(mbboRecord* prec) noexcept {
  const epicsUInt32 r = prec->rval & prec->mask;
  return writeSoftOutput(prec, DBR_LONG, &r);
}

SoftDset devMbboSoft = {5,      nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softWrite),
                        nullptr};
SoftDset devMbboSoftRaw = {5,       nullptr,           nullptr, devSlot(rawInit),
                           nullptr, devSlot(rawWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(mbboRecord* prec) noexcept {
  return asyncWrite(prec, &prec->out, DBR_USHORT, &prec->val);
}

SoftDset devMbboSoftCallback = {
    5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(asyncSoftWrite), nullptr};

}  // namespace

void registerMbbo() {
  registerType("mbbo", &mbboRSET, pvar_func_mbboRecordSizeOffset,
               {{"devMbboSoft", &devMbboSoft},
                {"devMbboSoftRaw", &devMbboSoftRaw},
                {"devMbboSoftCallback", &devMbboSoftCallback}});
}

}  // namespace kv::baserec
