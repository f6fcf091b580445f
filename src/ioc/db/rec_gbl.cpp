// The record-global services that record support calls while it processes.
// requires (every routine with a record): the record's lock set held.
#include <cstring>

#include "alarm.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "host_state.h"
#include "links.h"
#include "recGbl.h"

extern "C" void recGblRecordError(long status, void* precord, const char* caller) {
  kv::cBoundaryVoid("recGblRecordError", [&] {
    // As the platform prints it: the status text without its symbol.
    std::string line;
    if (status) line = kv::statusDescription(status) + " ";
    if (precord) line += std::string("PV: ") + static_cast<dbCommon*>(precord)->name + " ";
    line += caller ? caller : "";
    kv::reportError(line);
  });
}

extern "C" int recGblSetSevr(void* precord, epicsEnum16 new_stat, epicsEnum16 new_sevr) {
  return kv::cBoundary("recGblSetSevr", 0, [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec || prec->nsev >= new_sevr) return 0;
    prec->nsta = new_stat;
    prec->nsev = new_sevr;
    return 1;
  });
}

extern "C" unsigned short recGblResetAlarms(void* precord) {
  return kv::cBoundary("recGblResetAlarms", static_cast<unsigned short>(0), [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return static_cast<unsigned short>(0);
    const epicsEnum16 stat = prec->nsta;
    const epicsEnum16 sevr = prec->nsev;
    const bool changed = stat != prec->stat || sevr != prec->sevr;
    prec->stat = stat;
    prec->sevr = sevr;
    prec->nsta = 0;
    prec->nsev = 0;
    if (!changed) return static_cast<unsigned short>(0);
    db_post_events(prec, &prec->stat, DBE_VALUE | DBE_ALARM);
    db_post_events(prec, &prec->sevr, DBE_VALUE | DBE_ALARM);
    // The severity to acknowledge: the highest seen, or (transient alarms not
    // acknowledged, ACKT NO) simply the current one.
    if (!prec->ackt || sevr >= prec->acks) {
      prec->acks = sevr;
      db_post_events(prec, &prec->acks, DBE_VALUE);
    }
    return static_cast<unsigned short>(DBE_ALARM);
  });
}

extern "C" void recGblGetTimeStamp(void* precord) {
  kv::cBoundaryVoid("recGblGetTimeStamp", [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return;
    // TSE -2: the device support sets the time stamp itself.
    if (prec->tse == -2) return;
    prec->time = kv::currentTime();
  });
}

extern "C" void recGblFwdLink(void* precord) {
  kv::cBoundaryVoid("recGblFwdLink", [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return;
    kv::scanFwdLink(&prec->flnk);
    if (prec->rpro) {
      // A put arrived while the record was active: process it once more.
      prec->rpro = FALSE;
      scanOnce(prec);
    }
    prec->putf = FALSE;
  });
}

extern "C" void recGblGetPrec(const struct dbAddr* paddr, long* precision) {
  kv::cBoundaryVoid("recGblGetPrec", [&] {
    if (!paddr || !paddr->pfldDes || !precision) return;
    switch (paddr->pfldDes->field_type) {
      case DBF_CHAR:
      case DBF_UCHAR:
      case DBF_SHORT:
      case DBF_USHORT:
      case DBF_LONG:
      case DBF_ULONG:
        *precision = 0;
        break;
      case DBF_FLOAT:
      case DBF_DOUBLE:
        if (*precision < 0 || *precision > 15) *precision = 15;
        break;
      default:
        break;
    }
  });
}
