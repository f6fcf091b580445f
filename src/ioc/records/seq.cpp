// seq: up to ten groups, each copying DOLn into DOn and writing it to LNKn
// after its delay DLYn, one after the other on a callback thread; the
// record stays active until the last group has run.
#include "callback.h"
#include "host.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "seqRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

constexpr int kGroups = 10;
constexpr unsigned kAllGroups = (1u << kGroups) - 1;

// One group's fields; the ten groups are laid out alike, one after another.
struct Group {
  double* dly;
  DBLINK* dol;
  double* value;
  DBLINK* lnk;
};

Group groupOf(seqRecord* prec, int i) {
  const std::ptrdiff_t stride =
      reinterpret_cast<char*>(&prec->dly2) - reinterpret_cast<char*>(&prec->dly1);
  auto at = [&](auto* first) {
    return reinterpret_cast<decltype(first)>(reinterpret_cast<char*>(first) + i * stride);
  };
  return Group{at(&prec->dly1), at(&prec->dol1), at(&prec->do1), at(&prec->lnk1)};
}

// The callback and the groups still to run.
struct SeqPrivate {
  CALLBACK callback;
  seqRecord* prec;
  unsigned pending;  // bit i: group i + 1
  int current;
};

SeqPrivate* privateOf(seqRecord* prec) { return static_cast<SeqPrivate*>(prec->dpvt); }

bool active(seqRecord* prec, int i) {
  const Group g = groupOf(prec, i);
  return !isConstant(*g.dol) || !isConstant(*g.lnk);
}

// Schedules the next pending group after its delay; false when none is left.
bool startNext(SeqPrivate* p) {
  for (int i = 0; i < kGroups; ++i) {
    if (!(p->pending & (1u << i))) continue;
    p->pending &= ~(1u << i);
    p->current = i;
    const double delay = *groupOf(p->prec, i).dly;
    if (delay > 0) {
      callbackRequestDelayed(&p->callback, delay);
    } else {
      callbackRequest(&p->callback);
    }
    return true;
  }
  return false;
}

// On the callback thread: one group's copy, then the next group or the end.
void runGroup(CALLBACK* pcb) {
  auto* p = static_cast<SeqPrivate*>(pcb->user);
  seqRecord* prec = p->prec;
  dbScanLock(common(prec));
  const Group g = groupOf(prec, p->current);
  const double before = *g.value;
  dbGetLink(g.dol, DBR_DOUBLE, g.value, nullptr, nullptr);
  recGblGetTimeStamp(prec);
  dbPutLink(g.lnk, DBR_DOUBLE, g.value, 1);
  if (*g.value != before) db_post_events(prec, g.value, DBE_VALUE | DBE_LOG);
  if (!startNext(p)) {
    kv::rsetRoutine<long (*)(dbCommon*)>(prec->rset->process)(common(prec));
  }
  dbScanUnlock(common(prec));
}

long initRecord(seqRecord* prec, int pass) noexcept {
  if (pass == 0) return 0;
  auto* p = static_cast<SeqPrivate*>(recordCalloc(1, sizeof(SeqPrivate)));
  if (!p) return S_rec_outMem;
  p->prec = prec;
  callbackSetCallback(runGroup, &p->callback);
  callbackSetUser(p, &p->callback);
  callbackSetPriority(prec->prio, &p->callback);
  prec->dpvt = p;
  recGblInitConstantLink(&prec->sell, DBF_USHORT, &prec->seln);
  for (int i = 0; i < kGroups; ++i) {
    const Group g = groupOf(prec, i);
    recGblInitConstantLink(g.dol, DBF_DOUBLE, g.value);
  }
  return 0;
}

void finish(seqRecord* prec) {
  prec->udf = FALSE;
  recGblGetTimeStamp(prec);
  if (unsigned short mask = recGblResetAlarms(prec)) db_post_events(prec, &prec->val, mask);
  recGblFwdLink(prec);
  prec->pact = FALSE;
}

// The groups SELM and SELN select; false (with the alarm raised) for a bad
// selection.
bool selection(seqRecord* prec, unsigned* groups) {
  if (prec->selm == seqSELM_All) {
    *groups = kAllGroups;
    return true;
  }
  dbGetLink(&prec->sell, DBR_USHORT, &prec->seln, nullptr, nullptr);
  if (prec->selm == seqSELM_Specified) {
    if (prec->seln > kGroups) {
      recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
      return false;
    }
    *groups = prec->seln == 0 ? 0 : 1u << (prec->seln - 1);
    return true;
  }
  if (prec->selm == seqSELM_Mask) {
    *groups = prec->seln & kAllGroups;
    return true;
  }
  recGblSetSevr(prec, epicsAlarmSoft, INVALID_ALARM);
  return false;
}

long process(seqRecord* prec) noexcept {
  SeqPrivate* p = privateOf(prec);
  if (prec->pact || !p) {  // the last group has run
    finish(prec);
    return 0;
  }
  prec->pact = TRUE;
  callbackSetPriority(prec->prio, &p->callback);
  unsigned groups = 0;
  p->pending = 0;
  if (selection(prec, &groups)) {
    for (int i = 0; i < kGroups; ++i) {
      if ((groups & (1u << i)) && active(prec, i)) p->pending |= 1u << i;
    }
  }
  if (!startNext(p)) finish(prec);
  return 0;
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  *precision = reinterpret_cast<seqRecord*>(paddr->precord)->prec;
  if (dbGetFieldIndex(paddr) >= seqRecordVAL) recGblGetPrec(paddr, precision);
  return 0;
}

rset seqRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.get_precision = rsetSlot(getPrecision);
  return makeRset(r);
}();

}  // namespace

void registerSeq() { registerType("seq", &seqRSET, pvar_func_seqRecordSizeOffset, {}); }

}  // namespace kv::baserec
