// stringout: a 40-character string written through its device.
#include "async_output.h"
#include "menuOmsl.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "stringoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// Writes VAL to the device or, in simulation, to SIOL. A cycle may fetch VAL from DOL, then
// settles the undefined alarm, applies the invalid output action and posts. If the device goes
// asynchronous, PACT stays set and a second process call completes the cycle.
constexpr long kDsetEntries = 5;

long initRecord(stringoutRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  if (long st = checkDset(prec, kDsetEntries, "stringout: init_record")) return st;
  // Done before the device's init, which therefore finds VAL already loaded from a constant DOL.
  if (recGblInitConstantLink(&prec->dol, DBF_STRING, prec->val)) prec->udf = FALSE;
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  std::memcpy(prec->oval, prec->val, sizeof prec->oval);
  return 0;
}

// On completion PACT is set, so the device is called again without consulting SIML.
long write(stringoutRecord* prec) {
  return deviceOrSimulation(
      prec, false, [&] { return callDevice(prec); },
      [&](int) { return dbPutLink(&prec->siol, DBR_STRING, prec->val, 1); });
}

long process(stringoutRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "write_stringout")) return S_dev_missingSup;
  // Saved before the write, since the device may set PACT; finishOutput needs the earlier state to
  // tell a start from a completion.
  const bool completion = prec->pact;
  // A completion skips the fetch, so VAL isn't replaced between the write's start and its end.
  if (!completion && !isConstant(prec->dol) && prec->omsl == menuOmslclosed_loop) {
    if (dbGetLink(&prec->dol, DBR_STRING, prec->val, nullptr, nullptr) == 0) prec->udf = FALSE;
  }
  // Must precede the write: the INVALID severity makes IVOA decide whether VAL goes out.
  if (prec->udf) recGblSetSevr(prec, epicsAlarmUDF, INVALID_ALARM);
  // IVOV overwrites VAL itself, so monitors see it too.
  const long status = writeUnlessInvalid(
      prec, completion, "stringout:process Illegal IVOA field",
      [&] { std::memcpy(prec->val, prec->ivov, sizeof prec->val); }, [&] { return write(prec); });
  return finishOutput(prec, completion, status, [&] {
    postString(prec, prec->mpst == stringoutPOST_Always, prec->apst == stringoutPOST_Always);
  });
}

rset stringoutRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  return makeRset(r);
}();

long softInit(stringoutRecord*) noexcept { return 0; }
// A failed put is returned as the record's status.
long softWrite(stringoutRecord* prec) noexcept {
  return dbPutLink(&prec->out, DBR_STRING, prec->val, 1);
}

SoftDset devSoSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softWrite), nullptr};
// Async Soft Channel: over CA, the record completes when the put has.
long asyncSoftWrite(stringoutRecord* prec) noexcept {
  return asyncWrite(prec, &prec->out, DBR_STRING, prec->val);
}

SoftDset devSoSoftCallback = {
    5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(asyncSoftWrite), nullptr};

}  // namespace

void registerStringout() {
  registerType("stringout", &stringoutRSET, pvar_func_stringoutRecordSizeOffset,
               {{"devSoSoft", &devSoSoft}, {"devSoSoftCallback", &devSoSoftCallback}});
}

}  // namespace kv::baserec
