// fanout: processes a selection of its six forward links LNK1..LNK6, in
// order, inside its own processing.
#include "links.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "fanoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr int kLinks = 6;

DBLINK* linkAt(fanoutRecord* prec, int i) { return &prec->lnk1 + i; }

long initRecord(fanoutRecord* prec, int pass) noexcept {
  if (pass == 1) recGblInitConstantLink(&prec->sell, DBF_USHORT, &prec->seln);
  return 0;
}

// The links whose bit is set in mask (bit 0: LNK1); CONSTANT ones are skipped.
void fireMasked(fanoutRecord* prec, unsigned mask) {
  for (int i = 0; i < kLinks; ++i) {
    if ((mask & (1u << i)) && !isConstant(*linkAt(prec, i))) scanFwdLink(linkAt(prec, i));
  }
}

long process(fanoutRecord* prec) noexcept {
  prec->pact = TRUE;
  dbGetLink(&prec->sell, DBR_USHORT, &prec->seln, nullptr, nullptr);
  switch (prec->selm) {
    case fanoutSELM_All:
      fireMasked(prec, (1u << kLinks) - 1);
      break;
    case fanoutSELM_Specified:
      if (prec->seln > kLinks) {
        recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
      } else if (prec->seln > 0) {
        scanFwdLink(linkAt(prec, prec->seln - 1));
      }
      break;
    case fanoutSELM_Mask:
      if (prec->seln >= (1u << kLinks)) {
        recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
      } else {
        fireMasked(prec, prec->seln);
      }
      break;
    default:
      recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
      break;
  }
  prec->udf = FALSE;
  recGblGetTimeStamp(prec);
  recGblResetAlarms(prec);  // VAL is never posted
  recGblFwdLink(prec);
  prec->pact = FALSE;
  return 0;
}

rset fanoutRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  return makeRset(r);
}();

}  // namespace

void registerFanout() { registerType("fanout", &fanoutRSET, pvar_func_fanoutRecordSizeOffset, {}); }

}  // namespace kv::baserec
