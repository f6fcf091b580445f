// stringin: a 40-character string read through its device; no alarm
// checks of its own.
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "stringinRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// Reads a string into VAL from the device or, in simulation, from SIOL, and posts it to monitors.
// Initialization checks the device table and seeds OVAL, which postString later compares with VAL
// to detect a change. The soft device at the end supplies the read by fetching INP into VAL.
constexpr long kDsetEntries = 5;

long initRecord(stringinRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  recGblInitConstantLink(&prec->siol, DBF_STRING, prec->sval);
  if (long st = checkDset(prec, kDsetEntries, "stringin: init_record")) return st;
  if (hasDeviceInit(prec)) {
    if (long st = callDeviceInit(prec)) return st;
  }
  // Copied after the device's init, so a string loaded from a constant INP counts as already
  // posted.
  std::memcpy(prec->oval, prec->val, sizeof prec->oval);
  return 0;
}

long simulate(stringinRecord* prec) {
  const long st = dbGetLink(&prec->siol, DBR_STRING, prec->sval, nullptr, nullptr);
  // A failed read leaves VAL and UDF untouched, because the link fills SVAL first.
  if (st == 0) {
    std::memcpy(prec->val, prec->sval, sizeof prec->val);
    prec->udf = FALSE;
  }
  return st;
}

long process(stringinRecord* prec) noexcept {
  return processInput(
      prec, kDsetEntries, "read_stringin", false, [&](int) { return simulate(prec); },
      [&](long st) {
        // Runs after the read, so alarms raised there enter the posted mask.
        postString(prec, prec->mpst == stringinPOST_Always, prec->apst == stringinPOST_Always);
        return st;
      });
}

rset stringinRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  return makeRset(r);
}();

long softInit(stringinRecord* prec) noexcept {
  return initSoftInput(prec, DBF_STRING, prec->val, "devSiSoft (init_record) Illegal INP field");
}

long softRead(stringinRecord* prec) noexcept { return readSoftInput(prec, DBR_STRING, prec->val); }

SoftDset devSiSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softRead), nullptr};

}  // namespace

void registerStringin() {
  registerType("stringin", &stringinRSET, pvar_func_stringinRecordSizeOffset,
               {{"devSiSoft", &devSiSoft}});
}

}  // namespace kv::baserec
